// Keeps the editor's document and the note's shared text in step, both ways.
//
// Two things make their positions differ unless the binding minds them. The editor splits lines
// at "\n" only (see `noteLineSeparator`), so a "\r" from a vault file, a paste or another client
// is one character on both sides. And the shared text may hold content that is not text (an
// embed or a nested type some other client put in): the editor never sees it, every position is
// mapped around it, and no edit here removes it unless its text around it goes too.
import {
	Annotation,
	ChangeSet,
	EditorSelection,
	EditorState,
	Transaction,
	type ChangeSpec,
	type Extension,
	type Text
} from '@codemirror/state';
import { EditorView, ViewPlugin, type PluginValue, type ViewUpdate } from '@codemirror/view';
import * as Y from 'yjs';

/**
 * Lines end at "\n" only. The editor would otherwise read "\r\n" as one line break and the
 * shared text as two characters, and every position after it would drift by one.
 */
export const noteLineSeparator: Extension = EditorState.lineSeparator.of('\n');

/** Whether `pos` falls between the two characters of a CR LF line end. */
function insideCrLf(doc: Text, pos: number): boolean {
	return pos > 0 && pos < doc.length && doc.sliceString(pos - 1, pos + 1) === '\r\n';
}

/**
 * A CR LF line end stays whole under the user's hands: the cursor never rests between its two
 * characters (it stops before the CR, and moving on from there goes to the next line), text
 * typed or pasted there goes before the CR, and deleting either character deletes both. So a
 * note with Windows line ends keeps them as it is edited.
 */
const wholeCrLf = EditorState.transactionFilter.of((tr) => {
	const start = tr.startState.doc;
	let changes: ChangeSet | null = null;
	if (tr.docChanged && (tr.isUserEvent('input') || tr.isUserEvent('delete'))) {
		const specs: { from: number; to: number; insert: string }[] = [];
		let moved = false;
		tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
			let from = fromA;
			let to = toA;
			if (from === to) {
				if (insideCrLf(start, from)) from = to = from - 1;
			} else {
				if (insideCrLf(start, from)) from--;
				if (insideCrLf(start, to)) to++;
			}
			moved ||= from !== fromA || to !== toA;
			specs.push({ from, to, insert: inserted.toString() });
		});
		if (moved) {
			const overlapping = specs.some((spec, i) => i > 0 && spec.from < specs[i - 1].to);
			if (!overlapping) changes = ChangeSet.of(specs, start.length, '\n');
		}
	}
	const doc = changes ? changes.apply(start) : tr.newDoc;
	const selection = changes ? tr.startState.selection.map(changes, 1) : tr.newSelection;
	const before = tr.startState.selection.main.head;
	let adjusted = false;
	const ranges = selection.ranges.map((range) => {
		const place = (pos: number): number => {
			if (!insideCrLf(doc, pos)) return pos;
			adjusted = true;
			// A step right from before the CR goes on to the next line; anything else (End, a
			// click past the text, a step up or down) stops before the CR.
			return !tr.docChanged && pos === before + 1 ? pos + 1 : pos - 1;
		};
		const anchor = place(range.anchor);
		const head = place(range.head);
		return anchor === range.anchor && head === range.head
			? range
			: EditorSelection.range(anchor, head);
	});
	if (!changes && !adjusted) return tr;
	const next = EditorSelection.create(ranges, selection.mainIndex);
	if (!changes) return [tr, { selection: next, sequential: true }];
	const userEvent = tr.annotation(Transaction.userEvent);
	return {
		changes,
		selection: next,
		effects: tr.effects,
		scrollIntoView: tr.scrollIntoView,
		annotations: userEvent ? Transaction.userEvent.of(userEvent) : []
	};
});

/** The shared-text positions of whatever it holds that is not text, in order. */
export function nonTextPositions(text: Y.Text): number[] {
	const found: number[] = [];
	let index = 0;
	for (let item = text._start; item !== null; item = item.right) {
		if (item.deleted || !item.countable) continue;
		if (!(item.content instanceof Y.ContentString))
			for (let i = 0; i < item.length; i++) found.push(index + i);
		index += item.length;
	}
	return found;
}

/** Positions in the editor against indices in the shared text, around non-text content. */
export class TextPositions {
	/** Shared-text indices of the non-text content, ascending. */
	private embeds: number[];

	constructor(private readonly text: Y.Text) {
		this.embeds = nonTextPositions(text);
	}

	get hasEmbeds(): boolean {
		return this.embeds.length > 0;
	}

	/** Reads the shared text again after a change that may have moved non-text content. */
	refresh(): void {
		this.embeds = nonTextPositions(this.text);
	}

	/**
	 * The shared-text index of editor position `pos`. Non-text content sitting exactly at `pos`
	 * is counted before it when `after`, so that a deletion starting there leaves it alone.
	 */
	toShared(pos: number, after = false): number {
		let index = pos;
		for (let k = 0; k < this.embeds.length; k++) {
			const at = this.embeds[k] - k;
			if (at < pos || (after && at === pos)) index++;
			else break;
		}
		return index;
	}

	/** The editor position of shared-text index `index`. */
	toEditor(index: number): number {
		let before = 0;
		while (before < this.embeds.length && this.embeds[before] < index) before++;
		return index - before;
	}

	/** Non-text items within shared-text indices [from, to). */
	countWithin(from: number, to: number): number {
		let count = 0;
		for (const at of this.embeds) if (at >= from && at < to) count++;
		return count;
	}
}

const fromSharedText = Annotation.define<true>();

/** The binding of one editor to one shared text; undo input events go to `undoManager`. */
export function textBinding(
	text: Y.Text,
	positions: TextPositions,
	undoManager: Y.UndoManager
): Extension {
	const plugin = ViewPlugin.fromClass(
		class implements PluginValue {
			constructor(readonly view: EditorView) {
				text.observe(this.onShared);
				undoManager.addTrackedOrigin(this);
			}

			private readonly onShared = (event: Y.YTextEvent, transaction: Y.Transaction): void => {
				if (transaction.origin === this) return;
				const changes: ChangeSpec[] = [];
				let index = 0;
				let pos = 0;
				let moved = positions.hasEmbeds;
				for (const op of event.delta) {
					if (op.retain !== undefined) {
						pos += op.retain - positions.countWithin(index, index + op.retain);
						index += op.retain;
					} else if (op.delete !== undefined) {
						const length = op.delete - positions.countWithin(index, index + op.delete);
						if (length > 0) changes.push({ from: pos, to: pos + length });
						pos += length;
						index += op.delete;
					} else if (typeof op.insert === 'string') {
						changes.push({ from: pos, insert: op.insert });
					} else if (op.insert !== undefined) {
						moved = true;
					}
				}
				if (moved) positions.refresh();
				if (changes.length > 0)
					this.view.dispatch({ changes, annotations: fromSharedText.of(true) });
			};

			update(update: ViewUpdate): void {
				if (!update.docChanged) return;
				// One by one, in order: each starts from the document the one before left, which the
				// shared text holds by then.
				for (const transaction of update.transactions)
					if (transaction.docChanged && transaction.annotation(fromSharedText) !== true)
						this.write(transaction.changes);
			}

			private write(changes: ChangeSet): void {
				const edits: { from: number; to: number; insert: string }[] = [];
				changes.iterChanges((from, to, _fromB, _toB, inserted) => {
					edits.push({ from, to, insert: inserted.toString() });
				});
				// From the last to the first, so that each edit's positions still hold when it is made.
				text.doc?.transact(() => {
					for (let i = edits.length - 1; i >= 0; i--) {
						const { from, to, insert } = edits[i];
						const start = positions.toShared(from, to > from);
						if (to > from) text.delete(start, positions.toShared(to) - start);
						if (insert) text.insert(start, insert);
					}
				}, this);
				if (positions.hasEmbeds) positions.refresh();
			}

			destroy(): void {
				text.unobserve(this.onShared);
				undoManager.removeTrackedOrigin(this);
			}
		}
	);
	return [
		noteLineSeparator,
		wholeCrLf,
		plugin,
		EditorView.domEventHandlers({
			beforeinput(event) {
				if (event.inputType === 'historyUndo') undoManager.undo();
				else if (event.inputType === 'historyRedo') undoManager.redo();
				else return false;
				return true;
			}
		})
	];
}
