// The merge bases in their browser database (an in-memory IndexedDB of the browser's API).
import 'fake-indexeddb/auto';
import { describe, expect, it } from 'vitest';

import { createMirrorBases, READ_ALL_FROM } from '$lib/mirror/mirror-bases';

describe('merge bases', () => {
	it('stores a burst of changes in order, as the next page reads them', async () => {
		const bases = createMirrorBases();
		const done: Promise<void>[] = [];
		for (let n = 0; n < 50; n++) done.push(bases.write(`n${n}`, `body ${n}`));
		done.push(bases.remove('n1'));
		done.push(bases.write('n2', 'body 2, edited'));
		// Held at once, before anything is stored.
		expect(await bases.read('n2')).toBe('body 2, edited');
		await Promise.all(done);
		// Changes asked for while a batch is being stored come in the next one.
		await bases.remove('n2');
		await Promise.all([bases.write('n2', 'body 2, back'), bases.write('n3', 'body 3, edited')]);

		const later = createMirrorBases();
		expect(await later.read('n0')).toBe('body 0');
		expect(await later.read('n1')).toBeNull();
		expect(await later.read('n2')).toBe('body 2, back');
		expect(await later.read('n3')).toBe('body 3, edited');
		expect(await later.read('n49')).toBe('body 49');
	});

	it('says when every change so far is stored, for a page about to go', async () => {
		const bases = createMirrorBases();
		for (let n = 0; n < 300; n++) {
			void bases.write(`q${n}`, `body ${n}`);
			void bases.agree(`q${n}`, { path: `q${n}.md`, token: `t${n}`, note: `d${n}` });
		}
		void bases.remove('q7');
		await bases.stored();
		const agreed = await createMirrorBases().agreements();
		expect(agreed.size).toBe(299);
		expect(agreed.get('q299')).toEqual({ path: 'q299.md', token: 't299', note: 'd299' });
		expect(agreed.has('q7')).toBe(false);
	});

	it.each([
		['one read each', 5],
		['the whole store at once', READ_ALL_FROM + 5]
	])(
		'preloads the bases asked for (%s), missing ones as none, writes made meanwhile kept',
		async (_, count) => {
			const first = createMirrorBases();
			await Promise.all(
				Array.from({ length: count }, (_, n) => first.write(`p${count}-${n}`, `base ${n}`))
			);
			await first.write(`other${count}`, 'not asked for');

			const later = createMirrorBases();
			const ids = [...Array.from({ length: count }, (_, n) => `p${count}-${n}`), `gone${count}`];
			const loading = later.preload(ids);
			// Written while the read is on its way: the write is what later reads see.
			void later.write(`p${count}-0`, 'written meanwhile');
			await loading;
			expect(await later.read(`p${count}-0`)).toBe('written meanwhile');
			expect(await later.read(`p${count}-1`)).toBe('base 1');
			expect(await later.read(`p${count}-${count - 1}`)).toBe(`base ${count - 1}`);
			expect(await later.read(`gone${count}`)).toBeNull();
		}
	);
});
