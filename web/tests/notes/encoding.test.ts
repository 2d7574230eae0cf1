// The bytes of documents leave the client (relay, other devices, the browser database, the
// welcome note's seed), so they are pinned here byte for byte: a library upgrade that writes
// any of them differently must fail these tests. Each literal is also read back into a fresh
// document, so the library still understands the bytes it is pinned to.
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';

function docOf(client: number): Y.Doc {
	const doc = new Y.Doc();
	doc.clientID = client;
	return doc;
}

function bytes(...values: number[]): Uint8Array {
	return new Uint8Array(values);
}

describe('empty document', () => {
	it('has the one-byte state vector and the two-byte update', () => {
		const doc = new Y.Doc();
		expect(Y.encodeStateVector(doc)).toEqual(bytes(0));
		expect(Y.encodeStateAsUpdate(doc)).toEqual(bytes(0, 0));
	});
});

describe('tagged values of map entries', () => {
	// 1 client, 1 struct, client 1, clock 0; info 0x28 (key follows, kind 8); root "m";
	// key "k"; one value; then the tagged value and an empty delete set.
	const head = [1, 1, 1, 0, 0x28, 1, 1, 0x6d, 1, 0x6b, 1];
	const cases: { value: number; tagged: number[] }[] = [
		// Tag 125 and a varInt: low 6 bits with the continuation flag, then 7-bit groups.
		{ value: 2 ** 31 - 1, tagged: [125, 0xbf, 0xff, 0xff, 0xff, 0x0f] },
		{ value: -5, tagged: [125, 0x45] },
		// Past the integer range, but exactly a 32-bit float.
		{ value: 2 ** 31, tagged: [124, 0x4f, 0x00, 0x00, 0x00] },
		{ value: 0.5, tagged: [124, 0x3f, 0x00, 0x00, 0x00] },
		{ value: 0.1, tagged: [123, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a] }
	];

	it.each(cases)('writes $value as tag $tagged.0', ({ value, tagged }) => {
		const doc = docOf(1);
		doc.getMap('m').set('k', value);
		const expected = bytes(...head, ...tagged, 0);
		expect(Y.encodeStateAsUpdate(doc)).toEqual(expected);

		const reader = new Y.Doc();
		Y.applyUpdate(reader, expected);
		expect(reader.getMap('m').get('k')).toBe(value);
	});

	it('writes a second value of the same key with a left origin and no parent or key', () => {
		const doc = docOf(1);
		doc.getMap('m').set('k', true);
		doc.getMap('m').set('k', false);
		const expected = bytes(
			...[1, 2, 1, 0],
			// The first entry, deleted: kind 1 under root "m" and key "k", one unit.
			...[0x21, 1, 1, 0x6d, 1, 0x6b, 1],
			// The second: left origin (1, 0), then straight to its content, false.
			...[0xa8, 1, 0, 1, 121],
			// Delete set: client 1, one range, clock 0, length 1.
			...[1, 1, 1, 0, 1]
		);
		expect(Y.encodeStateAsUpdate(doc)).toEqual(expected);

		const reader = new Y.Doc();
		Y.applyUpdate(reader, expected);
		expect(reader.getMap('m').get('k')).toBe(false);
	});
});

describe('update layout', () => {
	it('writes clients in descending order of client id, in the update and the state vector', () => {
		const first = docOf(1);
		first.getText('t').insert(0, 'a');
		const second = docOf(2);
		Y.applyUpdate(second, Y.encodeStateAsUpdate(first));
		second.getText('t').insert(1, 'b');

		const expected = bytes(
			2,
			// Client 2: one struct from clock 0, text "b" with left origin (1, 0).
			...[1, 2, 0, 0x84, 1, 0, 1, 0x62],
			// Client 1: one struct from clock 0, text "a" under root "t".
			...[1, 1, 0, 0x04, 1, 1, 0x74, 1, 0x61],
			0
		);
		expect(Y.encodeStateAsUpdate(second)).toEqual(expected);
		expect(Y.encodeStateVector(second)).toEqual(bytes(2, 2, 1, 1, 1));

		const reader = new Y.Doc();
		Y.applyUpdate(reader, expected);
		expect(reader.getText('t').toString()).toBe('ab');
	});

	it('cuts an item when the state vector ends inside it', () => {
		const doc = docOf(1);
		doc.getText('t').insert(0, 'abcd');
		// The other side knows two units of client 1: "ab".
		const known = bytes(1, 1, 2);
		const expected = bytes(1, 1, 1, 2, 0x84, 1, 1, 2, 0x63, 0x64, 0);
		expect(Y.encodeStateAsUpdate(doc, known)).toEqual(expected);

		const other = docOf(1);
		other.getText('t').insert(0, 'ab');
		const reader = new Y.Doc();
		Y.applyUpdate(reader, Y.encodeStateAsUpdate(other));
		Y.applyUpdate(reader, expected);
		expect(reader.getText('t').toString()).toBe('abcd');
	});

	it('leaves out clients the state vector covers fully', () => {
		const doc = docOf(1);
		doc.getText('t').insert(0, 'abcd');
		expect(Y.encodeStateAsUpdate(doc, bytes(1, 1, 4))).toEqual(bytes(0, 0));
	});

	it('writes a deletion as deleted content and a delete-set range', () => {
		const doc = docOf(1);
		doc.getText('content').insert(0, 'abc');
		doc.getText('content').delete(1, 1);
		const content = [7, 0x63, 0x6f, 0x6e, 0x74, 0x65, 0x6e, 0x74];
		const expected = bytes(
			...[1, 3, 1, 0],
			...[0x04, 1, ...content, 1, 0x61],
			// The deleted "b" keeps its ID and length only.
			...[0x81, 1, 0, 1],
			...[0x84, 1, 1, 1, 0x63],
			...[1, 1, 1, 1, 1]
		);
		expect(Y.encodeStateAsUpdate(doc)).toEqual(expected);

		const reader = new Y.Doc();
		Y.applyUpdate(reader, expected);
		expect(reader.getText('content').toString()).toBe('ac');
	});

	it('counts UTF-16 code units in the clock', () => {
		const doc = docOf(1);
		doc.getText('content').insert(0, '\u{1f600}\u{1f600}');
		expect(Y.encodeStateVector(doc)).toEqual(bytes(1, 1, 4));
	});
});
