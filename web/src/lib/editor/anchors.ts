// Reading positions in the raw editor, for carrying the place in the note across a switch of
// views, and the one selection move the note page makes itself.
import { EditorView } from '@codemirror/view';

/** A line of the note (0-based) and how far the visible area's top lies below that line's top. */
export interface EditorAnchor {
	line: number;
	offset: number;
}

export function editorTopAnchor(view: EditorView): EditorAnchor {
	const y = view.scrollDOM.scrollTop - view.documentPadding.top;
	const block = view.lineBlockAtHeight(y);
	return { line: view.state.doc.lineAt(block.from).number - 1, offset: y - block.top };
}

export function scrollEditorToAnchor(view: EditorView, anchor: EditorAnchor): void {
	const { doc } = view.state;
	const line = Math.min(Math.max(anchor.line, 0), doc.lines - 1);
	const block = view.lineBlockAt(doc.line(line + 1).from);
	view.scrollDOM.scrollTop = Math.max(0, view.documentPadding.top + block.top + anchor.offset);
}

/** Selects from `from` to `to` and centres `from`: no text change, so never a user edit. */
export function selectAndCenter(view: EditorView, from: number, to: number): void {
	view.dispatch({
		selection: { anchor: from, head: to },
		effects: EditorView.scrollIntoView(from, { y: 'center' })
	});
}
