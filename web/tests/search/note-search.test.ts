// The index kept in step with the notes: built from the notes' stored documents over a real
// note index, reconciled with it while held, and fed each note 800 ms after its last change.
import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
	closeNoteDocument,
	createNoteIndex,
	openNoteDocument,
	readNoteTextOnce,
	type NoteIndex
} from '$lib/notes';
import { NoteSummaries } from '$lib/notes/note-summaries';
import { readStoredText } from '$lib/notes/stored-text';
import { NoteSearch, UPDATE_DELAY_MS, type NoteSource } from '$lib/search/note-search';
import type { SearchIndex } from '$lib/search/search-index';
import { PageSearchStore } from '$lib/search/search-store';

// The index in memory behind each search, to look at synchronously.
const indexes = new WeakMap<NoteSearch, SearchIndex>();
const indexOf = (search: NoteSearch): SearchIndex => indexes.get(search)!;

function searchOver(source: NoteSource): NoteSearch {
	const store = new PageSearchStore();
	const search = new NoteSearch(source, store);
	indexes.set(search, store.index);
	return search;
}

afterEach(() => {
	vi.useRealTimers();
});

async function storeText(id: string, text: string): Promise<void> {
	const note = openNoteDocument(id);
	await note.whenSynced;
	note.text.insert(0, text);
	await note.persistence.whenWritten();
	closeNoteDocument(note);
}

/** A device's note index in memory, notes with stored texts, and a search over them. */
async function device(texts: Record<string, string> = {}) {
	const index: NoteIndex = createNoteIndex();
	const ids: Record<string, string> = {};
	for (const [title, text] of Object.entries(texts)) {
		const id = index.createNote();
		index.setNoteTitle(id, title);
		await storeText(id, text);
		ids[title] = id;
	}
	const unreadable = new Set<string>();
	const reads: string[] = [];
	const search = searchOver({
		indexReady: () => index.indexReady(),
		listNotes: () => index.listNotes(),
		onIndexChange: (callback) => index.onIndexChange(callback),
		// No summaries: every note is read from its own database.
		storedTexts: async () => new Map(),
		readNoteText: async (id) => {
			reads.push(id);
			if (unreadable.has(id)) throw new Error('store cannot open');
			return readNoteTextOnce(id);
		}
	});
	const settled = async () => {
		await search.ready();
		await search.reconcile();
	};
	return { index, ids, search, unreadable, reads, settled };
}

const found = (search: NoteSearch, query: string) =>
	indexOf(search)
		.find(query)
		.map((h) => h.id);

describe('building and reconciling', () => {
	it('builds from the stored texts on the first hold, once', async () => {
		const { ids, search, reads, settled } = await device({
			Garden: 'tomatoes and basil',
			Kitchen: 'basil pesto'
		});
		expect(found(search, 'basil')).toEqual([]);
		const release = search.acquire();
		await settled();
		expect(found(search, 'basil').sort()).toEqual([ids.Garden, ids.Kitchen].sort());
		expect(indexOf(search).find('garden')[0].title).toEqual([{ text: 'Garden', match: true }]);

		release();
		release(); // a second call lets go of nothing more
		const readsBefore = reads.length;
		const again = search.acquire();
		await settled();
		expect(reads.length).toBe(readsBefore);
		again();
	});

	it('reads more notes than one batch, each once, and keeps an unreadable one for the next pass', async () => {
		const texts = Object.fromEntries(
			Array.from({ length: 70 }, (_, i) => [`Note ${i}`, `word${i} shared`])
		);
		const { ids, search, reads, unreadable } = await device(texts);
		unreadable.add(ids['Note 40']);
		const release = search.acquire();
		await search.ready();
		expect(indexOf(search).find('shared', 100)).toHaveLength(69);
		expect(indexOf(search).has(ids['Note 69'])).toBe(true);
		expect(indexOf(search).has(ids['Note 40'])).toBe(false);
		expect(new Set(reads).size).toBe(70);
		unreadable.clear();
		await search.reconcile();
		expect(indexOf(search).has(ids['Note 40'])).toBe(true);
		release();
	});

	it('drops a deleted note at the next pass, cancels its update and tells each listener once', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		const { index, ids, search, settled } = await device({ Doomed: 'ephemeral words', Kept: 'x' });
		const release = search.acquire();
		await settled();
		const removed: string[] = [];
		const other: string[] = [];
		search.onRemoved((id) => removed.push(id));
		const stop = search.onRemoved((id) => other.push(id));
		stop();

		search.scheduleUpdate(ids.Doomed, 'Doomed', 'ephemeral again');
		index.deleteNote(ids.Doomed);
		await settled();
		expect(removed).toEqual([ids.Doomed]);
		expect(other).toEqual([]);
		vi.advanceTimersByTime(UPDATE_DELAY_MS * 2);
		expect(indexOf(search).has(ids.Doomed)).toBe(false);
		expect(found(search, 'ephemeral')).toEqual([]);

		index.setNoteTitle(ids.Kept, 'Still here');
		await settled();
		expect(removed).toEqual([ids.Doomed]);
		release();
	});

	it('takes in notes made while held, retries unreadable ones, and stops following when released', async () => {
		const { index, search, unreadable, settled } = await device({ First: 'alpha' });
		const release = search.acquire();
		await settled();

		const late = index.createNote();
		unreadable.add(late);
		await storeText(late, 'bravo');
		index.setNoteTitle(late, 'Late');
		await settled();
		expect(found(search, 'bravo')).toEqual([]);

		unreadable.delete(late);
		index.setNoteTitle(late, 'Late again');
		await settled();
		expect(found(search, 'bravo')).toEqual([late]);
		// A note that stays is not re-read: its indexed title is the one it was read with.
		expect(indexOf(search).search('bravo')[0].title).toBe('Late again');

		release();
		const unseen = index.createNote();
		await storeText(unseen, 'charlie');
		index.setNoteTitle(unseen, 'Unseen');
		// No pass follows the change, so nothing would take it in.
		await new Promise((resolve) => setTimeout(resolve, 50));
		expect(found(search, 'charlie')).toEqual([]);
	});

	it('answers ready at once when nothing was ever built', async () => {
		const { search } = await device();
		await expect(search.ready()).resolves.toBeUndefined();
	});
});

describe('scheduleUpdate', () => {
	it.each([
		{ calls: 1, wait: UPDATE_DELAY_MS - 1, indexed: false },
		{ calls: 1, wait: UPDATE_DELAY_MS, indexed: true },
		{ calls: 3, wait: UPDATE_DELAY_MS, indexed: true }
	])('$calls call(s), then $wait ms: indexed $indexed', async ({ calls, wait, indexed }) => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		const { search } = await device();
		const add = vi.spyOn(indexOf(search), 'add');
		const words = ['alpha', 'bravo', 'charlie'];
		for (let i = 1; i <= calls; i++) {
			search.scheduleUpdate('n', `Title ${i}`, words[i - 1]);
			vi.advanceTimersByTime(UPDATE_DELAY_MS - 1);
		}
		expect(add).not.toHaveBeenCalled();
		vi.advanceTimersByTime(wait - (UPDATE_DELAY_MS - 1));
		expect(add).toHaveBeenCalledTimes(indexed ? 1 : 0);
		if (indexed) {
			expect(add).toHaveBeenCalledWith({
				id: 'n',
				title: `Title ${calls}`,
				body: words[calls - 1]
			});
			expect(found(search, words[calls - 1])).toEqual(['n']);
			expect(found(search, 'alpha')).toEqual(calls === 1 ? ['n'] : []);
		}
	});

	it('keeps the timers of different notes apart', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		const { search } = await device();
		search.scheduleUpdate('a', 'A', 'apple');
		vi.advanceTimersByTime(500);
		search.scheduleUpdate('b', 'B', 'banana');
		vi.advanceTimersByTime(300);
		expect(found(search, 'apple')).toEqual(['a']);
		expect(found(search, 'banana')).toEqual([]);
		vi.advanceTimersByTime(500);
		expect(found(search, 'banana')).toEqual(['b']);
	});

	it('puts a long note in only once its terms are counted, and not at all once it was deleted', async () => {
		// Long enough to need many slices of counting.
		const long = (word: string) => `${word} ${'filler words of a long note, '.repeat(40000)}`;
		const { index, ids, search, settled } = await device({ Long: long('first'), Kept: 'x' });
		const release = search.acquire();
		await settled();
		expect(found(search, 'first')).toEqual([ids.Long]);
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });

		// The update's timer fires and counting starts; the old text answers until it is done.
		search.scheduleUpdate(ids.Long, 'Long', long('second'));
		vi.advanceTimersToNextTimer();
		expect(found(search, 'first')).toEqual([ids.Long]);
		expect(found(search, 'second')).toEqual([]);
		await vi.runAllTimersAsync();
		expect(found(search, 'first')).toEqual([]);
		expect(found(search, 'second')).toEqual([ids.Long]);

		// Deleted while the next update is being counted: it stays out.
		search.scheduleUpdate(ids.Long, 'Long', long('third'));
		vi.advanceTimersToNextTimer();
		index.deleteNote(ids.Long);
		await settled();
		await vi.runAllTimersAsync();
		expect(indexOf(search).has(ids.Long)).toBe(false);
		expect(found(search, 'third')).toEqual([]);
		release();
	});
});

describe('a search while the index is built', () => {
	/**
	 * Notes of a start whose summaries know the stored texts of some (`known`) and not of the
	 * others, which are read from their databases when their turn comes (`gate` holds them).
	 */
	async function start(known: Record<string, string>, unknown: Record<string, string>) {
		const { index, ids } = await device({ ...known, ...unknown });
		const summaries = new NoteSummaries({
			session: `build-${Math.random()}`,
			liveSessions: async () => () => false,
			readStored: (id) => readStoredText(id),
			storage: null
		});
		const all = await summaries.readAll();
		const knownIds = new Set(Object.keys(known).map((title) => ids[title]));
		let open = (): void => {};
		const gate = new Promise<void>((resolve) => (open = resolve));
		const reads: string[] = [];
		const search = searchOver({
			indexReady: () => index.indexReady(),
			listNotes: () => index.listNotes(),
			onIndexChange: (callback) => index.onIndexChange(callback),
			storedTexts: async () => new Map([...all].filter(([id]) => knownIds.has(id))),
			readNoteText: async (id) => {
				reads.push(id);
				await gate;
				return readNoteTextOnce(id);
			}
		});
		let changes = 0;
		search.onChange(() => changes++);
		return { ids, search, reads, open, changes: () => changes };
	}

	it('finds the notes known from the summaries before the rest is read, and every note once done', async () => {
		const { ids, search, reads, open, changes } = await start(
			{ Garden: 'tomatoes and basil', Kitchen: 'basil pesto' },
			{ Attic: 'old basil seeds' }
		);
		let done = false;
		const release = search.acquire();
		void search.ready().then(() => (done = true));
		await vi.waitFor(() => expect(reads).toEqual([ids.Attic]));
		// Told, and findable, while the build still waits for the note it has to read.
		expect(changes()).toBeGreaterThan(0);
		expect(found(search, 'basil').sort()).toEqual([ids.Garden, ids.Kitchen].sort());
		expect(done).toBe(false);
		const told = changes();
		open();
		await search.ready();
		expect(changes()).toBeGreaterThan(told);
		expect(found(search, 'basil').sort()).toEqual([ids.Attic, ids.Garden, ids.Kitchen].sort());
		release();
	});

	it('gives every note once done, with hundreds of notes over several slices', async () => {
		const known = Object.fromEntries(
			Array.from({ length: 300 }, (_, i) => [`Known ${i}`, `known${i} ${'words '.repeat(300)}`])
		);
		const unknown = Object.fromEntries(
			Array.from({ length: 40 }, (_, i) => [`Read ${i}`, `read${i} words`])
		);
		const { ids, search, reads, open } = await start(known, unknown);
		const release = search.acquire();
		open();
		await search.ready();
		for (const [title, id] of Object.entries(ids)) {
			const word = title.replace(' ', '').toLowerCase();
			expect(
				indexOf(search)
					.find(word, 1000)
					.map((hit) => hit.id)
			).toContain(id);
		}
		// Only the notes the summaries did not know were read from their databases.
		expect(new Set(reads)).toEqual(new Set(Object.keys(unknown).map((title) => ids[title])));
		release();
	});

	it('indexes first the notes holding the words of a search typed while it builds', async () => {
		const notes = Array.from({ length: 3000 }, (_, i) => ({
			id: `n${i}`,
			title: `Note ${i}`,
			body: `${'plain words of a note '.repeat(80)} word${i}`
		}));
		const last = notes[notes.length - 1];
		last.body += ' Needleword';
		const search = searchOver({
			indexReady: async () => {},
			listNotes: () => notes,
			onIndexChange: () => () => {},
			storedTexts: async () => new Map(notes.map((note) => [note.id, note.body])),
			readNoteText: async () => {
				throw new Error('every text is known');
			}
		});
		const indexed = (): number => notes.filter((note) => indexOf(search).has(note.id)).length;
		let hurried = false;
		let foundWith: number | null = null;
		search.onChange(() => {
			if (!hurried) {
				hurried = true;
				search.hurry('needlew');
			} else if (foundWith === null && indexOf(search).has(last.id)) foundWith = indexed();
		});
		const release = search.acquire();
		await search.ready();
		// Found within the slice after the search, long before its turn in the list.
		expect(foundWith).not.toBeNull();
		expect(foundWith).toBeLessThan(notes.length / 2);
		expect(found(search, 'needleword')).toEqual([last.id]);
		expect(indexed()).toBe(notes.length);
		release();
	});

	it('keeps a newer text put while it builds over the stored one', async () => {
		const { ids, search, open } = await start({ Plan: 'stored words' }, { Other: 'x' });
		search.scheduleUpdate(ids.Plan, 'Plan', 'typed words');
		await new Promise((resolve) => setTimeout(resolve, UPDATE_DELAY_MS + 50));
		const release = search.acquire();
		open();
		await search.ready();
		expect(found(search, 'typed')).toEqual([ids.Plan]);
		expect(found(search, 'stored')).toEqual([]);
		release();
	});

	it('indexes again a note whose stored text changed outside the note page', async () => {
		const { ids, search, open } = await start({ Plan: 'stored words' }, {});
		const release = search.acquire();
		open();
		await search.ready();
		search.storedTextChanged(ids.Plan, 'from the vault');
		await vi.waitFor(() => expect(found(search, 'vault')).toEqual([ids.Plan]));
		expect(found(search, 'stored')).toEqual([]);
		release();
	});
});
