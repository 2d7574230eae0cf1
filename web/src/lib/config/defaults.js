// The built-in servers, used when the build's public environment names none (the desktop
// build always). Plain JavaScript: the build's own configuration reads them too, for the
// desktop page's content-security policy.

export const DEFAULT_AUTH_URL = 'http://127.0.0.1:8787';
export const DEFAULT_RELAY_URL = 'ws://127.0.0.1:8788/sync';
export const DEFAULT_WEB_URL = 'http://127.0.0.1:8790';
