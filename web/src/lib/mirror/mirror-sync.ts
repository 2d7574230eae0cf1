// The page's half of the vault mirror: when a note is written to the vault and what its file
// says, what a file changed by another program means for the notes, and the reconcile that
// brings the vault and the notes fully in step. The shell does all file work.
import { textDigest, titleFromMarkdown, type NoteDocument, type NoteRecord } from '$lib/notes';
import type { RelayCredentials, SyncOnceResult } from '$lib/sync';
import { cachedSetting, type SettingsAccess } from './cached-setting';
import { MIRROR_ORIGIN } from './merge';
import { mergeIntoText, mergesOffThread, mergeTextNow } from './merge-off-thread';
import type { Agreed, MirrorBases } from './mirror-bases';
import { formatMirrorFile, mirrorFileStem, parseMirroredMarkdown } from './vault-file';

export const MIRROR_EVENT = 'tavelo-mirror';
export const FOLDER_KEY = 'tavelo:mirror-folder';
export const FRONTMATTER_KEY = 'tavelo:mirror-frontmatter';
export const REMOVED_KEY = 'tavelo:mirror-removed';
/** Files without an id that were taken in as notes: vault-relative path to note and body. */
export const IMPORTED_KEY = 'tavelo:mirror-imported';
export const FOLDER_DIALOG_TITLE = 'Choose a folder to mirror notes into';
const RELAY_LIMIT_MS = 5_000;
/** Documents of the files next in a reconcile that load while one is taken in. */
export const PRELOAD_AHEAD = 16;
/** How long the mirror waits, past `indexReady`, for the stored index to reach the page's. */
export const INDEX_LOAD_WAIT_MS = 60_000;
/** Stored note texts read at once when a reconcile looks for notes in step with their files. */
const READS_AT_ONCE = 64;
/** Notes a reconcile writes to their files at once. */
const WRITES_AT_ONCE = 8;
/** How long a new file must stay as it is before it is taken in as a note. */
export const QUIET_MS = 400;
/** New notes' records that a reconcile puts into the index in one change, at most... */
export const RECORDS_AT_ONCE = 200;
/** ...and how long it holds the first of them back. */
const RECORDS_HELD_MS = 500;

export interface MirrorFile {
	path: string;
	/**
	 * Null for a file the shell could not read as a note's text; `skipped` says why. Left out
	 * for an `unchanged` file.
	 */
	content?: string | null;
	/** The shell's token for the bytes read, handed back to write over exactly them. */
	token?: string | null;
	skipped?: string;
	/** Carries the id of a note that has another file: a copy, not that note's edit. */
	duplicate?: boolean;
	/**
	 * The note whose file this is, when its frontmatter was taken out; for an `unchanged` file,
	 * the id its frontmatter carries.
	 */
	id?: string;
	/** Still holds the bytes of the token the scan was given for its path: no text comes. */
	unchanged?: boolean;
}

export interface MirrorEvent {
	kind: 'changed' | 'removed';
	path: string;
	content: string | null;
	token?: string | null;
}

/** What `mirror_write_note` did: written, or refused because the file holds what was not read. */
export interface WriteAnswer {
	path: string;
	written: boolean;
	token: string | null;
	content?: string | null;
	skipped?: string;
}

export interface ReconcileCounts {
	imported: number;
	ingested: number;
	emitted: number;
	/** Files left as they are, each with why: unreadable, or their note could not be read. */
	skipped?: string[];
}

export interface IngestResult {
	id: string;
	imported: boolean;
	changed: boolean;
}

export type SeparateLabel = 'vault copy' | 'unmerged vault edit';

/** The note ids this client makes; any other id in a file is not a note's. */
const NOTE_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const isNoteId = (id: string | undefined): id is string =>
	typeof id === 'string' && NOTE_ID.test(id);

/** A file of a scan, read once. */
interface ScannedFile {
	index: number;
	path: string;
	content: string;
	token: string | null;
	id: string | null;
	/** Its id is not the note's to take (a copy of another note's file). */
	copy: boolean;
	file: { body: string; frontmatter: string; complete: boolean };
}

function scannedFile(
	{ path, content, token, duplicate, id: noteId }: MirrorFile & { content: string },
	index: number
): ScannedFile {
	const { body, frontmatter, data } = parseMirroredMarkdown(content);
	const own = isNoteId(data.id) && !duplicate ? data.id : null;
	const id = own ?? (isNoteId(noteId) ? noteId : null);
	const complete = own !== null && Boolean(data.created);
	return {
		index,
		path,
		content,
		token: token ?? null,
		id,
		copy: Boolean(duplicate),
		file: { body, frontmatter, complete }
	};
}

export interface MirrorSyncDeps {
	supported: boolean;
	invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
	listen: (event: string, handler: (delivery: { payload: unknown }) => void) => Promise<unknown>;
	settings: SettingsAccess;
	bases: MirrorBases;
	indexReady: () => Promise<void>;
	/** The ids of the note records the stored index holds; null when that cannot be told. */
	storedNoteIds: () => Promise<string[] | null>;
	onIndexChange: (callback: () => void) => () => void;
	listNotes: () => NoteRecord[];
	getNote: (id: string) => NoteRecord | undefined;
	putNote: (record: NoteRecord) => void;
	/** Puts the records into the index in one change. */
	putNotes: (records: NoteRecord[]) => void;
	updateNote: (id: string, patch: Partial<NoteRecord>) => void;
	/** One hold of the note's document, given back with `closeNoteDocument`. */
	openNoteDocument: (id: string) => NoteDocument;
	closeNoteDocument: (note: NoteDocument) => unknown;
	hasNoteDocument: (id: string) => boolean;
	/** The note's text as stored, without opening it; null when that cannot be told. */
	readStoredText: (id: string) => Promise<string | null>;
	/** The digests (`textDigest`) of the notes' stored texts known without reading them. */
	storedStamps?: () => Promise<ReadonlyMap<string, string>>;
	getRelayCredentials: () => Promise<RelayCredentials | null>;
	syncOnce: (
		note: NoteDocument,
		credentials: RelayCredentials,
		limitMs?: number
	) => Promise<SyncOnceResult>;
	/** One-shot relay syncs in flight at once when documents are filled before a reconcile. */
	relayConcurrency: number;
	newId: () => string;
	now: () => Date;
}

interface ImportedFile {
	id: string;
	body: string;
}

const isRecordOf =
	<T>(check: (value: unknown) => value is T) =>
	(value: unknown): value is Record<string, T> =>
		typeof value === 'object' &&
		value !== null &&
		!Array.isArray(value) &&
		Object.values(value).every(check);
const isText = (value: unknown): value is string => typeof value === 'string';
const isTextList = (value: unknown): value is string[] =>
	Array.isArray(value) && value.every(isText);
const isImported = (value: unknown): value is ImportedFile =>
	typeof value === 'object' &&
	value !== null &&
	isText((value as ImportedFile).id) &&
	isText((value as ImportedFile).body);
const isFolder = (value: unknown): value is string | null =>
	value === null || (isText(value) && value !== '');

function separateMessage(label: SeparateLabel, title: string): string {
	return label === 'vault copy'
		? `The file for “${title}” and the synced note both changed, so the file’s version was kept as a separate note.`
		: `Some edits to “${title}” from the folder couldn’t be merged, so they were kept as a separate note.`;
}

/**
 * Waits for the document's local load; false when it was closed first (it never loads then).
 * A note whose stored text cannot be read fails with that, so the work on it ends instead of
 * waiting for ever.
 */
function loaded(note: NoteDocument): Promise<boolean> {
	if (note.doc.isDestroyed) return Promise.resolve(false);
	return new Promise((resolve, reject) => {
		const gone = (): void => resolve(false);
		note.doc.on('destroy', gone);
		note.whenSynced.then(
			() => {
				note.doc.off('destroy', gone);
				resolve(!note.doc.isDestroyed);
			},
			(error: unknown) => {
				note.doc.off('destroy', gone);
				reject(error instanceof Error ? error : new Error(String(error)));
			}
		);
	});
}

async function inBatches<T>(items: T[], size: number, work: (item: T) => Promise<void>) {
	let next = 0;
	const worker = async (): Promise<void> => {
		while (next < items.length) await work(items[next++]);
	};
	await Promise.all(Array.from({ length: Math.min(size, items.length) }, worker));
}

export function createMirrorSync(deps: MirrorSyncDeps) {
	const folderSetting = cachedSetting<string | null>(
		deps.settings,
		FOLDER_KEY,
		() => null,
		isFolder
	);
	const frontmatters = cachedSetting<Record<string, string>>(
		deps.settings,
		FRONTMATTER_KEY,
		() => ({}),
		isRecordOf(isText)
	);
	const removed = cachedSetting<string[]>(deps.settings, REMOVED_KEY, () => [], isTextList);
	const imported = cachedSetting<Record<string, ImportedFile>>(
		deps.settings,
		IMPORTED_KEY,
		() => ({}),
		isRecordOf(isImported)
	);
	const listeners = new Set<(message: string) => void>();
	// The folder last sent to the shell in this run, and that sending.
	let sentFolder: string | null = null;
	let sending: Promise<void> | null = null;
	let subscription: Promise<unknown> | null = null;
	// One ingest of a note at a time, so every merge starts from the note's text as it is.
	const lanes = new Map<string, Promise<unknown>>();
	// When each note's base last changed, by a count of changes: a reconcile tells by it that a
	// note was written or taken in after its scan, which then holds an older text of the file.
	const touched = new Map<string, number>();
	let baseChanges = 0;
	// The file bytes (by their token) each note's latest bases were taken from, with the count of
	// changes each became the base at: a merge that waited meanwhile tells by it that the bytes it
	// holds are in the note already.
	const takenIn = new Map<string, { change: number; token: string }[]>();
	const TAKEN_IN_KEPT = 16;
	/**
	 * `agreed`: the note's text and its file's body are this body now. `token`: of the file's
	 * bytes this body was read from.
	 */
	function setBase(id: string, body: string, agreed?: Agreed, token?: string | null): void {
		touched.set(id, ++baseChanges);
		const from = agreed?.token ?? token;
		if (from) {
			const log = takenIn.get(id) ?? [];
			log.push({ change: baseChanges, token: from });
			if (log.length > TAKEN_IN_KEPT) log.shift();
			takenIn.set(id, log);
		}
		// Held by the bases at once; the database write follows on its own, as it costs a
		// flush to disk per note.
		void deps.bases.write(id, body, agreed);
	}

	// The records of new notes that a reconcile takes in are held a moment and put into the index
	// together: every change of the index has the tree and the search read its lists again,
	// which over thousands of new files costs more than taking them in. Their documents are
	// stored as usual; a page closed before the records are put leaves notes that the next
	// reconcile finds in step with their files and gives their records then.
	const heldRecords = new Map<string, NoteRecord>();
	let holdingRecords = 0;
	let heldTimer: ReturnType<typeof setTimeout> | null = null;
	const getNote = (id: string): NoteRecord | undefined => heldRecords.get(id) ?? deps.getNote(id);
	function putNote(record: NoteRecord): void {
		if (holdingRecords === 0) return deps.putNote(record);
		heldRecords.set(record.id, record);
		if (heldRecords.size >= RECORDS_AT_ONCE) putHeldRecords();
		else heldTimer ??= setTimeout(putHeldRecords, RECORDS_HELD_MS);
	}
	// So are the changes of the records of notes whose edits it picks up, put over the records
	// as they are then.
	const heldPatches = new Map<string, Partial<NoteRecord>>();
	function updateNote(id: string, patch: Partial<NoteRecord>): void {
		const held = heldRecords.get(id);
		if (held) {
			heldRecords.set(id, { ...held, ...patch, updatedAt: deps.now().toISOString() });
			return;
		}
		if (holdingRecords === 0) return deps.updateNote(id, patch);
		heldPatches.set(id, { ...heldPatches.get(id), ...patch, updatedAt: deps.now().toISOString() });
		if (heldPatches.size >= RECORDS_AT_ONCE) putHeldRecords();
		else heldTimer ??= setTimeout(putHeldRecords, RECORDS_HELD_MS);
	}
	function putHeldRecords(): void {
		if (heldTimer !== null) clearTimeout(heldTimer);
		heldTimer = null;
		if (heldRecords.size === 0 && heldPatches.size === 0) return;
		const records = [...heldRecords.values()];
		heldRecords.clear();
		for (const [id, patch] of heldPatches) {
			// A record gone meanwhile (the note deleted) stays gone.
			const record = deps.getNote(id);
			if (record) records.push({ ...record, ...patch, id });
		}
		heldPatches.clear();
		deps.putNotes(records);
	}

	const status = (message: string): void => {
		for (const listener of [...listeners]) listener(message);
	};

	const mirrorFolder = (): Promise<string | null> => folderSetting.get();

	// `indexReady` also resolves when the stored index is slow to load, so that screens show
	// what there is. Taking files in needs every record that is stored, though: a note missing
	// from the index would be taken for a new one, its record written over, and a note shared
	// for reading would be merged into as if it could be edited.
	let indexLoad: Promise<void> | null = null;
	function indexLoaded(): Promise<void> {
		indexLoad ??= (async () => {
			await deps.indexReady();
			const until = Date.now() + INDEX_LOAD_WAIT_MS;
			for (;;) {
				const stored = await deps.storedNoteIds();
				if (stored === null || stored.every((id) => deps.getNote(id) !== undefined)) return;
				// A failure as the shell gives them, a plain text: the controls show their general line.
				if (Date.now() >= until) throw 'The stored note index has not loaded';
				await new Promise<void>((resolve) => {
					const done = (): void => {
						clearTimeout(timer);
						stop();
						resolve();
					};
					const timer = setTimeout(done, 1000);
					const stop = deps.onIndexChange(done);
				});
			}
		})();
		indexLoad.catch(() => (indexLoad = null));
		return indexLoad;
	}

	async function mirroringEnabled(): Promise<boolean> {
		return deps.supported && (await mirrorFolder()) !== null;
	}

	// Every note document the mirror opens is held by one piece of work (one file taken in, one
	// note written, one relay fill) and given back when that is done: a reconcile of thousands
	// of files would otherwise keep thousands of documents and database connections open for
	// the rest of the page's life, and an open note is never found in step with its file without
	// being taken in again. A note open elsewhere (the note page) stays open for its other holder.

	/** The note's document once loaded, held in `held`; opened again when it was cleared meanwhile. */
	async function loadedDocument(id: string, held: NoteDocument[]): Promise<NoteDocument> {
		for (;;) {
			const note = deps.openNoteDocument(id);
			held.push(note);
			if (await loaded(note)) return note;
		}
	}

	function release(held: NoteDocument[]): void {
		for (const note of held.splice(0)) void deps.closeNoteDocument(note);
	}

	async function holding<T>(work: (held: NoteDocument[]) => Promise<T>): Promise<T> {
		const held: NoteDocument[] = [];
		try {
			return await work(held);
		} finally {
			release(held);
		}
	}

	function vaultRelative(path: string): string {
		const prefix = sentFolder === null ? null : sentFolder.replace(/\/+$/, '') + '/';
		return prefix !== null && path.startsWith(prefix) ? path.slice(prefix.length) : path;
	}

	function subscribe(): Promise<unknown> {
		subscription ??= deps
			.listen(MIRROR_EVENT, ({ payload }) => {
				handleEvent(payload as MirrorEvent).catch((error: unknown) => {
					console.error('A change in the mirror folder could not be taken in', error);
				});
			})
			.catch((error: unknown) => {
				subscription = null;
				throw error;
			});
		return subscription;
	}

	async function startMirroring(folder?: string | null): Promise<boolean> {
		const target = folder ?? (await mirrorFolder());
		if (!deps.supported || !target) return false;
		if (sentFolder !== target || sending === null) {
			sentFolder = target;
			const sent = deps.invoke<null>('mirror_set_vault', { vault: target }).then(() => {});
			sending = sent;
			sent.catch(() => {
				if (sending === sent) {
					sentFolder = null;
					sending = null;
				}
			});
		}
		await sending;
		await subscribe();
		return true;
	}

	async function stopMirroring(): Promise<void> {
		await folderSetting.remove();
		await removed.remove();
		sentFolder = null;
		sending = null;
		if (deps.supported) await deps.invoke('mirror_stop');
	}

	async function chooseMirrorFolder(): Promise<string | null> {
		if (!deps.supported) return null;
		const chosen = await deps.invoke<unknown>('plugin:dialog|open', {
			options: { title: FOLDER_DIALOG_TITLE, directory: true, multiple: false }
		});
		if (typeof chosen !== 'string' || chosen === '') return null;
		await folderSetting.set(chosen);
		await frontmatters.remove();
		await removed.remove();
		// Their paths are of the folder left behind.
		await imported.remove();
		await startMirroring(chosen);
		return chosen;
	}

	// For each note, the shell's token of its file's bytes as this page last wrote or read and
	// merged them: a write replaces the file only while it still holds those bytes.
	const fileTokens = new Map<string, string>();
	// Notes made from a file without an id of their own, and that file: its first write gives
	// that very file the note's frontmatter, instead of making another one.
	const adoptions = new Map<string, string>();

	// The note's write under way, and the latest text asked for while it runs. The shell
	// writes on its main thread, flushing to disk each time: a note being typed into fast gets
	// the text of its last keystroke written next, not every keystroke's in turn.
	const writes = new Map<string, { next: [string, string] | null; done: Promise<void> }>();

	function mirrorNote(id: string, title: string, text: string): Promise<void> {
		const running = writes.get(id);
		if (running) {
			running.next = [title, text];
			return running.done;
		}
		const entry: { next: [string, string] | null; done: Promise<void> } = {
			next: [title, text],
			done: Promise.resolve()
		};
		entry.done = (async () => {
			try {
				while (entry.next) {
					const [nextTitle, nextText] = entry.next;
					entry.next = null;
					await writeNote(id, nextTitle, nextText);
				}
			} finally {
				writes.delete(id);
			}
		})();
		writes.set(id, entry);
		return entry.done;
	}

	async function writeNote(id: string, title: string, text: string): Promise<void> {
		if (!(await mirroringEnabled())) return;
		await startMirroring();
		let current = text;
		// Each refusal brings another program's newer bytes, merged before trying again.
		for (let attempt = 0; attempt < 8; attempt++) {
			const createdAt = getNote(id)?.createdAt ?? deps.now().toISOString();
			const saved = (await frontmatters.get())[id] ?? '';
			const answer = await deps.invoke<WriteAnswer | string>('mirror_write_note', {
				id,
				preferredName: `${mirrorFileStem(attempt === 0 ? title : titleFromMarkdown(current))}.md`,
				content: formatMirrorFile(id, createdAt, saved, current),
				replaces: fileTokens.get(id) ?? null,
				adopt: adoptions.get(id) ?? null
			});
			const result: WriteAnswer =
				typeof answer === 'string' ? { path: answer, written: true, token: null } : answer;
			if (result.written) {
				if (result.token) fileTokens.set(id, result.token);
				adoptions.delete(id);
				const agreed = result.token
					? { path: result.path, token: result.token, note: textDigest(current) }
					: undefined;
				setBase(id, current, agreed);
				return;
			}
			if (!isText(result.content) || !result.token) {
				status(unreadableMessage(result.path, result.skipped));
				return;
			}
			current = await mergeRefused(id, result.path, result.content, result.token);
		}
		throw new Error(`The file of “${title || 'Untitled'}” keeps changing; it was left as it is`);
	}

	/** A refused write's file, merged into the note as any file read is; the note's text after. */
	async function mergeRefused(id: string, path: string, content: string, token: string) {
		if (fileTokens.get(id) === token) return currentText(id);
		const { body, frontmatter } = parseMirroredMarkdown(content);
		await noteFileRead(id, frontmatter, path, vaultRelative(path));
		return holding(async (held) => {
			const baseSeen = touched.get(id);
			const base = await deps.bases.read(id);
			const note = await loadedDocument(id, held);
			await mergeInto(id, note, base, baseSeen, body, titleFromMarkdown(body), token);
			return note.text.toString();
		});
	}

	function currentText(id: string): Promise<string> {
		return holding(async (held) => (await loadedDocument(id, held)).text.toString());
	}

	// Each note's large merge under way, until its file's body is the note's base.
	const merging = new Map<string, Promise<unknown>>();
	async function mergeLarge(
		id: string,
		note: NoteDocument,
		base: string | null,
		body: string,
		token: string | null
	) {
		const running = mergeIntoText(note.text, base, body).then((merged) => {
			setBase(id, body, undefined, token);
			return merged;
		});
		const settled = running.catch(() => {});
		merging.set(id, settled);
		try {
			return await running;
		} finally {
			if (merging.get(id) === settled) merging.delete(id);
		}
	}

	/**
	 * Merges a file's body into the open note against `base`, applied as the smallest edits of the
	 * note's text as it is now; what cannot be placed is kept as a separate note. From then on the
	 * file's body is what both sides last agreed on. True when the note's text changed.
	 */
	async function mergeInto(
		id: string,
		note: NoteDocument,
		base: string | null,
		baseSeen: number | undefined,
		body: string,
		bodyTitle: string,
		token: string | null
	): Promise<boolean> {
		// `base` is the note's base as the caller read it, at `baseSeen` changes of it. A large merge
		// of this note still under way (a refused write's, say), or a merge or write that ended
		// since, makes another text the base. When the bytes at hand were taken in meanwhile, they
		// are in the note already: merged again against an older base, the file's edits would be
		// there twice. Otherwise the merge is made against the base as it is now (the file was
		// edited from what was last written). Nothing waits between the last look and the merge.
		let waited = false;
		for (;;) {
			const running = merging.get(id);
			if (running) {
				await running;
				waited = true;
				continue;
			}
			const now = touched.get(id);
			if (now === baseSeen && !waited) break;
			// Agreed on before anything since, or taken in since: in the note already.
			if (base !== null && body === base) return false;
			if (token !== null && wasTakenIn(id, token, baseSeen)) return false;
			// Without the bytes' token there is no telling: as before, only a merge waited for moves
			// the base on.
			if (token === null && !waited) break;
			waited = false;
			baseSeen = now;
			base = await deps.bases.read(id);
		}
		const local = note.text.toString();
		let changed = false;
		const separate: [SeparateLabel, string][] = [];
		if (body !== local && !(base !== null && body === base)) {
			if (getNote(id)?.role === 'viewer') {
				separate.push(['unmerged vault edit', body]);
			} else {
				// A small merge is made and applied at once, with nothing run in between.
				const merged = mergesOffThread(base, local, body)
					? await mergeLarge(id, note, base, body, token)
					: mergeTextNow(note.text, base, body);
				changed = merged.changed;
				for (const unapplied of merged.unapplied) separate.push(['unmerged vault edit', unapplied]);
			}
		}
		setBase(id, body, undefined, token);
		if (token) fileTokens.set(id, token);
		for (const [label, text] of separate) await keepAsSeparateNote(bodyTitle, label, text);
		return changed;
	}

	/** Whether the bytes of `token` became the note's base after its `since`-th change. */
	function wasTakenIn(id: string, token: string, since: number | undefined): boolean {
		return (takenIn.get(id) ?? []).some(
			(entry) => entry.token === token && entry.change > (since ?? 0)
		);
	}

	function unreadableMessage(path: string, why: string | undefined): string {
		const name = vaultRelative(path);
		return `“${name}” in the folder couldn’t be read${why ? ` (${why})` : ''}, so Tavelo left it as it is.`;
	}

	async function trashMirroredNote(id: string): Promise<void> {
		if (!(await mirroringEnabled())) return;
		// A write still queued for the note would bring its file back after the trash.
		await writes.get(id)?.done.catch(() => {});
		await startMirroring();
		await deps.invoke<boolean>('mirror_trash_note', { id });
		touched.set(id, ++baseChanges);
		takenIn.delete(id);
		fileTokens.delete(id);
		await deps.bases.remove(id);
	}

	async function keepAsSeparateNote(title: string, label: SeparateLabel, text: string) {
		const shown = title === '' ? 'Untitled' : title;
		const id = deps.newId();
		const at = deps.now().toISOString();
		deps.putNote({ id, title: `${shown} (${label})`, createdAt: at, updatedAt: at });
		await holding(async (held) => {
			const note = await loadedDocument(id, held);
			note.doc.transact(() => note.text.insert(0, text), MIRROR_ORIGIN);
		});
		status(separateMessage(label, shown));
	}

	interface IngestOptions {
		forceWriteBack: boolean;
		relayFilled?: Set<string>;
		relay?: RelayCredentials | null;
	}

	async function ingest(
		text: string,
		path: string,
		options: IngestOptions,
		file: { token?: string | null; copy?: boolean; id?: string | null } = {}
	): Promise<IngestResult> {
		const relative = vaultRelative(path);
		// Notices of one path are taken in one after another: two notices of a new file give one note.
		return inLane(`path:${relative}`, () => ingestPath(text, path, relative, options, file));
	}

	async function ingestPath(
		text: string,
		path: string,
		relative: string,
		options: IngestOptions,
		{
			token = null,
			copy = false,
			id: indexed = null
		}: { token?: string | null; copy?: boolean; id?: string | null }
	): Promise<IngestResult> {
		const { body, frontmatter, data } = parseMirroredMarkdown(text);
		const fileId =
			!copy && isNoteId(data.id) ? data.id : isNoteId(indexed ?? undefined) ? indexed : null;
		// A file without an id of its own is remembered by its path from before its note is made,
		// so a note cut short by a crash is made again under the same id, never twice: the same
		// body again is nothing new, an edited one is an edit of that note since the body last read.
		let id = fileId;
		let fileBase: string | undefined;
		if (fileId === null) {
			const known = (await imported.get())[relative];
			if (known && getNote(known.id)) {
				if (known.body === body && fileTokens.has(known.id))
					return { id: known.id, imported: false, changed: false };
				id = known.id;
				fileBase = known.body;
			} else if (known) {
				id = known.id;
			} else {
				id = deps.newId();
				await imported.update((files) => {
					files[relative] = { id: id as string, body: '' };
					return true;
				});
			}
			adoptions.set(id, relative);
		}
		const noteId = id as string;
		return inLane(noteId, () =>
			ingestInto(
				noteId,
				{ body, frontmatter, data, path, relative, fileId, fileBase, token },
				options
			)
		);
	}

	function inLane<T>(id: string, work: () => Promise<T>): Promise<T> {
		const run = (lanes.get(id) ?? Promise.resolve()).then(work, work);
		const settled = run.catch(() => {});
		lanes.set(id, settled);
		void settled.then(() => {
			if (lanes.get(id) === settled) lanes.delete(id);
		});
		return run;
	}

	interface ReadFile {
		body: string;
		frontmatter: string;
		data: Record<string, string>;
		path: string;
		relative: string;
		fileId: string | null;
		fileBase: string | undefined;
		token: string | null;
	}

	/** What every file read leaves behind: its frontmatter kept, its path no longer removed. */
	async function noteFileRead(id: string, frontmatter: string, path: string, relative: string) {
		await frontmatters.update((saved) => {
			if (saved[id] === frontmatter) return false;
			saved[id] = frontmatter;
			return true;
		});
		await fileThere(path, relative);
	}

	/** A file found where it is: its path is no longer one removed. */
	async function fileThere(path: string, relative: string) {
		const absolute = sentFolder === null ? null : `${sentFolder.replace(/\/+$/, '')}/${relative}`;
		await removed.update((paths) => {
			const kept = paths.filter((p) => p !== path && p !== absolute);
			if (kept.length === paths.length) return false;
			paths.splice(0, paths.length, ...kept);
			return true;
		});
	}

	function ingestInto(id: string, file: ReadFile, options: IngestOptions): Promise<IngestResult> {
		return holding((held) => ingestHeld(id, file, options, held));
	}

	async function ingestHeld(
		id: string,
		file: ReadFile,
		options: IngestOptions,
		held: NoteDocument[]
	): Promise<IngestResult> {
		const { body, data } = file;
		const createdAt = data.created ? data.created : deps.now().toISOString();
		const hadRecord = getNote(id) !== undefined;
		const bodyTitle = titleFromMarkdown(body);

		await noteFileRead(id, file.frontmatter, file.path, file.relative);

		let note = await loadedDocument(id, held);
		let relayFilled = options.relayFilled?.has(id) ?? false;
		if (note.text.length === 0 && options.relay && file.fileId !== null) {
			await deps.syncOnce(note, options.relay, RELAY_LIMIT_MS);
			note = await loadedDocument(id, held);
			relayFilled = note.text.length > 0;
		}
		// A note without a record and without text (left or deleted here) agrees on nothing with
		// its file any more: the file's text is taken whole, never emptied to match.
		const fresh = !hadRecord && note.text.length === 0;
		const baseSeen = touched.get(id);
		const base = fresh ? null : (file.fileBase ?? (await deps.bases.read(id)));
		note = await loadedDocument(id, held);

		// From here to the change, nothing waits but a large merge, whose edits are applied to the
		// text as it is then.
		let changed = false;
		if (relayFilled && base === null && body !== note.text.toString()) {
			// Both sides hold a text and nothing says what they last agreed on.
			setBase(id, body, undefined, file.token);
			if (file.token) fileTokens.set(id, file.token);
			await keepAsSeparateNote(bodyTitle, 'vault copy', body);
		} else {
			changed = await mergeInto(id, note, base, baseSeen, body, bodyTitle, file.token);
		}

		// A new record gets the title of the note's text at once: one change of the index per
		// note taken in, which every view of the index follows.
		const title = titleFromMarkdown(note.text.toString());
		if (!hadRecord) {
			putNote({ id, title, createdAt, updatedAt: deps.now().toISOString() });
		} else if (changed) {
			updateNote(id, { title });
		}

		const current = note.text.toString();
		const incomplete = file.fileId === null || !data.created;
		if ((options.forceWriteBack && incomplete) || current !== body) {
			await mirrorNote(id, current.trim() === '' ? bodyTitle : titleFromMarkdown(current), current);
		} else if (file.token) {
			// The note's text is the file's body, its base now: the next start knows the two are in
			// step from the file's token, without reading the file.
			void deps.bases.agree(id, {
				path: file.relative,
				token: file.token,
				note: textDigest(current)
			});
		}
		if (file.fileId === null) {
			await imported.update((files) => {
				files[file.relative] = { id, body };
				return true;
			});
		}
		return { id, imported: !hadRecord, changed };
	}

	// The latest notice of each new file (one without a note's id) not yet taken in: such a file
	// is taken in once it has been quiet a moment, so a file still being written, or emptied and
	// written again, becomes one note with its whole text.
	const quieting = new Map<
		string,
		{ timer: ReturnType<typeof setTimeout>; superseded: () => void }
	>();

	async function handleEvent(event: MirrorEvent): Promise<void> {
		if (typeof event !== 'object' || event === null || !isText(event.path)) return;
		if (event.kind === 'removed') {
			const waiting = quieting.get(event.path);
			if (waiting) {
				clearTimeout(waiting.timer);
				quieting.delete(event.path);
				waiting.superseded();
			}
			await removed.update((paths) => {
				if (paths.includes(event.path)) return false;
				paths.push(event.path);
				return true;
			});
			status('A file was removed from the folder outside Tavelo. The note is still here.');
			return;
		}
		if (!isText(event.content)) return;
		const content = event.content;
		if (!isNoteId(parseMirroredMarkdown(content).data.id)) {
			const waiting = quieting.get(event.path);
			if (waiting) {
				clearTimeout(waiting.timer);
				waiting.superseded();
			}
			return new Promise<void>((resolve, reject) => {
				const timer = setTimeout(() => {
					quieting.delete(event.path);
					takeIn({ ...event, content }).then(resolve, reject);
				}, QUIET_MS);
				quieting.set(event.path, { timer, superseded: resolve });
			});
		}
		await takeIn({ ...event, content });
	}

	async function takeIn(event: MirrorEvent & { content: string }): Promise<void> {
		await indexLoaded();
		const relay = await deps.getRelayCredentials().catch(() => null);
		const result = await ingest(
			event.content,
			event.path,
			{ forceWriteBack: true, relay },
			{ token: event.token ?? null }
		);
		const title = getNote(result.id)?.title || 'Untitled';
		if (result.imported) status(`Added “${title}” from a new file in the folder.`);
		else if (result.changed) status(`Picked up edits to “${title}” from the folder.`);
	}

	/** `ids`: the distinct ids of the scanned files; a note stored with text needs no filling. */
	async function fillFromRelay(
		ids: string[],
		relay: RelayCredentials | null,
		stored: Map<string, string | null>
	): Promise<Set<string>> {
		const filled = new Set<string>();
		if (!relay) return filled;
		const empty = ids.filter((id) => !stored.get(id));
		await inBatches(empty, deps.relayConcurrency, (id) =>
			holding(async (held) => {
				const note = await loadedDocument(id, held);
				if (note.text.length > 0) return;
				await deps.syncOnce(note, relay, RELAY_LIMIT_MS);
				if ((await loadedDocument(id, held)).text.length > 0) filled.add(id);
			})
		);
		return filled;
	}

	async function writeFromText(id: string): Promise<void> {
		// A closed note is written from its stored text, without opening its database, unless it
		// was opened or written meanwhile.
		if (!deps.hasNoteDocument(id)) {
			const before = touched.get(id);
			const stored = await deps.readStoredText(id);
			if (stored !== null && !deps.hasNoteDocument(id) && touched.get(id) === before) {
				await mirrorNote(id, titleFromMarkdown(stored), stored);
				return;
			}
		}
		const text = await holding(async (held) => (await loadedDocument(id, held)).text.toString());
		await mirrorNote(id, titleFromMarkdown(text), text);
	}

	/**
	 * The stored texts of the notes that may need no work: those whose file is whole and still
	 * holds the body last synced, and, to fill from the relay, every note when signed in.
	 */
	async function storedTexts(
		files: ScannedFile[],
		relay: RelayCredentials | null
	): Promise<Map<string, string | null>> {
		const ids = new Set<string>();
		for (const { id, file } of files) {
			if (id === null || deps.hasNoteDocument(id)) continue;
			if (relay || (file.complete && (await deps.bases.read(id)) === file.body)) ids.add(id);
		}
		// In the order of the note list, the one the search reads them in as it builds at a start:
		// a note both want is read from its database once.
		const order = new Map(deps.listNotes().map((note, n) => [note.id, n]));
		const rank = (id: string): number => order.get(id) ?? order.size;
		const stored = new Map<string, string | null>();
		await inBatches(
			[...ids].sort((a, b) => rank(a) - rank(b)),
			READS_AT_ONCE,
			async (id) => {
				stored.set(id, await deps.readStoredText(id));
			}
		);
		return stored;
	}

	/**
	 * A file and its note in step: the note's text, stored and not open, is the file's body,
	 * which is also the body last synced. Taking the file in would change nothing, so the
	 * note is left unopened.
	 */
	async function inStep({ id, file }: ScannedFile, stored: Map<string, string | null>) {
		if (id === null || !file.complete || getNote(id) === undefined) return false;
		if (deps.hasNoteDocument(id) || lanes.has(id)) return false;
		const text = stored.get(id);
		return text === file.body && (await deps.bases.read(id)) === file.body;
	}

	/**
	 * The files that were in step with their notes when last written or read, by path with the
	 * token of their bytes then, for the notes closed, with a record and some text (an empty note
	 * may still be filled from the relay), and whose file's frontmatter is kept (a write puts it
	 * back). `behind`: the notes among them whose stored text changed since; a file still of
	 * those bytes is their base, so the note's text is what both become.
	 */
	async function inStepAtLastRun(): Promise<{ known: Map<string, string>; behind: Set<string> }> {
		const known = new Map<string, string>();
		const behind = new Set<string>();
		if (!deps.storedStamps) return { known, behind };
		const [agreements, stamps, saved] = await Promise.all([
			deps.bases.agreements(),
			deps.storedStamps(),
			frontmatters.get()
		]);
		const empty = textDigest('');
		for (const [id, { path, token, note }] of agreements) {
			const stamp = stamps.get(id);
			if (stamp === undefined || stamp === empty || note === empty) continue;
			if (saved[id] === undefined || deps.hasNoteDocument(id) || getNote(id) === undefined)
				continue;
			known.set(path, token);
			if (stamp !== note) behind.add(id);
		}
		return { known, behind };
	}

	// A reconcile asked for while one of the same folder runs is that one: what changes after its
	// scan comes in as events. One of another folder waits for it and then runs.
	let reconciling: { folder: string | null; done: Promise<ReconcileCounts> } | null = null;
	let reconciledOnce = false;
	async function reconcileVault(): Promise<ReconcileCounts> {
		const folder = await mirrorFolder();
		if (reconciling && reconciling.folder === folder) return reconciling.done;
		const before = reconciling?.done.catch(() => {});
		const entry = { folder, done: before ? before.then(reconcile) : reconcile() };
		reconciling = entry;
		void entry.done
			.finally(() => {
				if (reconciling === entry) reconciling = null;
			})
			.catch(() => {});
		return entry.done;
	}

	async function reconcile(): Promise<ReconcileCounts> {
		const counts: ReconcileCounts = { imported: 0, ingested: 0, emitted: 0 };
		const skipped: string[] = [];
		if (!(await startMirroring())) return counts;
		await indexLoaded();
		const scannedAt = baseChanges;
		// Asked for while the shell scans: the session, and the bases' database opened.
		const relayAsked = deps.getRelayCredentials().catch(() => null);
		void deps.bases.preload([]);
		const { known, behind } = await inStepAtLastRun();
		const listed = await deps.invoke<MirrorFile[]>('mirror_scan', { known: [...known] });
		// A file that is not text (or too large, or a link) is named and never written over.
		for (const file of listed) {
			if (!file.unchanged && !isText(file.content))
				skipped.push(`${file.path} (${file.skipped ?? 'unreadable'})`);
		}
		const collected = new Set<string>();
		// Notes changed since their file's bytes, which are unchanged: written from their text.
		const toWrite = new Set<string>();
		// Still the bytes of the last run's agreement, and the note still its text: in step, with
		// neither read. (A note written or taken in since the scan is in step already.)
		for (const file of listed) {
			const id = file.id;
			if (!file.unchanged || !isNoteId(id) || !known.has(file.path) || collected.has(id)) continue;
			collected.add(id);
			if ((touched.get(id) ?? 0) > scannedAt) continue;
			await fileThere(file.path, file.path);
			if (file.token) fileTokens.set(id, file.token);
			if (behind.has(id)) toWrite.add(id);
		}
		const scanned = listed
			.filter(
				(file): file is MirrorFile & { content: string } => !file.unchanged && isText(file.content)
			)
			.map(scannedFile);
		const ids = [...new Set(scanned.map((f) => f.id).filter((id): id is string => id !== null))];
		// The bases come in one read; the stored texts of the notes that may be in step with
		// their files are read many at once, without opening the notes.
		await deps.bases.preload(ids);
		const relay = await relayAsked;
		const stored = await storedTexts(scanned, relay);
		const relayFilled = await fillFromRelay(ids, relay, stored);
		// The files are taken in one after another, in the scan's order, while the documents of
		// the next few that are not in step load (each is a browser database of its own). In
		// step is decided as each file's turn comes, after the files before it were taken in.
		const toOpen = scanned.flatMap(({ index, id, file }) =>
			id !== null && stored.get(id) !== file.body ? [{ index, id }] : []
		);
		let next = 0;
		// The documents loading ahead, by their file's place in the scan.
		const ahead = new Map<number, NoteDocument>();
		const doneWith = (i: number): void => {
			for (const [index, note] of ahead) {
				if (index > i) break;
				ahead.delete(index);
				void deps.closeNoteDocument(note);
			}
		};
		holdingRecords++;
		try {
			for (const [i, scannedFile] of scanned.entries()) {
				const { id, path, content } = scannedFile;
				// Written or taken in since the scan (the note was typed into, the file changed): the
				// scanned text is older than the file, and the file is in step already.
				// Its write went over exactly the bytes this page had read, or merged what it found
				// first, so nothing of the scanned text is lost; its frontmatter is newer than the scan's.
				const since = id !== null && !collected.has(id) && (touched.get(id) ?? 0) > scannedAt;
				if (id !== null && since) {
					collected.add(id);
					doneWith(i);
					continue;
				}
				if (id !== null && (await inStep(scannedFile, stored))) {
					await noteFileRead(id, scannedFile.file.frontmatter, path, path);
					if (scannedFile.token) {
						fileTokens.set(id, scannedFile.token);
						const note = textDigest(scannedFile.file.body);
						void deps.bases.agree(id, { path, token: scannedFile.token, note });
					}
					collected.add(id);
					doneWith(i);
					continue;
				}
				while (next < toOpen.length && toOpen[next].index <= i) next++;
				for (const { index, id } of toOpen.slice(next, next + PRELOAD_AHEAD)) {
					if (!ahead.has(index)) ahead.set(index, deps.openNoteDocument(id));
				}
				let result: IngestResult;
				try {
					result = await ingest(
						content,
						path,
						{ forceWriteBack: true, relayFilled },
						{ token: scannedFile.token, copy: scannedFile.copy, id }
					);
				} catch (error) {
					// One note that cannot be read stops only its own file.
					if (id !== null) collected.add(id);
					skipped.push(`${path} (${error instanceof Error ? error.message : String(error)})`);
					doneWith(i);
					continue;
				}
				doneWith(i);
				collected.add(result.id);
				// A new note's first text is its import, not an edit picked up.
				if (result.imported) counts.imported++;
				else if (result.changed) counts.ingested++;
			}
		} finally {
			release([...ahead.values()]);
			holdingRecords--;
			putHeldRecords();
		}
		const left = deps.listNotes().filter((n) => !collected.has(n.id) || toWrite.has(n.id));
		// Several at once: each waits on its stored text and on the shell's write in turn.
		await inBatches(left, WRITES_AT_ONCE, async (note) => {
			try {
				await writeFromText(note.id);
				counts.emitted++;
			} catch (error) {
				const title = note.title || 'Untitled';
				skipped.push(`“${title}” (${error instanceof Error ? error.message : String(error)})`);
			}
		});
		await removed.remove();
		await frontmatters.saved();
		if (skipped.length > 0) counts.skipped = skipped;
		reconciledOnce = true;
		return counts;
	}

	/**
	 * At the app's start: with a folder set, watch it and take in what changed while closed,
	 * unless a reconcile has already run (or runs now) in this page.
	 */
	async function resumeMirroring(): Promise<void> {
		if (reconciledOnce || !(await mirroringEnabled())) return;
		try {
			await reconcileVault();
		} catch (error) {
			console.error('The mirror folder could not be brought in step', error);
		}
	}

	async function mirrorAll(): Promise<number> {
		await reconcileVault();
		const notes = deps.listNotes();
		for (const note of notes) await writeFromText(note.id);
		return notes.length;
	}

	return {
		mirroringSupported: (): boolean => deps.supported,
		mirrorFolder,
		mirroringEnabled,
		removedMirrors: async (): Promise<string[]> => [...(await removed.get())],
		onMirrorStatus(listener: (message: string) => void): () => void {
			listeners.add(listener);
			return () => listeners.delete(listener);
		},
		chooseMirrorFolder,
		startMirroring,
		stopMirroring,
		mirrorNote,
		trashMirroredNote,
		reconcileVault,
		resumeMirroring,
		mirrorAll,
		ingestMirrorFile: ingest,
		/**
		 * Resolves once what the mirror keeps of the files written and read so far (their bases
		 * and agreements, frontmatters, removed and imported files) is stored: a page about to go
		 * waits for it, or the next start reads every one of those files again.
		 */
		stored: (): Promise<unknown> =>
			Promise.all([
				deps.bases.stored(),
				frontmatters.saved(),
				removed.saved(),
				imported.saved(),
				folderSetting.saved()
			])
	};
}

export type MirrorSync = ReturnType<typeof createMirrorSync>;
