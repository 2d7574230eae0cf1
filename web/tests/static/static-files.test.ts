// Facts about the files in static/ and the desktop icons that the shell and browsers rely on
// without checking them themselves.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const web = fileURLToPath(new URL('../../', import.meta.url));
const read = (path: string) => readFileSync(web + path);

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

/** Width, height, bit depth and colour type from a PNG's IHDR chunk, which must come first. */
function pngHeader(file: Buffer) {
	expect(file.subarray(0, 8).equals(PNG_SIGNATURE), 'PNG signature').toBe(true);
	expect(file.toString('latin1', 12, 16), 'first chunk').toBe('IHDR');
	return {
		width: file.readUInt32BE(16),
		height: file.readUInt32BE(20),
		bitDepth: file.readUInt8(24),
		colourType: file.readUInt8(25)
	};
}

const RGBA = 6;

describe('PNG icons are 8-bit RGBA of the expected size', () => {
	it.each([
		['static/favicon.png', 1024],
		['static/favicon-dark.png', 1024],
		['static/tavelo.icon/Assets/Icon-Light.png', 1024],
		['static/tavelo.icon/Assets/Icon-Dark.png', 1024],
		['../desktop/config/icons/app-icon-light.png', 256],
		['../desktop/config/icons/app-icon-dark.png', 256]
	])('%s is %i square', (path, size) => {
		expect(pngHeader(read(path))).toEqual({
			width: size,
			height: size,
			bitDepth: 8,
			colourType: RGBA
		});
	});
});

describe('icon copies', () => {
	// The shell's asset table stores identical files once, so these must stay byte copies.
	it.each([
		['static/tavelo.icon/Assets/Icon-Light.png', 'static/favicon.png'],
		['static/tavelo.icon/Assets/Icon-Dark.png', 'static/favicon-dark.png']
	])('%s is a byte copy of %s', (copy, original) => {
		expect(read(copy).equals(read(original))).toBe(true);
	});

	it.each([
		['static/favicon.png', 'static/favicon-dark.png'],
		['../desktop/config/icons/app-icon-light.png', '../desktop/config/icons/app-icon-dark.png']
	])('%s differs from %s', (light, dark) => {
		expect(read(light).equals(read(dark))).toBe(false);
	});
});

describe('manifest.webmanifest', () => {
	const manifest = JSON.parse(read('static/manifest.webmanifest').toString('utf8'));

	it.each([
		['name', 'Tavelo'],
		['short_name', 'Tavelo'],
		['description', 'Collaborative markdown notes'],
		['start_url', '/'],
		['scope', '/'],
		['display', 'standalone'],
		['background_color', '#ffffff'],
		['theme_color', '#cfd6d3']
	])('%s is %s', (field, value) => {
		expect(manifest[field]).toBe(value);
	});

	it('lists the 1024 px favicon as its only icon, and that file exists at that size', () => {
		expect(manifest.icons).toEqual([
			{ src: '/favicon.png', sizes: '1024x1024', type: 'image/png' }
		]);
		const { width, height } = pngHeader(read('static' + manifest.icons[0].src));
		expect(`${width}x${height}`).toBe(manifest.icons[0].sizes);
	});
});

describe('robots.txt', () => {
	it('allows everything and says nothing else', () => {
		const lines = read('static/robots.txt').toString('utf8').split(/\r?\n/);
		if (lines.at(-1) === '') lines.pop();
		expect(lines).toEqual(['User-agent: *', 'Allow: /']);
	});
});
