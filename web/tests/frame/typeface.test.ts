// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { applyTypeface, normalizeTypeface, typefaceFamily } from '$lib/frame/typeface';

const MIRANDA = "'Miranda Sans Variable', system-ui, -apple-system, 'Segoe UI', sans-serif";

describe('typeface', () => {
	it.each([['miranda-sans'], ['unknown-face'], [''], [null], [42]])(
		'%s counts as Miranda Sans',
		(id) => {
			expect(normalizeTypeface(id)).toBe('miranda-sans');
			expect(typefaceFamily(id)).toBe(MIRANDA);
		}
	);

	it('sets the body and heading faces on the document root', () => {
		expect(applyTypeface('something-else')).toBe('miranda-sans');
		const style = document.documentElement.style;
		expect(style.getPropertyValue('--font-body')).toBe(MIRANDA);
		expect(style.getPropertyValue('--font-heading')).toBe(MIRANDA);
	});
});
