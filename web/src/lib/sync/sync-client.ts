// What the pages ask of the relay: the index kept live while somebody is signed in, the note
// open in the note page kept live with its presence, a one-shot sync of one note, and the push
// of every note on this device after sign-in.
import { writable, type Readable } from 'svelte/store';
import type * as Y from 'yjs';
import { getSession, type AuthResult, type SessionData, type UserRecord } from '$lib/auth';
import { syncUrl } from '$lib/config/endpoints';
import {
	closeNoteDocument,
	hasNoteDocument,
	indexDocument,
	indexReady,
	listNotes,
	markIndexSynced,
	openNoteDocument,
	type NoteDocument
} from '$lib/notes';
import { presenceUser } from '$lib/presence';
import { RelayConnection, type WebSocketFactory } from './relay-connection';

export interface RelayCredentials {
	url: string;
	user: UserRecord;
	token: string;
}

export type SyncOnceResult = 'synced' | 'authentication-failed' | 'closed' | 'timeout';

export const SYNC_ONCE_LIMIT_MS = 5_000;
/**
 * One-shot connections of a push in flight at the same time. Browsers cap the sockets of a page
 * (about 200 in WebKitGTK, 255 in Chromium) and sockets past the cap fail at once, so opening
 * every note's connection together leaves most notes of a large device unsynced. Chromium also
 * opens only one socket per host at a time and delays the others more the more are waiting:
 * a few in flight keep the pipe full without that penalty.
 */
export const PUSH_CONCURRENCY = 8;
/**
 * Longest wait for an open note's local load before its live connection starts anyway (a
 * browser database that never answers must not keep the note off the relay).
 */
export const LOAD_WAIT_MS = 2_000;

/**
 * Resolves once the note's stored updates are in (or cannot be), or after `LOAD_WAIT_MS`. Syncing after the
 * load makes the state vector of the first step 1 hold what is stored, so the relay does not
 * send a long note back whole, and the load is not sent to it as one more update.
 */
function loadedOrLate(note: NoteDocument): Promise<void> {
	let timer: ReturnType<typeof setTimeout> | undefined;
	const late = new Promise<void>((resolve) => (timer = setTimeout(resolve, LOAD_WAIT_MS)));
	// A note whose database cannot be read is still kept in step with the relay.
	const loaded = note.whenSynced.catch(() => {});
	return Promise.race([loaded, late]).finally(() => clearTimeout(timer));
}

export interface SyncClientDeps {
	syncUrl: () => string;
	getSession: () => Promise<AuthResult<SessionData | null>>;
	indexDocument: () => Y.Doc;
	indexReady: () => Promise<void>;
	markIndexSynced: () => void;
	listNoteIds: () => string[];
	openNoteDocument: (id: string) => NoteDocument;
	closeNoteDocument: (note: NoteDocument) => unknown;
	hasNoteDocument: (id: string) => boolean;
	webSocket?: WebSocketFactory;
	pushConcurrency?: number;
}

export interface SyncClient {
	connectIndex(): () => void;
	connectNote(note: NoteDocument): () => void;
	syncOnce(
		note: NoteDocument,
		credentials: RelayCredentials,
		limitMs?: number
	): Promise<SyncOnceResult>;
	pushLocalNotes(): Promise<void>;
	getRelayCredentials(): Promise<RelayCredentials | null>;
	staleSyncNotes: Readable<Set<string>>;
	/**
	 * The notes the relay refused to the signed-in user on their last connection or push: they
	 * are not synced, and the note page and the tree say so, until the relay takes them.
	 */
	unsyncedNotes: Readable<Set<string>>;
}

const DIAGNOSTICS = '[sync-diagnostics]';

/** What the "Not synced" mark of a note the relay refused tells the user. */
export const UNSYNCED_HINT =
	'The sync server refused this note for your account: its changes stay on this device and do not reach your other devices.';

/** The relay address as configured, with trailing slashes removed. */
export function relayAddress(url: string): string {
	return url.replace(/\/+$/, '');
}

export function createSyncClient(deps: SyncClientDeps): SyncClient {
	const stale = writable(new Set<string>());
	const unsynced = writable(new Set<string>());
	const markUnsynced = (id: string, refused: boolean): void =>
		unsynced.update((ids) => {
			if (ids.has(id) === refused) return ids;
			const next = new Set(ids);
			if (refused) next.add(id);
			else next.delete(id);
			return next;
		});
	let indexConnection: RelayConnection | null = null;
	let runningPush: Promise<void> | null = null;

	const open = (
		options: Omit<ConstructorParameters<typeof RelayConnection>[0], 'webSocket'>
	): RelayConnection => new RelayConnection({ ...options, webSocket: deps.webSocket });

	async function session(): Promise<{ user: UserRecord; token: string } | null> {
		try {
			const { data } = await deps.getSession();
			const token = data?.session?.token;
			const user = data?.user;
			if (typeof token !== 'string' || !token || typeof user?.id !== 'string' || !user.id)
				return null;
			return { user, token };
		} catch {
			return null;
		}
	}

	async function getRelayCredentials(): Promise<RelayCredentials | null> {
		const url = relayAddress(deps.syncUrl());
		if (!url) return null;
		const found = await session();
		return found ? { url, ...found } : null;
	}

	function connectIndex(): () => void {
		const url = relayAddress(deps.syncUrl());
		if (!url) {
			deps.markIndexSynced();
			return () => {};
		}
		if (indexConnection) return () => {};
		let stopped = false;
		void session().then((found) => {
			if (stopped || indexConnection) return;
			if (!found) {
				deps.markIndexSynced();
				return;
			}
			indexConnection = open({
				url,
				name: `index:${found.user.id}`,
				doc: deps.indexDocument(),
				token: found.token,
				onSynced: deps.markIndexSynced,
				onAuthenticationFailed: deps.markIndexSynced
			});
		});
		return () => {
			stopped = true;
			indexConnection?.destroy();
			indexConnection = null;
		};
	}

	function connectNote(note: NoteDocument): () => void {
		const url = relayAddress(deps.syncUrl());
		if (!url) return () => {};
		let stopped = false;
		let connection: RelayConnection | null = null;
		void Promise.all([session(), loadedOrLate(note)]).then(([found]) => {
			if (stopped || !found) return;
			stale.update((ids) => {
				if (!ids.has(note.id)) return ids;
				const next = new Set(ids);
				next.delete(note.id);
				return next;
			});
			// The note's presence outlives its connections: the last one withdrew the own state.
			const own = note.awareness.getLocalState() ?? {};
			note.awareness.setLocalState({ ...own, user: presenceUser(found.user) });
			connection = open({
				url,
				name: note.id,
				doc: note.doc,
				presence: note.awareness,
				token: found.token,
				onSynced: () => markUnsynced(note.id, false),
				onAuthenticationFailed: () => markUnsynced(note.id, true)
			});
		});
		return () => {
			stopped = true;
			connection?.destroy();
			connection = null;
		};
	}

	function syncOnce(
		note: NoteDocument,
		credentials: RelayCredentials,
		limitMs = SYNC_ONCE_LIMIT_MS
	): Promise<SyncOnceResult> {
		return new Promise((resolve) => {
			let connection: RelayConnection | null = null;
			let settled = false;
			const settle = (result: SyncOnceResult) => {
				if (settled) return;
				settled = true;
				clearTimeout(timer);
				connection?.destroy();
				resolve(result);
			};
			const timer = setTimeout(() => settle('timeout'), limitMs);
			connection = open({
				url: credentials.url,
				name: note.id,
				doc: note.doc,
				token: credentials.token,
				onSynced: () => settle('synced'),
				onAuthenticationFailed: () => settle('authentication-failed'),
				onClose: () => settle('closed')
			});
			// Settled while it was being made (a socket that failed at once).
			if (settled) connection.destroy();
		});
	}

	async function pushNote(id: string, credentials: RelayCredentials): Promise<void> {
		const wasOpen = deps.hasNoteDocument(id);
		if (wasOpen) stale.update((ids) => new Set(ids).add(id));
		const note = deps.openNoteDocument(id);
		let result: SyncOnceResult | 'failed';
		try {
			await note.whenSynced;
			result = await syncOnce(note, credentials);
		} catch (error) {
			console.error(`could not load note ${id} for the push`, error);
			result = 'failed';
		}
		if (result === 'synced' || result === 'authentication-failed')
			markUnsynced(id, result === 'authentication-failed');
		console.info(`${DIAGNOSTICS} local note push finished`, {
			userId: credentials.user.id,
			noteId: id,
			result
		});
		deps.closeNoteDocument(note);
	}

	async function push(): Promise<void> {
		const credentials = await getRelayCredentials();
		if (!credentials) {
			console.info(`${DIAGNOSTICS} local note push skipped`, {
				reason: relayAddress(deps.syncUrl()) ? 'missing-session' : 'missing-sync-url'
			});
			return;
		}
		await deps.indexReady();
		const ids = deps.listNoteIds();
		const userId = credentials.user.id;
		console.info(`${DIAGNOSTICS} local note push started`, {
			userId,
			localNoteCount: ids.length,
			syncUrl: credentials.url
		});
		if (ids.length === 0) return;
		// All notes in flight together, up to the socket budget; each worker takes the next note.
		let next = 0;
		const worker = async () => {
			while (next < ids.length) await pushNote(ids[next++], credentials);
		};
		const workers = Math.min(deps.pushConcurrency ?? PUSH_CONCURRENCY, ids.length);
		await Promise.all(Array.from({ length: workers }, worker));
		console.info(`${DIAGNOSTICS} local note push completed`, {
			userId,
			localNoteCount: ids.length
		});
	}

	function pushLocalNotes(): Promise<void> {
		if (runningPush) return runningPush;
		runningPush = push()
			.catch((error: unknown) => console.error('the local note push failed', error))
			.finally(() => {
				runningPush = null;
			});
		return runningPush;
	}

	return {
		connectIndex,
		connectNote,
		syncOnce,
		pushLocalNotes,
		getRelayCredentials,
		staleSyncNotes: { subscribe: stale.subscribe },
		unsyncedNotes: { subscribe: unsynced.subscribe }
	};
}

export const syncClient = createSyncClient({
	syncUrl,
	getSession,
	indexDocument,
	indexReady,
	markIndexSynced,
	listNoteIds: () => listNotes().map((note) => note.id),
	openNoteDocument,
	closeNoteDocument,
	hasNoteDocument
});

export const {
	connectIndex,
	connectNote,
	syncOnce,
	pushLocalNotes,
	getRelayCredentials,
	staleSyncNotes,
	unsyncedNotes
} = syncClient;
