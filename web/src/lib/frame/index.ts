// The frame around every page: the root layout with its sidebar, navigation and shortcuts, the
// error page, the typeface, the Admin check and the shared styles.
export { default as RootLayout } from './RootLayout.svelte';
export { default as ErrorPage } from './ErrorPage.svelte';
export { isAdminUser } from './admin';
export {
	DEFAULT_TYPEFACE,
	TYPEFACES,
	TYPEFACE_SETTING,
	applyTypeface,
	normalizeTypeface,
	typefaceFamily
} from './typeface';
export type { TypefaceOption } from './typeface';
export { supportsCornerShape } from './squircle';
