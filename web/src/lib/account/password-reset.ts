// The parts of a password reset that do not depend on the page: where the mailed link leads,
// and how the server's refusals read to the user.

/**
 * The page the account server's mailed link leads to. A browser build links to itself; the
 * desktop build's own origin cannot be opened from a mail program, so it links to the public
 * web client.
 */
export function resetLinkTarget(desktop: boolean, pageOrigin: string, webUrl: string): string {
	const origin = desktop ? webUrl : pageOrigin;
	return origin.replace(/\/+$/, '') + '/reset-password';
}

/** The text for a refused reset-link request, from the server's message. */
export function resetRequestErrorText(message: string | undefined): string {
	if (!message) return 'Could not send a reset link.';
	if (message.includes('not configured') || message.includes("isn't enabled")) {
		return 'Password reset email is not configured yet.';
	}
	return message;
}
