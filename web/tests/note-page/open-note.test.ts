// What follows the text of an open note: right after the key's frame for the user's own edits,
// 600 ms after any change for everything else, and nothing once the note is closed.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';

import { createPresence, type Presence } from '$lib/presence';
import { PAINT_WAIT_MS } from '$lib/notes/after-paint';
import type { NoteDocument } from '$lib/notes';
import { activeNote } from '$lib/note-page';
import {
	FOLLOW_UP_MS,
	OpenNote,
	type OpenNoteDeps
} from '../../src/lib/note-page/open-note.svelte';

let presences: Presence[] = [];

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
	vi.useRealTimers();
	for (const presence of presences) presence.destroy();
	presences = [];
});

function setUp(
	role?: 'editor' | 'viewer',
	overrides: Partial<OpenNoteDeps> = {},
	whenSynced: Promise<void> = Promise.resolve()
) {
	const doc = new Y.Doc();
	const awareness = createPresence(doc);
	presences.push(awareness);
	const note = {
		id: 'n1',
		doc,
		text: doc.getText('content'),
		awareness,
		whenSynced
	} as unknown as NoteDocument;
	const calls: string[] = [];
	const log =
		(name: string) =>
		(...args: unknown[]) => {
			calls.push(`${name} ${args.map((a) => JSON.stringify(a)).join(' ')}`);
		};
	let indexListener = () => {};
	let record: { role?: string } | undefined = { role };
	const deps: OpenNoteDeps = {
		openNoteDocument: () => note,
		closeNoteDocument: (closed) => log('close')(closed.id),
		connectNote: () => () => calls.push('disconnect'),
		getNote: () => record,
		onIndexChange: (listener) => {
			indexListener = listener;
			return () => calls.push('stop index');
		},
		setNoteTitle: log('setNoteTitle'),
		updateNote: log('updateNote'),
		recordEdited: log('recordEdited'),
		ensureSession: async () => void calls.push('ensureSession'),
		scheduleSearchUpdate: log('search'),
		mirrorNote: async (...args) => log('mirror')(...args),
		...overrides
	};
	const open = new OpenNote('n1', () => null, deps);
	const setRole = (next?: 'editor' | 'viewer') => {
		record = { role: next };
		indexListener();
	};
	return { open, note, calls, setRole };
}

describe('an open note', () => {
	it("stores the user's edits after their frame and the title again 600 ms after the last change", async () => {
		const { open, note, calls } = setUp();
		await open.loaded;
		note.text.insert(0, '# Pla');
		open.userEdit('# Pla');
		note.text.insert(5, 'n');
		open.userEdit('# Plan');
		// Nothing within the keys' own task; then once for both, with the latest text.
		expect(calls).toEqual([]);
		expect(open.text).toBe('# Plan');
		vi.advanceTimersByTime(PAINT_WAIT_MS);
		expect(calls).toEqual([
			'ensureSession',
			'updateNote "n1" {"title":"Plan"}',
			'recordEdited {"noteId":"n1","title":"Plan"}',
			'mirror "n1" "Plan" "# Plan"'
		]);

		calls.length = 0;
		vi.advanceTimersByTime(FOLLOW_UP_MS - 1 - PAINT_WAIT_MS);
		note.text.insert(6, 's');
		vi.advanceTimersByTime(FOLLOW_UP_MS - 1);
		expect(calls).toEqual([]);
		vi.advanceTimersByTime(1);
		expect(calls).toEqual([
			'setNoteTitle "n1" "Plans"',
			'search "n1" "Plans" "# Plans"',
			'mirror "n1" "Plans" "# Plans"'
		]);
		expect(activeNote.title).toBe('Plans');
		open.dispose();
	});

	it("follows a collaborator's edit with the title only, and drops it when closed in time", async () => {
		const { open, note, calls } = setUp();
		await open.loaded;
		note.text.insert(0, 'From a peer');
		vi.advanceTimersByTime(FOLLOW_UP_MS);
		expect(calls).toEqual([
			'setNoteTitle "n1" "From a peer"',
			'search "n1" "From a peer" "From a peer"',
			'mirror "n1" "From a peer" "From a peer"'
		]);

		calls.length = 0;
		note.text.insert(0, 'Late: ');
		expect(activeNote.noteId).toBe('n1');
		open.dispose();
		vi.advanceTimersByTime(FOLLOW_UP_MS * 2);
		expect(calls).toEqual(['stop index', 'disconnect', 'close "n1"']);
		expect(activeNote.active).toBeNull();
	});

	it('stores a waiting edit when it is closed before the next frame', async () => {
		const { open, note, calls } = setUp();
		await open.loaded;
		note.text.insert(0, 'Last words');
		open.userEdit('Last words');
		open.dispose();
		vi.advanceTimersByTime(PAINT_WAIT_MS);
		expect(calls).toEqual([
			'ensureSession',
			'updateNote "n1" {"title":"Last words"}',
			'recordEdited {"noteId":"n1","title":"Last words"}',
			'mirror "n1" "Last words" "Last words"',
			'stop index',
			'disconnect',
			'close "n1"'
		]);
	});

	it('is read-only while the index gives it the viewer role, and then takes no user edit', () => {
		const { open, calls, setRole } = setUp('viewer');
		expect(open.readOnly).toBe(true);
		open.userEdit('ignored');
		vi.advanceTimersByTime(PAINT_WAIT_MS);
		expect(calls).toEqual([]);
		setRole('editor');
		expect(open.readOnly).toBe(false);
		open.dispose();
	});

	it.each([
		['after the frame', false],
		['as the note is left within the frame', true]
	])(
		'a full local storage %s costs only the activity entry, and leaving cleans up',
		async (_, leaveAtOnce) => {
			const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
			const { open, note, calls } = setUp(undefined, {
				recordEdited: () => {
					throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
				}
			});
			await open.loaded;
			activeNote.set({ noteId: 'n1', text: note.text, getView: () => null });
			note.text.insert(0, 'Full disk');
			open.userEdit('Full disk');
			if (leaveAtOnce) expect(() => open.dispose()).not.toThrow();
			else vi.advanceTimersByTime(PAINT_WAIT_MS);
			await Promise.resolve();
			expect(calls).toContain('mirror "n1" "Full disk" "Full disk"');
			open.dispose();
			expect(calls.slice(-3)).toEqual(['stop index', 'disconnect', 'close "n1"']);
			expect(activeNote.active).toBeNull();
			expect(errors).toHaveBeenCalled();
			errors.mockRestore();
		}
	);

	it('a note whose stored text cannot be read says so and takes no edit', async () => {
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const { open, calls } = setUp(undefined, {}, Promise.reject(new Error('could not open')));
		await open.loaded;
		expect(open.unreadable).toBe(true);
		open.userEdit('typed into nothing');
		vi.advanceTimersByTime(PAINT_WAIT_MS);
		expect(calls).toEqual([]);
		open.dispose();
		expect(calls).toEqual(['stop index', 'disconnect', 'close "n1"']);
		errors.mockRestore();
	});
});
