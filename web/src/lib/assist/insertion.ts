// Putting an answer into a note's shared text: where it goes and the separators around it.
import type * as Y from 'yjs';

export type InsertMode = 'cursor' | 'append' | 'replace-selection';

export interface TextChange {
	from: number;
	to: number;
	insert: string;
}

export function planInsertion(
	text: string,
	answer: string,
	mode: string,
	range: { from: number; to: number }
): TextChange {
	const insert = answer.replace(/(\r?\n)+$/, '');
	const n = text.length;
	const clamp = (p: number) => Math.min(Math.max(p, 0), n);
	if (mode === 'append') {
		let separator = '\n\n';
		if (n === 0 || text.endsWith('\n\n')) separator = '';
		else if (text.endsWith('\n')) separator = '\n';
		return { from: n, to: n, insert: separator + insert };
	}
	if (mode === 'replace-selection') {
		const a = clamp(range.from);
		const b = clamp(range.to);
		return { from: Math.min(a, b), to: Math.max(a, b), insert };
	}
	const at = clamp(range.from);
	const midLine = at > 0 && text[at - 1] !== '\n';
	return { from: at, to: at, insert: midLine && insert.includes('\n') ? `\n${insert}` : insert };
}

/** One transaction of the text's document; the inserted range comes back. */
export function applyTextChange(text: Y.Text, change: TextChange): { from: number; to: number } {
	const doc = text.doc;
	if (!doc) throw new Error('The note’s text belongs to no document.');
	doc.transact(() => {
		if (change.to > change.from) text.delete(change.from, change.to - change.from);
		if (change.insert !== '') text.insert(change.from, change.insert);
	});
	return { from: change.from, to: change.from + change.insert.length };
}

export function insertAnswer(
	text: Y.Text,
	answer: string,
	mode: string,
	range: { from: number; to: number }
): { from: number; to: number } {
	return applyTextChange(text, planInsertion(text.toString(), answer, mode, range));
}
