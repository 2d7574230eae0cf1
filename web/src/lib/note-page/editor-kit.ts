// The raw editor's code, loaded the first time a note is shown raw (or a moment after a note
// opened in the preview). Most of the note page's code is the editor's: a note that opens in the
// preview, the welcome note on a first start among them, paints without waiting for it.
export type EditorKit = typeof import('$lib/editor');

let loading: Promise<EditorKit> | null = null;

/** The editor's module; a load that failed is tried again by the next call. */
export function loadEditorKit(): Promise<EditorKit> {
	loading ??= import('$lib/editor').catch((error: unknown) => {
		loading = null;
		throw error;
	});
	return loading;
}
