// Seeded random merges: a base text of mixed pieces (unicode, pairs, CRLF, long lines) and two
// sides' edits of it, every insert carrying a marker of its own.
const pieces = [
	'word ',
	'ünïcödé ',
	'😀',
	'🎉 ',
	'a',
	' ',
	'\r\n',
	'\n',
	'x'.repeat(300),
	'—',
	'\t'
];

function random(seed: number): () => number {
	let s = seed >>> 0;
	return () => {
		s = (s * 1664525 + 1013904223) >>> 0;
		return s / 2 ** 32;
	};
}

function text(next: () => number, length: number): string {
	let out = '';
	for (let i = 0; i < length; i++) out += pieces[Math.floor(next() * pieces.length)];
	return out;
}

/** `base` edited a few times; every insert carries a marker of its own. */
function edit(next: () => number, base: string, side: string, markers: string[]): string {
	let out = base;
	const edits = 1 + Math.floor(next() * 4);
	for (let e = 0; e < edits; e++) {
		const cut = (i: number): number => {
			// Never between the halves of a pair.
			const at = Math.min(out.length, i);
			return at > 0 && /[\uD800-\uDBFF]/.test(out[at - 1]) ? at - 1 : at;
		};
		const from = cut(Math.floor(next() * (out.length + 1)));
		const to = cut(Math.min(out.length, from + Math.floor(next() * 12)));
		const marker = `<${side}${markers.length}>`;
		markers.push(marker);
		const deleting = next() < 0.5;
		out = out.slice(0, from) + marker + out.slice(deleting ? to : from);
	}
	return out;
}

export interface RandomMerge {
	seed: number;
	base: string;
	local: string;
	incoming: string;
	/** The markers either side still holds. */
	markers: string[];
}

/** The merges of seeds 1 to `count`. */
export function randomMerges(count: number): RandomMerge[] {
	const merges: RandomMerge[] = [];
	for (let seed = 1; seed <= count; seed++) {
		const next = random(seed);
		const base = text(next, 5 + Math.floor(next() * 30));
		const made: string[] = [];
		const local = edit(next, base, 'L', made);
		const incoming = edit(next, base, 'F', made);
		// A later edit of the same side may have deleted or cut into an earlier marker.
		const markers = made.filter((m) => local.includes(m) || incoming.includes(m));
		merges.push({ seed, base, local, incoming, markers });
	}
	return merges;
}
