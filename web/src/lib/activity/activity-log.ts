// What happened to the user's notes on this device. The log is never synced, so every entry is
// the local user's own and carries the fixed actor "local" / "You".

export const ACTIVITY_KEY = 'tavelo:activity';
export const ACTIVITY_LIMIT = 80;
/** Edits of one note closer together than this stay one entry. */
export const EDIT_MERGE_MS = 300_000;

export const ACTIVITY_TYPES = [
	'note_created',
	'note_edited',
	'note_deleted',
	'note_joined',
	'note_left'
] as const;
export type ActivityType = (typeof ACTIVITY_TYPES)[number];

export interface ActivityEntry {
	id: string;
	type: ActivityType;
	actorId: string;
	actorName: string;
	noteId: string;
	title: string;
	/** ISO-8601 UTC. */
	createdAt: string;
	/** ISO-8601 UTC of the latest event covered; later than createdAt only for merged edits. */
	lastAt: string;
}

export interface ActivityNote {
	noteId: string;
	title: string;
}

export interface DeletedNote extends ActivityNote {
	content?: string;
}

export type ActivityStorage = Pick<Storage, 'getItem' | 'setItem'>;

export interface ActivityLogOptions {
	/** null: nothing is kept and the log reads as empty. */
	storage: ActivityStorage | null;
	/** Milliseconds since the epoch. */
	now?: () => number;
	newId?: () => string;
}

export interface ActivityLog {
	listActivity(): ActivityEntry[];
	/** Called after every write made through this page; other windows' writes go unnoticed. */
	onActivityChange(callback: () => void): () => void;
	/** @throws when the storage refuses the write (e.g. quota exceeded); the log is unchanged. */
	recordCreated(note: ActivityNote): void;
	/**
	 * Extends the note's running edit entry while pauses stay under five minutes, else starts one.
	 * @throws when the storage refuses the write (e.g. quota exceeded); the log is unchanged.
	 */
	recordEdited(note: ActivityNote): void;
	/**
	 * Skips an "Untitled" note whose content is blank: nothing worth remembering was lost.
	 * @throws when the storage refuses the write (e.g. quota exceeded); the log is unchanged.
	 */
	recordDeleted(note: DeletedNote): void;
	/** @throws when the storage refuses the write (e.g. quota exceeded); the log is unchanged. */
	recordJoined(note: ActivityNote): void;
	/** @throws when the storage refuses the write (e.g. quota exceeded); the log is unchanged. */
	recordLeft(note: ActivityNote): void;
	/**
	 * Deleted and left entries keep the title the note had when it went away.
	 * @throws when the storage refuses the write.
	 */
	retitleActivity(note: ActivityNote): void;
	/**
	 * `retitleActivity` for each of the notes, read and written once: the log holds a few
	 * hundred entries at most, a user may hold thousands of notes.
	 */
	retitleActivities(notes: readonly ActivityNote[]): void;
	/** @throws when the storage refuses the write. */
	removeActivity(id: string): void;
}

const LOCAL_ACTOR_ID = 'local';
const LOCAL_ACTOR_NAME = 'You';

function cleanTitle(title: string): string {
	return title.trim() || 'Untitled';
}

function defaultId(now: () => number): string {
	if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') {
		return crypto.randomUUID();
	}
	return `${now()}-${Math.random().toString(36).slice(2)}`;
}

function toEntry(value: unknown): ActivityEntry | null {
	if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
	const v = value as Record<string, unknown>;
	if (!(ACTIVITY_TYPES as readonly unknown[]).includes(v.type)) return null;
	const { id, noteId, title, createdAt, lastAt } = v;
	if (
		typeof id !== 'string' ||
		typeof noteId !== 'string' ||
		typeof title !== 'string' ||
		typeof createdAt !== 'string' ||
		typeof lastAt !== 'string'
	) {
		return null;
	}
	return {
		id,
		type: v.type as ActivityType,
		// Only local entries are ever written, so a missing actor can only be the local user.
		actorId: typeof v.actorId === 'string' ? v.actorId : LOCAL_ACTOR_ID,
		actorName: typeof v.actorName === 'string' ? v.actorName : LOCAL_ACTOR_NAME,
		noteId,
		title,
		createdAt,
		lastAt
	};
}

function newestFirst(a: ActivityEntry, b: ActivityEntry): number {
	// ISO-8601 UTC texts of one format order the same as the moments they name.
	return a.lastAt < b.lastAt ? 1 : a.lastAt > b.lastAt ? -1 : 0;
}

function retitle(entries: ActivityEntry[], noteId: string, title: string): void {
	for (const entry of entries) {
		if (entry.noteId === noteId && entry.type !== 'note_deleted' && entry.type !== 'note_left') {
			entry.title = title;
		}
	}
}

export function createActivityLog(options: ActivityLogOptions): ActivityLog {
	const { storage } = options;
	const now = options.now ?? Date.now;
	const newId = options.newId ?? (() => defaultId(now));
	const subscribers = new Set<() => void>();

	function read(): ActivityEntry[] {
		if (!storage) return [];
		const raw = storage.getItem(ACTIVITY_KEY);
		if (raw === null) return [];
		let parsed: unknown;
		try {
			parsed = JSON.parse(raw);
		} catch {
			return [];
		}
		if (!Array.isArray(parsed)) return [];
		const entries: ActivityEntry[] = [];
		for (const value of parsed) {
			const entry = toEntry(value);
			if (entry) entries.push(entry);
		}
		return entries;
	}

	function write(entries: ActivityEntry[]): void {
		if (!storage) return;
		const kept = entries.sort(newestFirst).slice(0, ACTIVITY_LIMIT);
		storage.setItem(ACTIVITY_KEY, JSON.stringify(kept));
		for (const callback of [...subscribers]) callback();
	}

	function entry(type: ActivityType, note: ActivityNote, at: string): ActivityEntry {
		return {
			id: newId(),
			type,
			actorId: LOCAL_ACTOR_ID,
			actorName: LOCAL_ACTOR_NAME,
			noteId: note.noteId,
			title: cleanTitle(note.title),
			createdAt: at,
			lastAt: at
		};
	}

	function add(type: ActivityType, note: ActivityNote): void {
		const at = new Date(now()).toISOString();
		write([entry(type, note, at), ...read()]);
	}

	return {
		listActivity: () => read().sort(newestFirst),

		onActivityChange(callback) {
			subscribers.add(callback);
			return () => {
				subscribers.delete(callback);
			};
		},

		recordCreated: (note) => add('note_created', note),
		recordJoined: (note) => add('note_joined', note),
		recordLeft: (note) => add('note_left', note),

		recordDeleted(note) {
			const blank = typeof note.content === 'string' && note.content.trim() === '';
			if (blank && cleanTitle(note.title) === 'Untitled') return;
			add('note_deleted', note);
		},

		recordEdited(note) {
			const nowMs = now();
			const at = new Date(nowMs).toISOString();
			const title = cleanTitle(note.title);
			const entries = read();
			retitle(entries, note.noteId, title);
			const running = entries.find(
				(e) =>
					e.type === 'note_edited' &&
					e.noteId === note.noteId &&
					e.actorId === LOCAL_ACTOR_ID &&
					nowMs - Date.parse(e.lastAt) < EDIT_MERGE_MS
			);
			if (running) {
				running.title = title;
				running.lastAt = at;
				write(entries);
			} else {
				write([entry('note_edited', { noteId: note.noteId, title }, at), ...entries]);
			}
		},

		retitleActivity(note) {
			const entries = read();
			retitle(entries, note.noteId, cleanTitle(note.title));
			write(entries);
		},

		retitleActivities(notes) {
			const entries = read();
			const logged = new Set(entries.map((e) => e.noteId));
			for (const note of notes) {
				if (logged.has(note.noteId)) retitle(entries, note.noteId, cleanTitle(note.title));
			}
			write(entries);
		},

		removeActivity(id) {
			const entries = read();
			const index = entries.findIndex((e) => e.id === id);
			if (index < 0) return;
			entries.splice(index, 1);
			write(entries);
		}
	};
}

function pageStorage(): ActivityStorage | null {
	try {
		return typeof localStorage === 'undefined' ? null : localStorage;
	} catch {
		// Some webviews throw on mere access when storage is disabled.
		return null;
	}
}

let pageLog: ActivityLog | undefined;

/** The log over the page's local storage, made on first use. */
export function activityLog(): ActivityLog {
	pageLog ??= createActivityLog({ storage: pageStorage() });
	return pageLog;
}

// The page-wide operations the note screens call.
export const listActivity = (): ActivityEntry[] => activityLog().listActivity();
export const onActivityChange = (callback: () => void): (() => void) =>
	activityLog().onActivityChange(callback);
export const recordCreated = (note: ActivityNote): void => activityLog().recordCreated(note);
export const recordEdited = (note: ActivityNote): void => activityLog().recordEdited(note);
export const recordDeleted = (note: DeletedNote): void => activityLog().recordDeleted(note);
export const recordJoined = (note: ActivityNote): void => activityLog().recordJoined(note);
export const recordLeft = (note: ActivityNote): void => activityLog().recordLeft(note);
export const retitleActivity = (note: ActivityNote): void => activityLog().retitleActivity(note);
export const retitleActivities = (notes: readonly ActivityNote[]): void =>
	activityLog().retitleActivities(notes);
export const removeActivity = (id: string): void => activityLog().removeActivity(id);
