import { describe, expect, it } from 'vitest';

import { exportMarkdown } from '$lib/notes/export';

function shell(dialogAnswer: unknown, writeFails?: string) {
	const calls: [string, unknown][] = [];
	return {
		calls,
		invoke: async (cmd: string, args?: Record<string, unknown>) => {
			calls.push([cmd, args]);
			if (cmd === 'plugin:dialog|save') return dialogAnswer;
			if (writeFails) throw writeFails;
			return null;
		}
	};
}

describe('exportMarkdown', () => {
	it('asks for a place with the save dialog and has the shell write the text there', async () => {
		const s = shell('/home/me/Plans- 2027.md');
		await exportMarkdown('Plans: 2027', '# Plans: 2027\n', {
			desktop: true,
			invoke: s.invoke,
			download: () => {}
		});
		expect(s.calls).toEqual([
			[
				'plugin:dialog|save',
				{
					options: {
						title: 'Export note as Markdown',
						defaultPath: 'Plans- 2027.md',
						filters: [{ name: 'Markdown', extensions: ['md'] }]
					}
				}
			],
			['export_markdown_file', { path: '/home/me/Plans- 2027.md', content: '# Plans: 2027\n' }]
		]);
	});

	it('writes nothing when the dialog is cancelled, and passes a failed write on', async () => {
		const cancelled = shell(null);
		await exportMarkdown('x', 'y', { desktop: true, invoke: cancelled.invoke, download: () => {} });
		expect(cancelled.calls.map(([cmd]) => cmd)).toEqual(['plugin:dialog|save']);

		const failing = shell('/ro/x.md', 'Permission denied (os error 13)');
		await expect(
			exportMarkdown('x', 'y', { desktop: true, invoke: failing.invoke, download: () => {} })
		).rejects.toBe('Permission denied (os error 13)');
	});

	it('downloads the file in a browser build', async () => {
		const downloads: [string, string][] = [];
		await exportMarkdown('', 'text', {
			desktop: false,
			invoke: async () => {
				throw new Error('no shell in a browser');
			},
			download: (name, text) => downloads.push([name, text])
		});
		expect(downloads).toEqual([['note.md', 'text']]);
	});
});
