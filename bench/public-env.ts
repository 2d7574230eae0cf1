// The page is not a SvelteKit app, so the client's public build environment is empty here:
// every setting falls back to its default, and the bench passes the relay address itself.
export const env: Record<string, string | undefined> = {};
