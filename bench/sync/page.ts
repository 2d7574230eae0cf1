// The timed part of the sync bench. It runs in the page so that the browser's own WebSocket,
// IndexedDB and JavaScript engine do the work; the driver starts the servers and the pages,
// and prints what comes back.
import * as Y from 'yjs';
import type { UserRecord } from '$lib/auth';
import { closeNoteDocument, hasNoteDocument, openNoteDocument } from '$lib/notes/note-documents';
import { RelayConnection } from '$lib/sync/relay-connection';
import { PUSH_CONCURRENCY, createSyncClient } from '$lib/sync/sync-client';

export interface Account {
	relayUrl: string;
	user: UserRecord;
	token: string;
}

export interface PushRun {
	pushMs: number;
	/** Push results by kind, as the sync client reported them. */
	results: Record<string, number>;
	/** Notes the client reported on, which should be every note. */
	reported: number;
}

// How many notes are written into their stores at a time while preparing.
const PREPARE_BATCH = 50;

function noteText(i: number): string {
	return `# Note ${i}\n\nWritten offline, pushed after sign-in.\n\n- [ ] item ${i % 7}\n`;
}

async function inBatches(ids: string[], work: (id: string, i: number) => Promise<void>) {
	for (let start = 0; start < ids.length; start += PREPARE_BATCH) {
		await Promise.all(ids.slice(start, start + PREPARE_BATCH).map((id, k) => work(id, start + k)));
	}
}

async function writeLocalNote(id: string, i: number): Promise<void> {
	const note = openNoteDocument(id);
	await note.whenSynced;
	note.text.insert(0, noteText(i));
	await note.persistence.whenWritten();
	closeNoteDocument(id);
	// Closing does not wait for the database; the push should not overlap it.
	await note.persistence.destroy();
}

// The push reports each note through console.info; the counts are taken from there, as a
// person reading the diagnostics would.
const FINISHED = '[sync-diagnostics] local note push finished';
let onFinished: ((result: string) => void) | null = null;
const consoleInfo = console.info.bind(console);
console.info = (...args: unknown[]) => {
	if (args[0] === FINISHED && onFinished) {
		onFinished(String((args[1] as { result?: unknown } | undefined)?.result));
		return;
	}
	consoleInfo(...args);
};

async function runPush(
	account: Account,
	prefix: string,
	count: number,
	pushConcurrency?: number
): Promise<PushRun> {
	const ids = Array.from({ length: count }, (_, i) => `${prefix}-${i}`);
	await inBatches(ids, writeLocalNote);

	const session = {
		data: { user: account.user, session: { token: account.token } },
		error: null
	};
	const client = createSyncClient({
		syncUrl: () => account.relayUrl,
		getSession: async () => session,
		indexDocument: () => new Y.Doc(),
		indexReady: async () => {},
		markIndexSynced: () => {},
		listNoteIds: () => ids,
		openNoteDocument,
		closeNoteDocument,
		hasNoteDocument,
		pushConcurrency
	});

	const results: Record<string, number> = {};
	let reported = 0;
	onFinished = (result) => {
		results[result] = (results[result] ?? 0) + 1;
		reported++;
	};
	const pushStart = performance.now();
	try {
		await client.pushLocalNotes();
	} finally {
		onFinished = null;
	}
	const pushMs = performance.now() - pushStart;
	return { pushMs, results, reported };
}

/**
 * Milliseconds from asking for a socket to the relay until it is open, one socket at a time:
 * what the browser spends on each one-shot connection before the relay hears of it.
 */
async function openSockets(relayUrl: string, rounds: number): Promise<number[]> {
	const times: number[] = [];
	for (let i = 0; i < rounds; i++) {
		const start = performance.now();
		await new Promise<void>((resolve, reject) => {
			const socket = new WebSocket(relayUrl);
			socket.onopen = () => {
				times.push(performance.now() - start);
				socket.close();
				resolve();
			};
			socket.onerror = () => reject(new Error('a socket to the relay failed'));
		});
	}
	return times;
}

// ---------------------------------------------------------------- edit to remote

/** Milliseconds on a clock every page of the browser shares. */
const sharedNow = (): number => performance.timeOrigin + performance.now();

let live: { connection: RelayConnection; doc: Y.Doc; text: Y.Text } | null = null;

function until(check: () => boolean, what: string, limitMs = 10_000): Promise<void> {
	return new Promise((resolve, reject) => {
		const started = Date.now();
		const poll = () => {
			if (check()) return resolve();
			if (Date.now() - started > limitMs) return reject(new Error(`no ${what} in ${limitMs} ms`));
			setTimeout(poll, 5);
		};
		poll();
	});
}

/** A live connection on `name`, as a note page keeps one; resolves once it has synced. */
async function openLive(account: Account, name: string): Promise<void> {
	const doc = new Y.Doc();
	const connection = new RelayConnection({
		url: account.relayUrl,
		name,
		doc,
		token: account.token
	});
	live = { connection, doc, text: doc.getText('content') };
	await until(() => connection.synced, 'sync of the live connection');
}

/** Types `count` characters at the end of the text, `paceMs` apart; returns when each was typed. */
async function typeCharacters(count: number, paceMs: number): Promise<number[]> {
	const { connection, text } = live!;
	const sent: number[] = [];
	for (let i = 0; i < count; i++) {
		sent.push(sharedNow());
		text.insert(text.length, String.fromCharCode(97 + (i % 26)));
		await new Promise((resolve) => setTimeout(resolve, paceMs));
	}
	await until(() => connection.unacknowledged === 0, 'acknowledgement of the typing');
	return sent;
}

/** Starts noting when the text reaches each length; `receivedCharacters` returns the times. */
let received: number[] = [];
function watchCharacters(): void {
	const { connection, doc, text } = live!;
	received = [];
	doc.on('update', (_update: Uint8Array, origin: unknown) => {
		if (origin !== connection) return;
		const at = sharedNow();
		while (received.length < text.length) received.push(at);
	});
}

async function receivedCharacters(count: number): Promise<number[]> {
	await until(() => received.length >= count, `arrival of all ${count} characters`, 60_000);
	return received.slice(0, count);
}

function closeLive(): void {
	live?.connection.destroy();
	live?.doc.destroy();
	live = null;
}

const bench = {
	PUSH_CONCURRENCY,
	runPush,
	openSockets,
	openLive,
	typeCharacters,
	watchCharacters,
	receivedCharacters,
	closeLive
};

declare global {
	interface Window {
		syncBench: typeof bench;
	}
}
window.syncBench = bench;
