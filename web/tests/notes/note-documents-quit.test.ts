// Notes closed just before the desktop app quits: the quit waits until their summaries are
// settled, so the next start trusts them instead of reading every such note's database. The
// page's events are dispatched on a stand-in for the window, registered before the modules load.
import 'fake-indexeddb/auto';
import { describe, expect, it } from 'vitest';

const page = new EventTarget();
Object.assign(globalThis, { addEventListener: page.addEventListener.bind(page) });
const { QUIT_EVENT } = await import('$lib/notes/local-store');
const { closeNoteDocument, openNoteDocument } = await import('$lib/notes/note-documents');
const { NoteSummaries } = await import('$lib/notes/note-summaries');

const NOTES = 40;

describe('notes closing as the app quits', () => {
	it('are settled in their summaries before the quit ends', async () => {
		const ids = Array.from({ length: NOTES }, (_, i) => `quitting-${i}`);
		const notes = ids.map((id) => openNoteDocument(id));
		await Promise.all(notes.map((note) => note.whenSynced));
		notes.forEach((note, i) => note.text.insert(0, `Taken in ${i}`));
		// Given back as a reconcile does, without waiting for the closes.
		notes.forEach((note) => void closeNoteDocument(note));

		const work: Promise<unknown>[] = [];
		page.dispatchEvent(
			new CustomEvent(QUIT_EVENT, { detail: { waitFor: (p: Promise<unknown>) => work.push(p) } })
		);
		await Promise.all(work);

		// What the next start reads: every note's digest, none left to read from its database.
		const next = new NoteSummaries({
			readStored: async () => null,
			liveSessions: async () => () => false,
			storage: null
		});
		const stamps = await next.stamps();
		expect(ids.filter((id) => !stamps.has(id))).toEqual([]);
	});
});
