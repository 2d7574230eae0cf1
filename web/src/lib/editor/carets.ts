// Where everybody's cursor is: our own selection written into the note's presence while we are
// in the editor, and every collaborator's caret and selection drawn from theirs.
//
// Everything drawn here comes from peers. A colour is only used after the engine itself has
// accepted it as one, and it goes in through the style object, never into style text; a name
// goes in as text.
import { Annotation, EditorSelection, type Extension } from '@codemirror/state';
import {
	Decoration,
	EditorView,
	RectangleMarker,
	ViewPlugin,
	WidgetType,
	layer,
	type DecorationSet,
	type LayerMarker,
	type PluginValue,
	type ViewUpdate
} from '@codemirror/view';
import * as Y from 'yjs';
import type { Presence } from '$lib/presence';

export const DEFAULT_CARET_COLOR = '#30bced';
export const DEFAULT_CARET_NAME = 'Anonymous';

/** The cursor field of a presence state: two relative positions in the note's text, as JSON. */
export interface PresenceCursor {
	anchor: RelativePositionJson;
	head: RelativePositionJson;
}

export interface RelativePositionJson {
	type: { client: number; clock: number } | null;
	tname: string | null;
	item: { client: number; clock: number } | null;
	assoc: number;
}

export interface PeerCaret {
	clientId: number;
	name: string;
	color: string;
	anchor: number;
	head: number;
}

type ColorCheck = (value: string) => boolean;

const engineAcceptsColor: ColorCheck = (value) =>
	typeof CSS !== 'undefined' && CSS.supports('color', value);

/** A peer's colour when the engine takes it as a colour, else the default one. */
export function caretColor(value: unknown, accepts: ColorCheck = engineAcceptsColor): string {
	if (typeof value !== 'string') return DEFAULT_CARET_COLOR;
	const color = value.trim();
	return color.length > 0 && color.length <= 100 && accepts(color) ? color : DEFAULT_CARET_COLOR;
}

export function caretName(value: unknown): string {
	return typeof value === 'string' && value.trim() ? value : DEFAULT_CARET_NAME;
}

/** A fifth of the colour, for the fill of a selection. */
export const selectionFill = (color: string): string =>
	`color-mix(in srgb, ${color} 20%, transparent)`;

const idJson = (id: Y.ID | null): { client: number; clock: number } | null =>
	id ? { client: id.client, clock: id.clock } : null;

/** The relative position at `index`, as the four-key JSON object peers expect. */
export function relativePositionAt(text: Y.Text, index: number): RelativePositionJson {
	const position = Y.createRelativePositionFromTypeIndex(text, index, 0);
	return {
		type: idJson(position.type),
		tname: position.tname,
		item: idJson(position.item),
		assoc: position.assoc
	};
}

function samePosition(a: unknown, b: RelativePositionJson): boolean {
	if (typeof a !== 'object' || a === null) return false;
	try {
		return Y.compareRelativePositions(
			Y.createRelativePositionFromJSON(a),
			Y.createRelativePositionFromJSON(b)
		);
	} catch {
		return false;
	}
}

/** The index of a peer's position in `text`, or null while it cannot be placed there. */
function resolve(text: Y.Text, value: unknown): number | null {
	if (typeof value !== 'object' || value === null) return null;
	try {
		const position = Y.createAbsolutePositionFromRelativePosition(
			Y.createRelativePositionFromJSON(value),
			text.doc as Y.Doc
		);
		return position && position.type === text ? position.index : null;
	} catch {
		return null;
	}
}

/** Maps shared-text indices to the editor's positions and back (the same, for plain text). */
export interface PositionMap {
	toEditor(index: number): number;
	toShared(pos: number): number;
}
const samePositions: PositionMap = { toEditor: (index) => index, toShared: (pos) => pos };

/**
 * The other clients' cursors that can be placed in `text`, at editor positions (the editor's
 * document is `length` long).
 */
export function peerCarets(
	text: Y.Text,
	presence: Presence,
	length: number,
	positions: PositionMap = samePositions
): PeerCaret[] {
	const carets: PeerCaret[] = [];
	for (const [clientId, state] of presence.getStates()) {
		if (clientId === presence.clientID) continue;
		const cursor: unknown = state?.cursor;
		if (typeof cursor !== 'object' || cursor === null) continue;
		const { anchor: anchorJson, head: headJson } = cursor as Record<string, unknown>;
		const anchorIndex = resolve(text, anchorJson);
		const headIndex = resolve(text, headJson);
		if (anchorIndex === null || headIndex === null) continue;
		const anchor = positions.toEditor(anchorIndex);
		const head = positions.toEditor(headIndex);
		if (anchor > length || head > length) continue;
		const user: unknown = state.user;
		const { name, color } =
			typeof user === 'object' && user !== null ? (user as Record<string, unknown>) : {};
		carets.push({ clientId, name: caretName(name), color: caretColor(color), anchor, head });
	}
	return carets;
}

export class PeerCaretWidget extends WidgetType {
	constructor(
		readonly color: string,
		readonly name: string
	) {
		super();
	}

	toDOM(): HTMLElement {
		const caret = document.createElement('span');
		caret.className = 'cm-peerCaret';
		caret.style.borderLeftColor = this.color;
		const label = document.createElement('span');
		label.className = 'cm-peerCaretName';
		label.style.backgroundColor = this.color;
		label.textContent = this.name;
		caret.append('\u2060', label, '\u2060');
		return caret;
	}

	eq(other: PeerCaretWidget): boolean {
		return other.color === this.color && other.name === this.name;
	}

	ignoreEvent(): boolean {
		return true;
	}
}

/** A selection rectangle in a peer's colour. */
class PeerFill implements LayerMarker {
	constructor(
		readonly rect: RectangleMarker,
		readonly fill: string
	) {}

	draw(): HTMLElement {
		const element = this.rect.draw();
		element.style.backgroundColor = this.fill;
		return element;
	}

	update(element: HTMLElement, previous: PeerFill): boolean {
		if (previous.fill !== this.fill) return false;
		return this.rect.update(element, previous.rect);
	}

	eq(other: PeerFill): boolean {
		return other.fill === this.fill && this.rect.eq(other.rect);
	}
}

const redraw = Annotation.define<true>();

interface CaretsConfig {
	text: Y.Text;
	presence: Presence;
	positions: PositionMap;
}

function hasFocus(view: EditorView): boolean {
	return view.hasFocus && view.dom.ownerDocument.hasFocus();
}

function caretDecorations(carets: PeerCaret[]): DecorationSet {
	return Decoration.set(
		carets.map((caret) =>
			Decoration.widget({
				// Outside the peer's selection, so our own caret beside it stays visible.
				side: caret.head > caret.anchor ? -1 : 1,
				widget: new PeerCaretWidget(caret.color, caret.name)
			}).range(caret.head)
		),
		true
	);
}

function peerFills(view: EditorView, carets: PeerCaret[]): LayerMarker[] {
	const markers: LayerMarker[] = [];
	for (const caret of carets) {
		if (caret.anchor === caret.head) continue;
		const from = Math.min(caret.anchor, caret.head);
		const to = Math.max(caret.anchor, caret.head);
		const fill = selectionFill(caret.color);
		const range = EditorSelection.range(from, to);
		for (const rect of RectangleMarker.forRange(view, 'cm-peerSelection', range))
			markers.push(new PeerFill(rect, fill));
	}
	return markers;
}

/**
 * The presence side of the editor: publishes our main selection as `cursor` while the editor
 * and the page have focus (null otherwise), and draws the other clients' carets and selections.
 */
export function presenceCarets(
	text: Y.Text,
	presence: Presence,
	positions: PositionMap = samePositions
): Extension {
	const config: CaretsConfig = { text, presence, positions };

	const carets = ViewPlugin.fromClass(
		class implements PluginValue {
			carets: PeerCaret[];
			decorations: DecorationSet;

			constructor(readonly view: EditorView) {
				this.carets = peerCarets(
					config.text,
					config.presence,
					view.state.doc.length,
					config.positions
				);
				this.decorations = caretDecorations(this.carets);
				config.presence.on('change', this.onChange);
				// Switching to another application blurs the page without always moving the
				// focus inside it.
				window.addEventListener('blur', this.onWindowFocus);
				window.addEventListener('focus', this.onWindowFocus);
			}

			private readonly onChange = ({
				added,
				updated,
				removed
			}: {
				added: number[];
				updated: number[];
				removed: number[];
			}): void => {
				const own = config.presence.clientID;
				if ([...added, ...updated, ...removed].some((id) => id !== own))
					this.view.dispatch({ annotations: redraw.of(true) });
			};

			private readonly onWindowFocus = (): void => this.publishCursor();

			update(update: ViewUpdate): void {
				this.publishCursor();
				if (
					update.docChanged ||
					update.transactions.some((transaction) => transaction.annotation(redraw))
				) {
					this.carets = peerCarets(
						config.text,
						config.presence,
						update.state.doc.length,
						config.positions
					);
					this.decorations = caretDecorations(this.carets);
				}
			}

			private publishCursor(): void {
				const { presence, text, positions } = config;
				const state = presence.getLocalState();
				if (state === null) return;
				const current = state.cursor as Partial<PresenceCursor> | null | undefined;
				if (!hasFocus(this.view)) {
					if (current != null) presence.setLocalStateField('cursor', null);
					return;
				}
				const { anchor, head } = this.view.state.selection.main;
				const next: PresenceCursor = {
					anchor: relativePositionAt(text, positions.toShared(anchor)),
					head: relativePositionAt(text, positions.toShared(head))
				};
				if (
					current &&
					samePosition(current.anchor, next.anchor) &&
					samePosition(current.head, next.head)
				)
					return;
				presence.setLocalStateField('cursor', next);
			}

			destroy(): void {
				config.presence.off('change', this.onChange);
				window.removeEventListener('blur', this.onWindowFocus);
				window.removeEventListener('focus', this.onWindowFocus);
			}
		},
		{ decorations: (plugin) => plugin.decorations }
	);

	const fills = layer({
		above: false,
		class: 'cm-peerSelectionLayer',
		markers: (view) => peerFills(view, view.plugin(carets)?.carets ?? []),
		update: (update) =>
			update.docChanged ||
			update.transactions.some((transaction) => transaction.annotation(redraw) !== undefined)
	});

	return [carets, fills, caretTheme];
}

const caretTheme = EditorView.baseTheme({
	'.cm-peerCaret': {
		position: 'relative',
		borderLeft: '2px solid',
		marginLeft: '-1px',
		marginRight: '-1px',
		boxSizing: 'border-box'
	},
	'.cm-peerCaretName': {
		position: 'absolute',
		bottom: '100%',
		left: '-2px',
		padding: '0 4px',
		borderRadius: '3px 3px 3px 0',
		color: '#fff',
		fontSize: '0.75em',
		lineHeight: '1.4',
		whiteSpace: 'nowrap',
		userSelect: 'none',
		pointerEvents: 'none',
		opacity: '0',
		transition: 'opacity 0.2s',
		zIndex: '10'
	},
	'.cm-peerCaret:hover > .cm-peerCaretName': { opacity: '1' }
});
