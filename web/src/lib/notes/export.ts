// Export of one note as a Markdown file: the desktop build asks where with the
// native save dialog and lets the shell write it; a browser downloads it.
import { isDesktop } from '$lib/platform/platform';
import { invoke } from '$lib/platform/bridge';
import { exportFileName } from './title';

export interface ExportDeps {
	desktop: boolean;
	invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
	download: (fileName: string, text: string) => void;
}

function download(fileName: string, text: string): void {
	const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown;charset=utf-8' }));
	const link = document.createElement('a');
	link.href = url;
	link.download = fileName;
	document.body.append(link);
	link.click();
	link.remove();
	setTimeout(() => URL.revokeObjectURL(url), 0);
}

/**
 * Resolves when the file is written or the dialog was cancelled; a failed write rejects with
 * the shell's error text.
 */
export async function exportMarkdown(
	title: string,
	text: string,
	deps: ExportDeps = { desktop: isDesktop, invoke, download }
): Promise<void> {
	const fileName = exportFileName(title) + '.md';
	if (!deps.desktop) return deps.download(fileName, text);
	const path = await deps.invoke('plugin:dialog|save', {
		options: {
			title: 'Export note as Markdown',
			defaultPath: fileName,
			filters: [{ name: 'Markdown', extensions: ['md'] }]
		}
	});
	if (typeof path !== 'string' || path === '') return;
	await deps.invoke('export_markdown_file', { path, content: text });
}
