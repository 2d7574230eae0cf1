// The pages that work without a signed-in user: sign-in, account creation and password reset.
export { default as AuthPage } from './AuthPage.svelte';
export { default as ResetPasswordPage } from './ResetPasswordPage.svelte';
export { DEFAULT_TARGET, nextQuery, nextTarget } from './next-target';
export { resetLinkTarget, resetRequestErrorText } from './password-reset';
