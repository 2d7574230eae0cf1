// The page's half of the mirror over the real note registry, note index and bases (an
// in-memory IndexedDB of the browser's API). The shell's five commands are stood in for by a
// folder kept in a map that follows the shell's naming rule: a file that is not the note's own
// is never written over.
import 'fake-indexeddb/auto';
import { describe, expect, it } from 'vitest';

import { createMirrorBases } from '$lib/mirror/mirror-bases';
import {
	createMirrorSync,
	PRELOAD_AHEAD,
	RECORDS_AT_ONCE,
	type MirrorFile
} from '$lib/mirror/mirror-sync';
import { formatMirrorFile, parseMirroredMarkdown } from '$lib/mirror/vault-file';
import { createNoteIndex } from '$lib/notes/note-index';
import {
	closeNoteDocument,
	hasNoteDocument,
	noteSummaries,
	openNoteDocument,
	readNoteTextOnce
} from '$lib/notes/note-documents';
import { readStoredText } from '$lib/notes/stored-text';
import { LocalStore } from '$lib/notes/local-store';
import type { NoteDocument, NoteRecord } from '$lib/notes';

const VAULT = '/home/me/vault';
/** The shell's token for a file's bytes, as this stand-in gives them out. */
const tokenOf = (content: string): string => `token of ${content}`;
const CREATED = '2024-05-01T09:30:00.000Z';
let counter = 0;
const freshId = (): string => `00000000-0000-4000-8000-${String(++counter).padStart(12, '0')}`;

interface Kept {
	files: Map<string, string>;
	settings: Map<string, unknown>;
	index: ReturnType<typeof createNoteIndex>;
}

/** `after`: the folder, settings and index of an earlier run, for a restart of the page. */
function setUp({ folder = VAULT as string | null, after = null as Kept | null } = {}) {
	const files = after?.files ?? new Map<string, string>();
	// Files the shell cannot read as text (not UTF-8, too large, a link): named, never written.
	const unreadable = new Set<string>();
	// Notes whose stored text cannot be read.
	const unreadableNotes = new Set<string>();
	const calls: string[] = [];
	// What each scan was told the page holds.
	const scans: Record<string, string>[] = [];
	const settings =
		after?.settings ?? new Map<string, unknown>(folder ? [['tavelo:mirror-folder', folder]] : []);
	const index = after?.index ?? createNoteIndex({ newId: freshId });
	// The next read of a note's base, held once its value is read, till the test lets it go on.
	let baseReadHold: { id: string; reached: () => void; gate: Promise<void> } | null = null;
	const stored = createMirrorBases();
	const bases: typeof stored = {
		...stored,
		read: async (id) => {
			const value = await stored.read(id);
			const hold = baseReadHold;
			if (hold && hold.id === id) {
				baseReadHold = null;
				hold.reached();
				await hold.gate;
			}
			return value;
		}
	};
	let handler: ((delivery: { payload: unknown }) => void) | null = null;
	let dialogAnswer: string | null = null;
	let storedIds: string[] | null = null;
	let afterScan: (() => Promise<void>) | null = null;
	let beforeWrite: ((id: string) => void) | null = null;
	// The mirror's own holds of note documents, by note id, and the most notes it held at once.
	const holds = new Map<string, number>();
	let mostHeld = 0;

	async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
		calls.push(cmd);
		const answer = (value: unknown): T => value as T;
		switch (cmd) {
			case 'mirror_set_vault':
			case 'mirror_stop':
				return answer(null);
			case 'mirror_scan': {
				// The bytes the page says it holds come back without their text, as the shell's do
				// (for a note's own file: this folder never holds copies when this is asked).
				const known = Object.fromEntries((args.known ?? []) as [string, string][]);
				scans.push(known);
				const scanned = [...files].map(([path, content]): MirrorFile => {
					if (unreadable.has(path))
						return { path, content: null, token: null, skipped: 'it is not UTF-8 text' };
					const id = parseMirroredMarkdown(content).data.id;
					if (known[path] === tokenOf(content) && typeof id === 'string')
						return { path, token: tokenOf(content), id, unchanged: true };
					return { path, content, token: tokenOf(content) };
				});
				await afterScan?.();
				return answer(scanned);
			}
			case 'mirror_write_note': {
				const { id, preferredName, content, replaces, adopt } = args as Record<
					string,
					string | null
				> & { id: string; preferredName: string; content: string };
				beforeWrite?.(id);
				const owns = (name: string): boolean => {
					const there = files.get(name);
					return there === undefined || parseMirroredMarkdown(there).data.id === id;
				};
				// The note's file stays where it is; a new one is named from the title.
				const own = [...files].find(([, text]) => parseMirroredMarkdown(text).data.id === id);
				const name =
					adopt ??
					own?.[0] ??
					(owns(preferredName)
						? preferredName
						: preferredName.replace(/\.md$/, `-${id.slice(0, 8)}.md`));
				const there = files.get(name);
				if (unreadable.has(name)) {
					return answer({
						path: name,
						written: false,
						token: null,
						content: null,
						skipped: 'it is not UTF-8 text'
					});
				}
				// Only over the bytes the page read.
				if (there !== undefined && tokenOf(there) !== replaces) {
					return answer({ path: name, written: false, token: tokenOf(there), content: there });
				}
				files.set(name, content);
				return answer({ path: name, written: true, token: tokenOf(content) });
			}
			case 'mirror_trash_note': {
				for (const [path, text] of files) {
					if (parseMirroredMarkdown(text).data.id === args.id) files.delete(path);
				}
				return answer(true);
			}
			case 'plugin:dialog|open':
				return answer(dialogAnswer);
		}
		throw new Error(`unexpected ${cmd}`);
	}

	const mirror = createMirrorSync({
		supported: true,
		invoke,
		listen: async (_event, h) => {
			handler = h;
		},
		settings: {
			getSetting: async <T>(key: string, fallback: T) =>
				(settings.has(key) ? settings.get(key) : fallback) as T,
			setSetting: async (key, value) => void settings.set(key, structuredClone(value)),
			deleteSetting: async (key) => void settings.delete(key)
		},
		bases,
		indexReady: () => index.indexReady(),
		storedNoteIds: async () => storedIds,
		onIndexChange: (callback) => index.onIndexChange(callback),
		listNotes: () => index.listNotes(),
		getNote: (id) => index.getNote(id),
		putNote: (record) => index.putNote(record),
		putNotes: (records) => index.indexDocument().transact(() => records.forEach(index.putNote)),
		updateNote: (id, patch) => index.updateNote(id, patch),
		openNoteDocument: (id) => {
			holds.set(id, (holds.get(id) ?? 0) + 1);
			mostHeld = Math.max(mostHeld, holds.size);
			const note = openNoteDocument(id);
			// A note whose database cannot be read settles its load with the failure.
			if (!unreadableNotes.has(id)) return note;
			const failed = Promise.reject(new Error('its stored text cannot be read'));
			failed.catch(() => {});
			return { ...note, id: note.id, doc: note.doc, text: note.text, whenSynced: failed };
		},
		closeNoteDocument: (note) => {
			const left = (holds.get(note.id) ?? 0) - 1;
			if (left > 0) holds.set(note.id, left);
			else holds.delete(note.id);
			return closeNoteDocument(note);
		},
		hasNoteDocument,
		// As the app reads them: from the summaries, which a read of the note's database rebuilds.
		readStoredText: (id) => noteSummaries.storedText(id),
		storedStamps: () => noteSummaries.stamps(),
		getRelayCredentials: async () => null,
		syncOnce: async () => 'closed',
		relayConcurrency: 2,
		newId: freshId,
		now: () => new Date(CREATED)
	});
	const messages: string[] = [];
	mirror.onMirrorStatus((m) => messages.push(m));

	/** A note with text that the mirror has written once, as typing in it would. */
	async function noteWithFile(
		text: string,
		record: Partial<NoteRecord> = {},
		title = 'Note'
	): Promise<string> {
		const id = freshId();
		index.putNote({ id, title: 'x', createdAt: CREATED, updatedAt: CREATED, ...record });
		const note = openNoteDocument(id);
		await note.whenSynced;
		note.text.insert(0, text);
		await mirror.mirrorNote(id, title, text);
		closeNoteDocument(note);
		return id;
	}

	const noteText = (id: string): Promise<string> => readNoteTextOnce(id);
	const fileOf = (id: string): [string, string] | undefined =>
		[...files].find(([, text]) => parseMirroredMarkdown(text).data.id === id);
	const separateNotes = () =>
		Promise.all(
			index
				.listNotes()
				.filter((n) => / \((vault copy|unmerged vault edit)\)$/.test(n.title))
				.map(async (n) => [n.title, await noteText(n.id)])
		);
	/** The shell's event for a file another program wrote, and the end of its handling. */
	async function outsideEdit(path: string, content: string): Promise<void> {
		files.set(path.slice(VAULT.length + 1), content);
		const before = messages.length;
		handler?.({ payload: { kind: 'changed', path, content, token: tokenOf(content) } });
		for (let i = 0; i < 200 && messages.length === before; i++) {
			await new Promise((r) => setTimeout(r, 5));
		}
	}

	return {
		mirror,
		files,
		unreadable,
		unreadableNotes,
		calls,
		scans,
		settings,
		index,
		messages,
		noteWithFile,
		noteText,
		fileOf,
		separateNotes,
		outsideEdit,
		emit: (payload: unknown) => handler?.({ payload }),
		answerDialog: (path: string | null) => (dialogAnswer = path),
		/** The records the stored index holds, loaded in the page or not. */
		storeIndex: (ids: string[]) => (storedIds = ids),
		/** What happens between the scan of the folder and its answer reaching the page. */
		onScan: (then: () => Promise<void>) => (afterScan = then),
		/** What happens as the shell is asked to write a note's file. */
		onWrite: (then: (id: string) => void) => (beforeWrite = then),
		/** Holds the next read of the note's base once it has its value; `release` lets it go on. */
		holdNextBaseRead: (id: string) => {
			let release!: () => void;
			let reached!: () => void;
			const gate = new Promise<void>((r) => (release = r));
			const at = new Promise<void>((r) => (reached = r));
			baseReadHold = { id, reached, gate };
			return { reached: at, release };
		},
		/** The notes the mirror holds open now, and the most it held at once. */
		held: () => [...holds.keys()],
		mostHeld: () => mostHeld
	};
}

describe('a file edited in the vault meets its note', () => {
	it.each([
		{
			name: 'edits on both sides merge',
			written: 'alpha beta gamma',
			local: 'ALPHA beta gamma',
			body: 'alpha beta GAMMA',
			text: 'ALPHA beta GAMMA',
			separate: [],
			changed: true
		},
		{
			name: 'file-only edit',
			written: 'one two',
			local: 'one two',
			body: 'one 2',
			text: 'one 2',
			separate: [],
			changed: true
		},
		{
			name: 'note-only edit (the file still holds the last write)',
			written: 'one two',
			local: 'one 2',
			body: 'one two',
			text: 'one 2',
			separate: [],
			changed: false
		},
		{
			name: 'identical edits',
			written: 'one two',
			local: 'one 2',
			body: 'one 2',
			text: 'one 2',
			separate: [],
			changed: false
		},
		{
			name: 'an edit that cannot be placed is kept as a separate note',
			written: 'Shopping: milk, eggs.',
			local: 'Completely rewritten by somebody else, nothing left of it.',
			body: 'Shopping: milk, eggs, bread and butter.',
			text: 'Completely rewritten by somebody else, nothing left of it.',
			separate: [
				['Shopping: milk, eggs, bread and butter. (unmerged vault edit)', ', bread and butter']
			],
			changed: false
		},
		{
			name: 'emoji edited on both sides',
			written: 'Mood: 😀 and 🎉 today',
			local: 'Mood: 😃 and 🎉 today!',
			body: 'Mood: 😀 and 🎊 today',
			text: 'Mood: 😃 and 🎊 today!',
			separate: [],
			changed: true
		},
		{
			name: 'a note shared for reading keeps its text; the edit becomes a separate note',
			written: 'read only',
			local: 'read only',
			body: 'read only, edited',
			text: 'read only',
			separate: [['read only, edited (unmerged vault edit)', 'read only, edited']],
			changed: false,
			role: 'viewer' as const
		}
	])('$name', async ({ written, local, body, text, separate, changed, role }) => {
		const m = setUp();
		const id = await m.noteWithFile(written, role ? { role } : {});
		// Open in the note page.
		const doc = openNoteDocument(id);
		await doc.whenSynced;
		if (local !== written) {
			doc.text.delete(0, doc.text.length);
			doc.text.insert(0, local);
		}
		const origins: unknown[] = [];
		doc.doc.on('update', (_u: Uint8Array, origin: unknown) => origins.push(origin));
		const [path] = m.fileOf(id)!;
		const content = formatMirrorFile(id, CREATED, '', body);
		m.files.set(path, content);
		const writes = m.calls.filter((c) => c === 'mirror_write_note').length;

		const result = await m.mirror.ingestMirrorFile(content, `${VAULT}/${path}`, {
			forceWriteBack: true,
			relay: null
		});

		expect(result).toEqual({ id, imported: false, changed });
		expect(await m.noteText(id)).toBe(text);
		expect(await m.separateNotes()).toEqual(separate);
		// The merge is one change by the mirror.
		expect(origins.filter((o) => o !== null)).toEqual(changed ? ['mirror'] : []);
		// The file ends up with the note's text, written only when it differed.
		expect(parseMirroredMarkdown(m.fileOf(id)![1]).body).toBe(text);
		const wroteBack = m.calls.filter((c) => c === 'mirror_write_note').length > writes;
		expect(wroteBack).toBe(text !== body);
		closeNoteDocument(doc);
	});

	it('shows what an outside edit did, with the title following the text', async () => {
		const m = setUp();
		const id = await m.noteWithFile('# Plan\nold');
		const [path] = m.fileOf(id)!;
		await m.mirror.startMirroring();
		await m.outsideEdit(
			`${VAULT}/${path}`,
			formatMirrorFile(id, CREATED, 'tags: x', '# Better plan\nold')
		);
		expect(m.messages).toEqual(['Picked up edits to “Better plan” from the folder.']);
		expect(m.index.getNote(id)?.title).toBe('Better plan');
		// Keys another program added survive the next write.
		await m.mirror.mirrorNote(id, 'Better plan', '# Better plan\nnew');
		expect(m.fileOf(id)![1]).toBe(
			`---\nid: ${id}\ncreated: ${CREATED}\ntags: x\n---\n# Better plan\nnew`
		);
	});

	it('takes in a new file once, as a new note whose file is that very file', async () => {
		const m = setUp();
		await m.mirror.startMirroring();
		await m.outsideEdit(`${VAULT}/ideas.md`, '# Ideas\nfirst');
		expect(m.messages).toEqual(['Added “Ideas” from a new file in the folder.']);
		const [note] = m.index.listNotes();
		expect(await m.noteText(note.id)).toBe('# Ideas\nfirst');
		// The user's file is the note's: it gets the note's frontmatter, and no second file is made.
		expect(m.files.get('ideas.md')).toBe(formatMirrorFile(note.id, CREATED, '', '# Ideas\nfirst'));
		expect([...m.files.keys()]).toEqual(['ideas.md']);

		// Reconciles do not take the same file in again; an edit of it reaches the same note.
		expect(await m.mirror.reconcileVault()).toEqual({ imported: 0, ingested: 0, emitted: 0 });
		await m.outsideEdit(`${VAULT}/ideas.md`, '# Ideas\nfirst and second');
		expect(m.index.listNotes()).toHaveLength(1);
		expect(await m.noteText(note.id)).toBe('# Ideas\nfirst and second');
	});

	it('reports a removed file, keeps the note and writes its file again at the next reconcile', async () => {
		const m = setUp();
		const id = await m.noteWithFile('keep me');
		const [path] = m.fileOf(id)!;
		await m.mirror.startMirroring();
		m.files.delete(path);
		m.emit({ kind: 'removed', path: `${VAULT}/${path}`, content: null });
		await new Promise((r) => setTimeout(r, 20));
		expect(m.messages).toEqual([
			'A file was removed from the folder outside Tavelo. The note is still here.'
		]);
		expect(await m.mirror.removedMirrors()).toEqual([`${VAULT}/${path}`]);
		expect(await m.noteText(id)).toBe('keep me');

		expect(await m.mirror.reconcileVault()).toEqual({ imported: 0, ingested: 0, emitted: 1 });
		expect(await m.mirror.removedMirrors()).toEqual([]);
		expect(parseMirroredMarkdown(m.fileOf(id)![1]).body).toBe('keep me');
	});
});

describe('reconcile', () => {
	it('counts what it took in and wrote, and nothing is left to do the second time', async () => {
		const m = setUp();
		const onlyNote = freshId();
		m.index.putNote({ id: onlyNote, title: 'x', createdAt: CREATED, updatedAt: CREATED });
		const doc = openNoteDocument(onlyNote);
		await doc.whenSynced;
		doc.text.insert(0, '# Only in the app');
		m.files.set('sub/from-elsewhere.md', 'Written by hand');

		expect(await m.mirror.reconcileVault()).toEqual({ imported: 1, ingested: 0, emitted: 1 });
		expect(parseMirroredMarkdown(m.fileOf(onlyNote)![1]).body).toBe('# Only in the app');
		expect(await m.mirror.reconcileVault()).toEqual({ imported: 0, ingested: 0, emitted: 0 });
		expect(m.index.listNotes()).toHaveLength(2);
	});

	it.each([
		{ name: 'nothing changed', note: null, file: null, text: 'one two three', ingested: 0 },
		{
			name: 'the note changed while the mirror did not run',
			note: 'one 2 three',
			file: null,
			text: 'one 2 three',
			ingested: 0,
			emitted: 1
		},
		{
			name: 'the file changed',
			note: null,
			file: 'one two 3',
			text: 'one two 3',
			ingested: 1
		},
		{
			name: 'both changed',
			note: '1 two three',
			file: 'one two 3',
			text: '1 two 3',
			ingested: 1
		}
	])('after a restart, $name: in step again', async ({ note, file, text, ingested, emitted }) => {
		const first = setUp();
		const id = await first.noteWithFile('one two three');
		const [path] = first.fileOf(id)!;
		expect(await first.mirror.reconcileVault()).toEqual({ imported: 0, ingested: 0, emitted: 0 });
		const doc = openNoteDocument(id);
		await doc.whenSynced;
		if (note !== null) {
			// Typed while no folder was chosen, or synced from the relay while closed.
			doc.text.delete(0, doc.text.length);
			doc.text.insert(0, note);
		}
		await closeNoteDocument(doc);
		const agreedToken = tokenOf(first.files.get(path)!);
		if (file !== null) first.files.set(path, formatMirrorFile(id, CREATED, '', file));

		const again = setUp({ after: first });
		expect(await again.mirror.reconcileVault()).toEqual({
			imported: 0,
			ingested,
			emitted: emitted ?? 0
		});
		const shown = openNoteDocument(id);
		await shown.whenSynced;
		expect(shown.text.toString()).toBe(text);
		expect(parseMirroredMarkdown(again.fileOf(id)![1]).body).toBe(text);
		await closeNoteDocument(shown);
		// The file's bytes of the first run's agreement are known to the scan: a file still of
		// them is not read, and a note changed since is written over it from its stored text.
		expect(again.scans.at(-1)?.[path]).toBe(agreedToken);
		// In step, the note is not even opened by the next reconcile, and the file whose edit was
		// taken in is known by its bytes as one written is: it is not read either. (Each page
		// stores what it keeps of the files as it quits.)
		await again.mirror.stored();
		const third = setUp({ after: first });
		expect(await third.mirror.reconcileVault()).toEqual({ imported: 0, ingested: 0, emitted: 0 });
		expect(hasNoteDocument(id)).toBe(false);
		expect(third.calls).not.toContain('mirror_write_note');
		expect(third.scans).toEqual([{ [path]: tokenOf(third.files.get(path)!) }]);
		// Once a start has found them in step, the next reads neither: the file's bytes and the
		// note's stored text are still those they agreed on.
		await third.mirror.stored();
		const fourth = setUp({ after: first });
		expect(await fourth.mirror.reconcileVault()).toEqual({ imported: 0, ingested: 0, emitted: 0 });
		expect(fourth.scans).toEqual([{ [path]: tokenOf(fourth.files.get(path)!) }]);
		expect(hasNoteDocument(id)).toBe(false);
	});

	it.each(['a reconcile', 'an outside edit'])(
		'%s waits for the records of the stored index to load: a note shared for reading stays so',
		async (how) => {
			const m = setUp();
			const id = freshId();
			const doc = openNoteDocument(id);
			await doc.whenSynced;
			doc.text.insert(0, 'read only');
			const content = formatMirrorFile(id, CREATED, '', 'read only, edited');
			m.files.set('shared.md', content);
			// Its record is stored, and still on its way into the page's index.
			m.storeIndex([id]);
			await m.mirror.startMirroring();
			const done =
				how === 'a reconcile'
					? m.mirror.reconcileVault()
					: m.outsideEdit(`${VAULT}/shared.md`, content);
			await new Promise((r) => setTimeout(r, 30));
			expect(m.calls).not.toContain('mirror_scan');
			expect(m.index.getNote(id)).toBeUndefined();
			const record = { id, title: 'Shared', createdAt: CREATED, updatedAt: CREATED };
			m.index.putNote({ ...record, role: 'viewer' });
			await done;

			expect(m.index.getNote(id)).toMatchObject({ role: 'viewer', title: 'Shared' });
			expect(await m.noteText(id)).toBe('read only');
			expect(await m.separateNotes()).toEqual([
				['read only, edited (unmerged vault edit)', 'read only, edited']
			]);
			expect(parseMirroredMarkdown(m.fileOf(id)![1]).body).toBe('read only');
		}
	);

	it('a note typed into after the scan keeps its text: the scanned file is older', async () => {
		const m = setUp();
		const id = await m.noteWithFile('as scanned');
		m.onScan(async () => {
			const doc = openNoteDocument(id);
			await doc.whenSynced;
			doc.text.insert(doc.text.length, ', then typed');
			await m.mirror.mirrorNote(id, 'Note', doc.text.toString());
		});
		expect(await m.mirror.reconcileVault()).toEqual({ imported: 0, ingested: 0, emitted: 0 });
		expect(await m.noteText(id)).toBe('as scanned, then typed');
		expect(parseMirroredMarkdown(m.fileOf(id)![1]).body).toBe('as scanned, then typed');
	});

	it('with notes the index has not loaded, only adds and writes: no file is trashed', async () => {
		const m = setUp();
		// A file of a note whose record is not there (yet): its document is.
		const id = freshId();
		const doc = openNoteDocument(id);
		await doc.whenSynced;
		doc.text.insert(0, 'text of a note');
		m.files.set('a.md', formatMirrorFile(id, CREATED, '', 'text of a note'));

		await m.mirror.reconcileVault();
		expect(m.calls).not.toContain('mirror_trash_note');
		expect(m.files.get('a.md')).toBe(formatMirrorFile(id, CREATED, '', 'text of a note'));
		expect(await m.noteText(id)).toBe('text of a note');
	});

	it('a note typed into fast gets its latest text written, without a write per keystroke', async () => {
		const m = setUp();
		const id = await m.noteWithFile('a');
		const before = m.calls.filter((c) => c === 'mirror_write_note').length;
		await Promise.all(
			['ab', 'abc', 'abcd', 'abcde'].map((t) => m.mirror.mirrorNote(id, 'Note', t))
		);
		expect(parseMirroredMarkdown(m.fileOf(id)![1]).body).toBe('abcde');
		expect(m.calls.filter((c) => c === 'mirror_write_note').length - before).toBe(2);
	});

	it('takes many new files in with few changes of the index; after a reload every note is there', async () => {
		const stores: LocalStore[] = [];
		const persisted = () =>
			createNoteIndex({
				newId: freshId,
				openPersistence: (name, doc) => {
					const store = new LocalStore(name, doc);
					stores.push(store);
					return store;
				}
			});
		const index = persisted();
		await index.indexReady();
		const settings = new Map<string, unknown>([['tavelo:mirror-folder', VAULT]]);
		const m = setUp({ after: { files: new Map(), settings, index } });
		const withId = RECORDS_AT_ONCE * 2 + 3;
		const ids = Array.from({ length: withId }, freshId);
		ids.forEach((id, n) =>
			m.files.set(`notes/n-${n}.md`, formatMirrorFile(id, CREATED, '', `# Note ${n}\nbody ${n}`))
		);
		for (let n = 0; n < 3; n++) m.files.set(`plain-${n}.md`, `# Plain ${n}\nby hand`);
		let changes = 0;
		index.onIndexChange(() => changes++);

		const counts = await m.mirror.reconcileVault();
		expect(counts).toEqual({ imported: withId + 3, ingested: 0, emitted: 0 });
		expect(changes).toBeLessThan(withId / 5);
		expect(await m.mirror.reconcileVault()).toEqual({ imported: 0, ingested: 0, emitted: 0 });
		// Their edits picked up, the records take the new titles a batch at a time too.
		ids.forEach((id, n) =>
			m.files.set(`notes/n-${n}.md`, formatMirrorFile(id, CREATED, '', `# Edited ${n}\nbody ${n}`))
		);
		changes = 0;
		expect(await m.mirror.reconcileVault()).toEqual({ imported: 0, ingested: withId, emitted: 0 });
		expect(changes).toBeLessThan(withId / 5);
		expect(m.index.getNote(ids[7])?.title).toBe('Edited 7');
		ids.forEach((id, n) =>
			m.files.set(`notes/n-${n}.md`, formatMirrorFile(id, CREATED, '', `# Note ${n}\nbody ${n}`))
		);
		expect(await m.mirror.reconcileVault()).toEqual({ imported: 0, ingested: withId, emitted: 0 });

		// Everything stored, the page closed and loaded again.
		const notes = m.index.listNotes();
		for (const { id } of notes) {
			const note = openNoteDocument(id);
			await note.whenSynced;
			await closeNoteDocument(note);
		}
		for (const store of stores.splice(0)) await store.destroy();
		const reloaded = persisted();
		await reloaded.indexReady();
		expect(reloaded.listNotes()).toHaveLength(withId + 3);
		for (const [n, id] of ids.entries()) {
			expect(reloaded.getNote(id)).toMatchObject({ title: `Note ${n}`, createdAt: CREATED });
			expect(await readStoredText(id)).toBe(`# Note ${n}\nbody ${n}`);
		}
		for (let n = 0; n < 3; n++) {
			const note = reloaded.listNotes().find((r) => r.title === `Plain ${n}`);
			expect(await readStoredText(note!.id)).toBe(`# Plain ${n}\nby hand`);
		}
		for (const store of stores) await store.destroy();
	});

	it('a reconcile asked for while one runs is that one', async () => {
		const m = setUp();
		m.files.set('a.md', '# A');
		const [first, second] = [m.mirror.reconcileVault(), m.mirror.reconcileVault()];
		expect(await first).toEqual({ imported: 1, ingested: 0, emitted: 0 });
		expect(await second).toEqual({ imported: 1, ingested: 0, emitted: 0 });
		expect(m.calls.filter((c) => c === 'mirror_scan')).toHaveLength(1);
		expect(m.index.listNotes()).toHaveLength(1);
		// Once it is done, the next one runs on its own.
		expect(await m.mirror.reconcileVault()).toEqual({ imported: 0, ingested: 0, emitted: 0 });
		expect(m.calls.filter((c) => c === 'mirror_scan')).toHaveLength(2);
	});

	it('mirrorAll writes every note and gives their number', async () => {
		const m = setUp();
		await m.noteWithFile('one');
		await m.noteWithFile('two');
		expect(await m.mirror.mirrorAll()).toBe(2);
	});
});

// Every note's document keeps its browser database open, and a browser can keep only so many
// open: the mirror gives back every note it opened once done with it, and a note that somebody
// else holds (the note page) stays open for them.
describe('open notes', () => {
	it('a reconcile, mirrorAll and an outside edit leave open only what others hold', async () => {
		const m = setUp();
		const fresh = Array.from({ length: 3 * PRELOAD_AHEAD }, freshId);
		fresh.forEach((id, n) =>
			m.files.set(`new/n-${n}.md`, formatMirrorFile(id, CREATED, '', `# New ${n}`))
		);
		m.files.set('by-hand.md', '# By hand');
		const edited = await m.noteWithFile('edited in the folder', {}, 'Edited');
		m.files.set(
			m.fileOf(edited)![0],
			formatMirrorFile(edited, CREATED, '', 'edited, in the folder')
		);
		const shared = await m.noteWithFile('read only', { role: 'viewer' }, 'Shared');
		m.files.set(m.fileOf(shared)![0], formatMirrorFile(shared, CREATED, '', 'read only, edited'));
		const fileless = freshId();
		m.index.putNote({ id: fileless, title: 'x', createdAt: CREATED, updatedAt: CREATED });
		await readNoteTextOnce(fileless);
		// Open in the note page all along, and edited in the folder meanwhile.
		const onPage = await m.noteWithFile('on the page', {}, 'On the page');
		const page = openNoteDocument(onPage);
		await page.whenSynced;
		m.files.set(m.fileOf(onPage)![0], formatMirrorFile(onPage, CREATED, '', 'on the page, edited'));

		expect(await m.mirror.reconcileVault()).toEqual({
			imported: fresh.length + 1,
			ingested: 2,
			// The note without a file and the separate note of the shared one.
			emitted: 2
		});
		expect(m.mostHeld()).toBeLessThanOrEqual(PRELOAD_AHEAD + 2);
		const openNotes = () => m.index.listNotes().filter((n) => hasNoteDocument(n.id));
		expect(m.held()).toEqual([]);
		expect(openNotes().map((n) => n.id)).toEqual([onPage]);
		expect(page.doc.isDestroyed).toBe(false);
		expect(page.text.toString()).toBe('on the page, edited');
		// What the closed notes were given is stored.
		expect(await readStoredText(fresh[PRELOAD_AHEAD + 1])).toBe(`# New ${PRELOAD_AHEAD + 1}`);
		expect(await readStoredText(edited)).toBe('edited, in the folder');
		expect(await m.separateNotes()).toEqual([
			['read only, edited (unmerged vault edit)', 'read only, edited']
		]);

		expect(await m.mirror.mirrorAll()).toBe(m.index.listNotes().length);
		expect(m.held()).toEqual([]);
		await m.outsideEdit(`${VAULT}/by-hand.md`, '# By hand, again');
		expect(m.messages.at(-1)).toMatch(/^Picked up edits/);
		expect(m.held()).toEqual([]);
		expect(openNotes().map((n) => n.id)).toEqual([onPage]);
		closeNoteDocument(page);
	});

	it('a note the page opens while the mirror holds it stays open when the mirror lets go', async () => {
		const m = setUp();
		m.files.set('idea.md', '# Idea\nby hand');
		let page: NoteDocument | null = null;
		// The file is written back while the mirror has the new note open: the page opens it then.
		m.onWrite((id) => (page ??= openNoteDocument(id)));

		expect(await m.mirror.reconcileVault()).toEqual({ imported: 1, ingested: 0, emitted: 0 });
		expect(m.held()).toEqual([]);
		const note = page!;
		expect(hasNoteDocument(note.id)).toBe(true);
		expect(note.doc.isDestroyed).toBe(false);
		await note.whenSynced;
		expect(note.text.toString()).toBe('# Idea\nby hand');
		note.text.insert(note.text.length, ', then typed on the page');
		await closeNoteDocument(note);
		expect(hasNoteDocument(note.id)).toBe(false);
		expect(await readStoredText(note.id)).toBe('# Idea\nby hand, then typed on the page');
	});
});

describe('without a folder', () => {
	it('writes, trashes and reconciles nothing', async () => {
		const m = setUp({ folder: null });
		await m.mirror.mirrorNote(freshId(), 'Title', 'text');
		await m.mirror.trashMirroredNote(freshId());
		expect(await m.mirror.reconcileVault()).toEqual({ imported: 0, ingested: 0, emitted: 0 });
		expect(m.calls).toEqual([]);
	});

	it('choosing a folder stores it and starts the mirror; cancelling changes nothing', async () => {
		const m = setUp({ folder: null });
		m.answerDialog(null);
		expect(await m.mirror.chooseMirrorFolder()).toBeNull();
		expect(await m.mirror.mirrorFolder()).toBeNull();
		m.answerDialog('/home/me/other');
		expect(await m.mirror.chooseMirrorFolder()).toBe('/home/me/other');
		expect(m.settings.get('tavelo:mirror-folder')).toBe('/home/me/other');
		expect(m.calls).toEqual(['plugin:dialog|open', 'plugin:dialog|open', 'mirror_set_vault']);
		await m.mirror.stopMirroring();
		expect(m.settings.has('tavelo:mirror-folder')).toBe(false);
		expect(m.calls.at(-1)).toBe('mirror_stop');
	});
});

describe('a write never replaces what the page has not read', () => {
	it.each([
		{
			name: 'an outside save just before a keystroke’s write',
			outside: 'first line\nsecond line by vim\n',
			typed: 'first line typed\n',
			kept: ['second line by vim', ' typed']
		},
		{
			name: 'a script that read the file, worked and wrote back while the user typed',
			outside: 'a script’s heading\nfirst line\n',
			typed: 'first line, typed meanwhile\n',
			kept: ['a script’s heading\n', ', typed meanwhile']
		}
	])('$name: both sides’ text is in the note and the file', async ({ outside, typed, kept }) => {
		const m = setUp();
		const id = await m.noteWithFile('first line\n');
		const [path] = m.fileOf(id)!;
		await m.mirror.startMirroring();
		// Another program writes; its notice has not been taken in yet.
		m.files.set(path, formatMirrorFile(id, CREATED, '', outside));
		const note = openNoteDocument(id);
		await note.whenSynced;
		note.text.delete(0, note.text.length);
		note.text.insert(0, typed);
		await m.mirror.mirrorNote(id, 'Note', typed);
		const text = note.text.toString();
		closeNoteDocument(note);
		for (const piece of kept) expect(text).toContain(piece);
		expect(parseMirroredMarkdown(m.files.get(path)!).body).toBe(text);
	});

	it('after a restart, edits made while the app was closed are merged before the first write', async () => {
		const first = setUp();
		const id = await first.noteWithFile('# Plan\nmilk\n');
		const [path] = first.fileOf(id)!;
		first.files.set(path, formatMirrorFile(id, CREATED, '', '# Plan\nmilk\neggs from vim\n'));
		// The next run knows no bytes of the file yet; the note page writes as soon as it opens.
		const m = setUp({
			after: { files: first.files, settings: first.settings, index: first.index }
		});
		await m.mirror.mirrorNote(id, 'Plan', '# Plan\nmilk\n');
		expect(parseMirroredMarkdown(m.files.get(path)!).body).toBe('# Plan\nmilk\neggs from vim\n');
		expect(await m.noteText(id)).toBe('# Plan\nmilk\neggs from vim\n');
	});

	it('a file that cannot be read is named by the reconcile and never written over', async () => {
		const m = setUp();
		const id = await m.noteWithFile('note text');
		const [path] = m.fileOf(id)!;
		m.unreadable.add(path);
		const counts = await m.mirror.reconcileVault();
		expect(counts.skipped).toEqual([`${path} (it is not UTF-8 text)`]);
		expect(m.files.get(path)).toBe(formatMirrorFile(id, CREATED, '', 'note text'));
		expect(await m.noteText(id)).toBe('note text');
	});

	it('a note deleted right after a keystroke does not come back', async () => {
		const m = setUp();
		const id = await m.noteWithFile('text');
		const write = m.mirror.mirrorNote(id, 'Note', 'text typed');
		await m.mirror.trashMirroredNote(id);
		await write;
		expect(m.fileOf(id)).toBeUndefined();
	});

	it('a copy of a note’s file becomes a note of its own', async () => {
		const m = setUp();
		const id = await m.noteWithFile('# Plan\nthe plan\n');
		const [path] = m.fileOf(id)!;
		m.files.set('plan-backup.md', m.files.get(path)!);
		const scan = m.mirror.ingestMirrorFile(
			m.files.get('plan-backup.md')!,
			`${VAULT}/plan-backup.md`,
			{
				forceWriteBack: true
			},
			{ copy: true, token: tokenOf(m.files.get('plan-backup.md')!) }
		);
		const result = await scan;
		expect(result.id).not.toBe(id);
		expect(result.imported).toBe(true);
		expect(parseMirroredMarkdown(m.files.get('plan-backup.md')!).data.id).toBe(result.id);
		expect(parseMirroredMarkdown(m.files.get(path)!).data.id).toBe(id);
		expect(await m.noteText(result.id)).toBe('# Plan\nthe plan\n');
	});

	it('a new file still being written becomes one note with its whole text', async () => {
		const m = setUp();
		await m.mirror.startMirroring();
		// Truncated, closed and written again; or seen half written in a new folder.
		m.emit({ kind: 'changed', path: `${VAULT}/new/list.md`, content: '', token: tokenOf('') });
		m.emit({
			kind: 'changed',
			path: `${VAULT}/new/list.md`,
			content: '# Li',
			token: tokenOf('# Li')
		});
		await m.outsideEdit(`${VAULT}/new/list.md`, '# List\nall of it\n');
		expect(m.index.listNotes().map((n) => n.title)).toEqual(['List']);
		const [note] = m.index.listNotes();
		expect(await m.noteText(note.id)).toBe('# List\nall of it\n');
	});
});

describe('a note gone from the index', () => {
	it('never empties its file when a reconcile meets it again', async () => {
		const m = setUp();
		const id = await m.noteWithFile('# Shared\nthe collaborator’s text\n');
		const [path] = m.fileOf(id)!;
		// As "Leave note" leaves it when its file is not trashed: no record, no text.
		const note = openNoteDocument(id);
		await note.whenSynced;
		note.text.delete(0, note.text.length);
		closeNoteDocument(note);
		m.index.deleteNote(id);
		await m.mirror.reconcileVault();
		expect(parseMirroredMarkdown(m.files.get(path)!).body).toBe(
			'# Shared\nthe collaborator’s text\n'
		);
		expect(await m.noteText(id)).toBe('# Shared\nthe collaborator’s text\n');
	});
});

describe('a note whose stored text cannot be read', () => {
	it('ends the reconcile, which names its file and takes in the others', async () => {
		const m = setUp();
		const bad = await m.noteWithFile('# Bad\nold');
		const good = await m.noteWithFile('# Good\nold');
		const [badPath] = m.fileOf(bad)!;
		const [goodPath] = m.fileOf(good)!;
		m.files.set(badPath, formatMirrorFile(bad, CREATED, '', '# Bad\nedited outside'));
		m.files.set(goodPath, formatMirrorFile(good, CREATED, '', '# Good\nedited outside'));
		m.unreadableNotes.add(bad);
		const counts = await m.mirror.reconcileVault();
		expect(counts.skipped).toEqual([`${badPath} (its stored text cannot be read)`]);
		expect(counts.ingested).toBe(1);
		expect(await m.noteText(good)).toBe('# Good\nedited outside');
		// The file of the note that could not be read is left as it is.
		expect(parseMirroredMarkdown(m.files.get(badPath)!).body).toBe('# Bad\nedited outside');
	});
});

describe('a merge that waited while its file was taken in', () => {
	it('takes the file’s edit in once', async () => {
		const t = setUp();
		const lines = Array.from({ length: 60 }, (_, i) => `line ${i} of the note`);
		const text = lines.join('\n') + '\n';
		const id = await t.noteWithFile(text);
		const [path, written] = t.fileOf(id)!;
		// Another program edits the file, and the note is typed into before the page hears of it.
		const edited = lines.map((line, i) => (i === 20 ? `${line} FILEx` : line)).join('\n') + '\n';
		const file = written.replace(text, edited);
		t.files.set(path, file);
		const note = openNoteDocument(id);
		await note.whenSynced;
		note.text.insert(note.text.length, 'typed\n');
		// The write is refused over the new bytes; their merge reads the note's base and is held
		// there while the notice of the same edit is taken in and the note written again.
		const held = t.holdNextBaseRead(id);
		const writing = t.mirror.mirrorNote(id, 'Note', note.text.toString());
		await held.reached;
		await t.outsideEdit(`${VAULT}/${path}`, file);
		held.release();
		await writing;
		const merged = note.text.toString();
		expect(merged.split('FILEx').length - 1).toBe(1);
		expect(merged.split('typed').length - 1).toBe(1);
		expect(parseMirroredMarkdown(t.fileOf(id)![1]).body).toBe(merged);
		expect(await t.separateNotes()).toEqual([]);
		closeNoteDocument(note);
	});
});
