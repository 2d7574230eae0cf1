// The text face of the whole client, chosen by the setting "tavelo-sans-typeface".

export const TYPEFACE_SETTING = 'tavelo-sans-typeface';
export const DEFAULT_TYPEFACE = 'miranda-sans';

export interface TypefaceOption {
	id: string;
	label: string;
	family: string;
}

export const TYPEFACES: readonly TypefaceOption[] = [
	{
		id: DEFAULT_TYPEFACE,
		label: 'Miranda Sans',
		family: "'Miranda Sans Variable', system-ui, -apple-system, 'Segoe UI', sans-serif"
	}
];

/** A known typeface id; anything else, a stored value from a later version included, is the default. */
export function normalizeTypeface(id: unknown): string {
	return TYPEFACES.some((option) => option.id === id) ? (id as string) : DEFAULT_TYPEFACE;
}

export function typefaceFamily(id: unknown): string {
	const known = normalizeTypeface(id);
	return (TYPEFACES.find((option) => option.id === known) ?? TYPEFACES[0]).family;
}

/** Sets the body and heading faces on the document root; returns the id that was applied. */
export function applyTypeface(id: unknown): string {
	const known = normalizeTypeface(id);
	if (typeof document !== 'undefined') {
		const style = document.documentElement.style;
		style.setProperty('--font-body', typefaceFamily(known));
		style.setProperty('--font-heading', typefaceFamily(known));
	}
	return known;
}
