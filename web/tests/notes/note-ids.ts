// Note ids for tests, of the one form the client takes (see `isNoteId`): the same label always
// gives the same id, and different labels different ids.
export function noteIdOf(label: string | number): string {
	let h = 0xcbf29ce4;
	let g = 0x84222325;
	for (const c of String(label)) {
		h = Math.imul(h ^ c.charCodeAt(0), 0x01000193);
		g = Math.imul(g ^ c.charCodeAt(0), 0x0100019d);
	}
	const hex = (n: number): string => (n >>> 0).toString(16).padStart(8, '0');
	const [a, b, c] = [hex(h), hex(g), hex(Math.imul(h ^ g, 0x01000193))];
	return `${a}-${b.slice(0, 4)}-4${b.slice(5)}-8${c.slice(1, 4)}-${c.slice(4)}${a.slice(0, 4)}${b.slice(0, 4)}`;
}
