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

// In the page: from each keystroke to the next animation frame. A keystroke's time is its
// keydown's (when the key reached the page); the `input` event comes only after the keydown
// handlers and the browser's own insertion have run, and a key that waited behind other work
// waited before its keydown, so timing from `input` leaves part of the delay out. That figure
// is kept as `__inputLatency`, for comparing with older runs. Input without a keydown (pasting,
// composing) is timed from its `input` event. WebKit stamps key events on another clock than
// the page's: there the keydown is timed when it is handled (the first handler, on the window).
export const INSTALL_PROBE = () => {
	const content = document.querySelector('.cm-content');
	window.__keyLatency = [];
	window.__inputLatency = [];
	let keydown = null;
	window.addEventListener(
		'keydown',
		(event) => {
			const now = performance.now();
			const waited = now - event.timeStamp;
			keydown = waited >= 0 && waited < 1000 ? event.timeStamp : now;
		},
		true
	);
	window.addEventListener('keyup', () => (keydown = null), true);
	content.addEventListener('input', (event) => {
		const start = keydown ?? event.timeStamp;
		const input = event.timeStamp;
		keydown = null;
		requestAnimationFrame(() => {
			const now = performance.now();
			window.__inputLatency.push(now - input);
			window.__keyLatency.push(now - start);
		});
	});
};

/** The header over the rows of `report`. */
export function header() {
	console.log(
		`${'figure (ms)'.padEnd(44)} ${'rounds'.padStart(6)} ${'p50'.padStart(8)} ${'p95'.padStart(8)} ${'max'.padStart(8)}`
	);
}
