// In a browser-like test environment the build's public environment is read from the global
// the served page would carry; a test run has no page, so it starts empty there.
const page = globalThis as { __sveltekit_dev?: { env: Record<string, string> } };
page.__sveltekit_dev ??= { env: {} };
