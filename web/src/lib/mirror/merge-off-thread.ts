// Large merges of a file into a note run in a worker, so typing does not stall while the library
// works through megabytes. The note's text may change meanwhile (keys typed, a peer's edits): the
// worker's edits are of the text it was given, and are moved past every change made since before
// they are applied, so nothing typed meanwhile is lost or displaced.
import DiffMatchPatch from 'diff-match-patch';
import type * as Y from 'yjs';

import { applyTextDiff, MIRROR_ORIGIN, mergeThreeWay, textDiff, type MergeResult } from './merge';

/** Texts up to this many UTF-16 units merge at once: the library takes a few milliseconds. */
export const OFF_THREAD_FROM = 64 * 1024;

/** One change of a text, in the form a shared text reports its changes in. */
export type Edit = { retain: number } | { delete: number } | { insert: string };

export interface MergeRequest {
	id: number;
	base: string | null;
	local: string;
	incoming: string;
}

export type MergeAnswer =
	{ id: number; result: MergeResult; edits: Edit[] } | { id: number; error: string };

/** The worker's whole work: the merge, and the edits that turn `local` into its text. */
export function answerMerge(request: MergeRequest): MergeAnswer {
	try {
		const result = mergeThreeWay(request.base, request.local, request.incoming);
		const edits: Edit[] = textDiff(request.local, result.text).map(([op, part]) =>
			op === DiffMatchPatch.DIFF_EQUAL
				? { retain: part.length }
				: op === DiffMatchPatch.DIFF_DELETE
					? { delete: part.length }
					: { insert: part }
		);
		return { id: request.id, result, edits };
	} catch (error) {
		return { id: request.id, error: String(error) };
	}
}

/** Where a merge is computed: a worker, or (in tests) anything answering as one. */
export type MergeRunner = (request: MergeRequest) => Promise<MergeAnswer>;

interface Run {
	kind: 'retain' | 'delete' | 'insert';
	length: number;
	text: string;
}

function runs(edits: Edit[]): Run[] {
	return edits.map((edit) =>
		'insert' in edit
			? // An embedded object takes one place in a text.
				typeof edit.insert === 'string'
				? { kind: 'insert', length: edit.insert.length, text: edit.insert }
				: { kind: 'insert', length: 1, text: '' }
			: 'delete' in edit
				? { kind: 'delete', length: edit.delete, text: '' }
				: { kind: 'retain', length: edit.retain, text: '' }
	);
}

/**
 * `edits` of some text, moved past `change` of that same text: the edits that make the same
 * changes of the text as it is after `change`. Text the change inserted is kept (retained), even
 * inside a range the edits delete; what the change deleted is no more deleted by the edits.
 */
export function rebaseEdits(edits: Edit[], change: Edit[]): Edit[] {
	const mine = runs(edits);
	const theirs = runs(change);
	const out: Edit[] = [];
	const push = (edit: Edit): void => {
		const last = out[out.length - 1];
		if (last && 'retain' in last && 'retain' in edit) last.retain += edit.retain;
		else if (last && 'delete' in last && 'delete' in edit) last.delete += edit.delete;
		else if (last && 'insert' in last && 'insert' in edit) last.insert += edit.insert;
		else out.push(edit);
	};
	let i = 0;
	let j = 0;
	// What is left of the run at hand on each side.
	let a: Run | undefined = mine[0] && { ...mine[0] };
	let b: Run | undefined = theirs[0] && { ...theirs[0] };
	const nextA = (): void => {
		a = mine[++i] && { ...mine[i] };
	};
	const nextB = (): void => {
		b = theirs[++j] && { ...theirs[j] };
	};
	while (a) {
		if (a.kind === 'insert') {
			push({ insert: a.text });
			nextA();
			continue;
		}
		// Past the change's end the text is as it was: the edits go on as they are.
		if (!b) {
			push(a.kind === 'retain' ? { retain: a.length } : { delete: a.length });
			nextA();
			continue;
		}
		if (b.kind === 'insert') {
			push({ retain: b.length });
			nextB();
			continue;
		}
		const step = Math.min(a.length, b.length);
		if (b.kind === 'retain') push(a.kind === 'retain' ? { retain: step } : { delete: step });
		// Text the change deleted is gone for the edits too, whether they kept or deleted it.
		a.length -= step;
		b.length -= step;
		if (a.length === 0) nextA();
		if (b.length === 0) nextB();
	}
	while (out.length > 0 && 'retain' in out[out.length - 1]) out.pop();
	return out;
}

/** Applies `edits` to the shared text in one transaction with the mirror's origin. */
function applyEdits(text: Y.Text, edits: Edit[]): boolean {
	if (!edits.some((edit) => !('retain' in edit))) return false;
	const change = (): void => {
		let at = 0;
		for (const edit of edits) {
			if ('retain' in edit) {
				at += edit.retain;
			} else if ('delete' in edit) {
				text.delete(at, edit.delete);
			} else {
				text.insert(at, edit.insert);
				at += edit.insert.length;
			}
		}
	};
	if (text.doc) text.doc.transact(change, MIRROR_ORIGIN);
	else change();
	return true;
}

/** Whether a merge of these texts is large enough to be worth a worker. */
export function mergesOffThread(base: string | null, local: string, incoming: string): boolean {
	return Math.max(base?.length ?? 0, local.length, incoming.length) > OFF_THREAD_FROM;
}

export interface TextMerge {
	/** Whether the note's text changed. */
	changed: boolean;
	/** What could not be placed, to be kept apart. */
	unapplied: string[];
}

/** The merge made at once, on the page. */
export function mergeTextNow(text: Y.Text, base: string | null, incoming: string): TextMerge {
	const merged = mergeThreeWay(base, text.toString(), incoming);
	return { changed: applyTextDiff(text, merged.text), unapplied: merged.unapplied };
}

/**
 * Merges a file's body into the shared text since `base` (as `mergeThreeWay` does) and applies
 * the merge as the smallest edits of the text as it is when the merge is done. A large merge is
 * computed by `runner` (by default the page's worker) while the page goes on; without one, or when it
 * fails, the merge is made here.
 */
export async function mergeIntoText(
	text: Y.Text,
	base: string | null,
	incoming: string,
	runner?: MergeRunner | null
): Promise<TextMerge> {
	const local = text.toString();
	if (!mergesOffThread(base, local, incoming)) return mergeTextNow(text, base, incoming);
	const run = runner === undefined ? mergeWorker() : runner;
	if (run === null) return mergeTextNow(text, base, incoming);
	const changes: Edit[][] = [];
	// Read inside the observer: a change's delta is only known while its transaction ends.
	const observer = (event: Y.YTextEvent): void => {
		changes.push(event.delta as Edit[]);
	};
	text.observe(observer);
	let answer: MergeAnswer | null;
	try {
		answer = await run({ id: 0, base, local, incoming });
	} catch {
		answer = null;
	} finally {
		text.unobserve(observer);
	}
	if (answer === null || 'error' in answer) return mergeTextNow(text, base, incoming);
	let edits = answer.edits;
	for (const change of changes) edits = rebaseEdits(edits, change);
	return { changed: applyEdits(text, edits), unapplied: answer.result.unapplied };
}

// The page's one merge worker, started at its first large merge. Null once it cannot be started
// or has failed (a page without workers, a policy refusing it): merges are then made on the page.
let worker: Worker | null | undefined;
let nextId = 1;
const waiting = new Map<number, (answer: MergeAnswer) => void>();

function failWorker(why: string): void {
	worker?.terminate();
	worker = null;
	for (const [id, resolve] of waiting) resolve({ id, error: why });
	waiting.clear();
}

function startWorker(): Worker | null {
	if (worker !== undefined) return worker;
	if (typeof Worker === 'undefined') return (worker = null);
	try {
		worker = new Worker(new URL('./merge-worker.ts', import.meta.url), { type: 'module' });
	} catch {
		return (worker = null);
	}
	worker.onmessage = (event: MessageEvent<MergeAnswer>) => {
		const resolve = waiting.get(event.data.id);
		waiting.delete(event.data.id);
		resolve?.(event.data);
	};
	worker.onerror = () => failWorker('The merge worker failed');
	worker.onmessageerror = () => failWorker('The merge worker sent an unreadable answer');
	return worker;
}

/** The page's merge worker as a runner; null where no worker can run. */
export function mergeWorker(): MergeRunner | null {
	if (startWorker() === null) return null;
	return (request) =>
		new Promise<MergeAnswer>((resolve) => {
			const running = startWorker();
			if (running === null) return resolve({ id: request.id, error: 'No merge worker' });
			const id = nextId++;
			waiting.set(id, resolve);
			running.postMessage({ ...request, id });
		});
}
