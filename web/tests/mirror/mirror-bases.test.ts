// The merge bases in their browser database (an in-memory IndexedDB of the browser's API).
import 'fake-indexeddb/auto';
import { describe, expect, it } from 'vitest';

import { createMirrorBases } from '$lib/mirror/mirror-bases';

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
});
