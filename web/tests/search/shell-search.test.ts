// The desktop build's index in the shell's "search.db", over a real SQLite file with the shell's
// own schema (read from its source) and the statements as the page sends them. The SQLite here
// is the test servers' (dev/servers installs it); the shell's edit_distance is written out below.
import 'fake-indexeddb/auto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { textDigest } from '$lib/notes';
import type { SqlDatabase } from '$lib/platform/sql';
import { NoteSearch, type NoteSource } from '$lib/search/note-search';
import { LONG_NOTE } from '$lib/search/search-index';
import { ShellSearchStore } from '$lib/search/shell-search';

const root = resolve(__dirname, '../../..');
const requireFromServers = createRequire(join(root, 'dev/servers/package.json'));
// What these tests use of better-sqlite3 (its types are not installed in the client).
interface Statement {
	run(bound?: object): unknown;
	all(bound?: object): unknown[];
}
interface SqliteFile {
	prepare(query: string): Statement;
	exec(script: string): void;
	pragma(pragma: string, options?: { simple: boolean }): unknown;
	function(
		name: string,
		options: { deterministic: boolean },
		body: (...values: unknown[]) => unknown
	): void;
}
const Database = requireFromServers('better-sqlite3') as new (file: string) => SqliteFile;

const SCHEMA = /R"sql\(([\s\S]*?)\)sql"/.exec(
	readFileSync(join(root, 'desktop/src/lib/search_db.cpp'), 'utf8')
)![1];

/** Levenshtein distance in UTF-16 units when within the limit, else null (as the shell's). */
function editDistance(a: string, b: string, limit: number): number | null {
	let row = Array.from({ length: b.length + 1 }, (_, j) => j);
	for (let i = 1; i <= a.length; i++) {
		const next = [i];
		for (let j = 1; j <= b.length; j++) {
			next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
		}
		row = next;
	}
	return row[b.length] <= limit ? row[b.length] : null;
}

const folders: string[] = [];
afterEach(() => {
	for (const folder of folders.splice(0)) rmSync(folder, { recursive: true, force: true });
});

/** A search.db file, as the shell opens it: migrated once, then opened as it is. */
function searchFile(): () => Promise<SqlDatabase> {
	const folder = mkdtempSync(join(tmpdir(), 'tavelo-search-'));
	folders.push(folder);
	const file = join(folder, 'search.db');
	return async () => {
		const db = new Database(file);
		db.function('edit_distance', { deterministic: true }, (a, b, limit) =>
			a === null || b === null || limit === null
				? null
				: editDistance(String(a), String(b), Number(limit))
		);
		if (db.pragma('user_version', { simple: true }) === 0) {
			db.exec(SCHEMA);
			db.pragma('user_version = 1');
		}
		// "$N" takes the N-th value.
		const named = (values: unknown[]) =>
			Object.fromEntries(values.map((value, i) => [String(i + 1), value]));
		return {
			async execute(query, values) {
				const prepared = db.prepare(query);
				if (values.length > 0) prepared.run(named(values));
				else prepared.run();
			},
			async select(query, values) {
				const prepared = db.prepare(query);
				return (values.length > 0 ? prepared.all(named(values)) : prepared.all()) as Record<
					string,
					unknown
				>[];
			}
		};
	};
}

/** Puts the notes in and waits until they are in the file. */
async function put(store: ShellSearchStore, notes: { id: string; title: string; body: string }[]) {
	for (const note of notes) {
		await new Promise<void>((ready) => store.prepare(note, ready));
		store.add(note);
	}
}

const ids = async (hits: Promise<{ id: string }[]>) => (await hits).map((hit) => hit.id);

describe('the index in the shell', () => {
	it('finds as the dialog asks: every word, the last also as a prefix, a typo forgiven, folded', async () => {
		const store = new ShellSearchStore(searchFile());
		await put(store, [
			{ id: 'cafe', title: 'Café', body: 'a meeting about the notes' },
			{ id: 'meet', title: 'Plans', body: 'we meet to write notes' },
			{ id: 'other', title: 'Other', body: 'meet someone' },
			{ id: 'c++', title: 'Languages', body: 'c++ and c#, 10% faster_than_light' }
		]);
		for (const query of ['cafe', 'CAFÉ', 'caf', 'cafr'])
			expect(await ids(store.find(query)), query).toEqual(['cafe']);
		const [hit] = await store.find('CAFÉ');
		expect(hit.title).toEqual([{ text: 'Café', match: true }]);
		// Both words: "meet" whole or one edit away ("meeting" is three), "notes" as a prefix.
		expect(await ids(store.find('meet notes'))).toEqual(['meet']);
		expect(await ids(store.find('meet note'))).toContain('meet');
		// The assistant's search takes any word.
		expect((await ids(store.search('meet notes', 10))).sort()).toEqual(['cafe', 'meet', 'other']);
		// Symbols stay inside their terms: "c++" is not "c".
		expect(await ids(store.find('c++'))).toEqual(['c++']);
		expect(await ids(store.find('faster_than'))).toEqual(['c++']);
		expect(await ids(store.find('10%'))).toEqual(['c++']);
		expect(await store.find('   ')).toEqual([]);
		expect(await store.find('!!')).toEqual([]);
	});

	it('ranks a word in the title over the same word in a body, and marks it in the snippet', async () => {
		const store = new ShellSearchStore(searchFile());
		await put(store, [
			{ id: 'body', title: 'Travel', body: '# Travel\n\nLyon in spring, then Paris.' },
			{ id: 'title', title: 'Lyon', body: 'A city by two rivers.' }
		]);
		const hits = await store.find('lyon');
		expect(hits.map((hit) => hit.id)).toEqual(['title', 'body']);
		expect(hits[1].snippet).toEqual([
			{ text: 'Lyon', match: true },
			{ text: ' in spring, then Paris.', match: false }
		]);
		expect(hits[1].terms).toEqual(['lyon']);
	});

	it('follows a note’s changes and removal, and keeps what it holds for the next run', async () => {
		const open = searchFile();
		const first = new ShellSearchStore(open);
		await put(first, [
			{ id: 'a', title: 'Alpha', body: 'old words here' },
			{ id: 'b', title: 'Beta', body: 'bravo' }
		]);
		await put(first, [{ id: 'a', title: 'Alpha', body: 'new words there' }]);
		first.remove('b');
		expect(await ids(first.find('old'))).toEqual([]);
		expect(await ids(first.find('there'))).toEqual(['a']);
		expect(await ids(first.find('bravo'))).toEqual([]);

		const next = new ShellSearchStore(open);
		expect([...(await next.kept())]).toEqual([
			['a', { digest: textDigest('new words there'), title: 'Alpha' }]
		]);
		expect(await ids(next.find('there'))).toEqual(['a']);
		next.remove('a');
		expect(await ids(next.find('there'))).toEqual([]);
		expect((await new ShellSearchStore(open).kept()).size).toBe(0);
	});

	it('takes a long note counted in slices, and text with half a surrogate pair', async () => {
		const store = new ShellSearchStore(searchFile());
		const long = `${'filler words '.repeat(Math.ceil(LONG_NOTE / 13))} needle`;
		await put(store, [
			{ id: 'long', title: 'Long', body: long },
			{ id: 'broken', title: 'Broken \ud800', body: 'half \udc00 a pair, then lemon' }
		]);
		expect(await ids(store.find('needle'))).toEqual(['long']);
		expect(await ids(store.find('lemon'))).toEqual(['broken']);
		expect((await store.kept()).get('broken')?.digest).toBe(
			textDigest('half \udc00 a pair, then lemon')
		);
	});
});

describe('a start over the kept index', () => {
	/** A run of the app: its notes, their summaries' stamps, and what it read to index them. */
	function run(
		open: () => Promise<SqlDatabase>,
		texts: Record<string, string>,
		titles: Record<string, string> = {}
	) {
		const reads: string[] = [];
		const removed: string[] = [];
		const notes = Object.keys(texts).map((id) => ({ id, title: titles[id] ?? id }));
		const source: NoteSource = {
			indexReady: async () => {},
			listNotes: () => notes,
			onIndexChange: () => () => {},
			storedStamps: async () =>
				new Map(Object.entries(texts).map(([id, text]) => [id, textDigest(text)])),
			storedTexts: async () => new Map(),
			readNoteText: async (id) => {
				reads.push(id);
				return texts[id];
			}
		};
		const store = new ShellSearchStore(open);
		const search = new NoteSearch(source, store);
		search.onRemoved((id) => removed.push(id));
		return { search, store, reads, removed };
	}

	it('reads only the notes whose text or title changed, and drops those gone', async () => {
		const open = searchFile();
		const texts = { a: 'apple', b: 'banana', c: 'cherry', d: 'date' };
		const first = run(open, texts);
		first.search.acquire();
		await first.search.ready();
		await first.store.saved();
		expect(first.reads.sort()).toEqual(['a', 'b', 'c', 'd']);

		// Since the last run: b's text and c's title changed, d went.
		const second = run(open, { a: 'apple', b: 'blueberry', c: 'cherry' }, { c: 'Cherries' });
		second.search.acquire();
		await second.search.ready();
		await second.search.reconcile();
		expect(second.reads.sort()).toEqual(['b', 'c']);
		expect(await ids(second.store.find('apple'))).toEqual(['a']);
		expect(await ids(second.store.find('blueberry'))).toEqual(['b']);
		expect(await ids(second.store.find('banana'))).toEqual([]);
		expect((await second.store.find('cherry'))[0].title).toEqual([
			{ text: 'Cherries', match: false }
		]);
		expect(await ids(second.store.find('date'))).toEqual([]);
		// Nobody in this run knew the note that went while the app was closed.
		expect(second.removed).toEqual([]);
		expect(second.search.has('a')).toBe(true);
	});
});
