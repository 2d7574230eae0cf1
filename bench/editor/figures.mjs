// What the note page benches share: the 1 MB note, the keystroke probe and the figure rows.

const NOTE_BYTES = 1_000_000;

/** About 1 MB of ordinary Markdown: sections of prose, lists and code. */
export function bigNote() {
	const parts = ['# Field notes', ''];
	let size = 0;
	for (let i = 1; size < NOTE_BYTES; i++) {
		const block = [
			`## Day ${i}`,
			'',
			`Walked along the river for a while and wrote down what we saw, in no particular order. `.repeat(
				4
			),
			'',
			`- item ${i}.1 with **bold** text`,
			`- item ${i}.2 with a [link](https://example.com/${i})`,
			`- [ ] task ${i}`,
			'',
			'```js',
			`const day = ${i};`,
			'console.log(day);',
			'```',
			''
		].join('\n');
		parts.push(block);
		size += block.length + 1;
	}
	return parts.join('\n');
}

const percentile = (sorted, p) =>
	sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];

export function report(name, rounds) {
	const sorted = [...rounds].sort((a, b) => a - b);
	const ms = (v) => v.toFixed(2).padStart(8);
	console.log(
		`${name.padEnd(44)} ${String(sorted.length).padStart(6)} ${ms(percentile(sorted, 0.5))} ${ms(percentile(sorted, 0.95))} ${ms(sorted.at(-1))}`
	);
}

// In the page: from each input event on the editor to the next animation frame.
export const INSTALL_PROBE = () => {
	const content = document.querySelector('.cm-content');
	window.__keyLatency = [];
	content.addEventListener('input', (event) => {
		const start = event.timeStamp;
		requestAnimationFrame(() => window.__keyLatency.push(performance.now() - start));
	});
};

/** The header over the rows of `report`. */
export function header() {
	console.log(
		`${'figure (ms)'.padEnd(44)} ${'rounds'.padStart(6)} ${'p50'.padStart(8)} ${'p95'.padStart(8)} ${'max'.padStart(8)}`
	);
}
