// Build-time configuration of the client. The values come from the public environment of the
// build (_app/env.js); the desktop build strips them all, so it always runs on the defaults.
// Read through the dynamic module because the static one refuses to build when a variable is
// not set at all, which is exactly the desktop build's case.
import { env } from '$env/dynamic/public';
import { DEFAULT_AUTH_URL, DEFAULT_RELAY_URL, DEFAULT_WEB_URL } from './defaults.js';

/** True when the bundle was built with TAVELO_NO_RELAY=1: no relay unless one is configured. */
declare const __TAVELO_NO_RELAY__: boolean;

export { DEFAULT_AUTH_URL, DEFAULT_WEB_URL };
export const DEFAULT_SYNC_URL = __TAVELO_NO_RELAY__ ? '' : DEFAULT_RELAY_URL;

/** Base URL of the account server; empty selects DEFAULT_AUTH_URL. */
export const PUBLIC_AUTH_URL: string = env.PUBLIC_AUTH_URL ?? '';
/** WebSocket URL of the relay; empty selects DEFAULT_SYNC_URL. */
export const PUBLIC_SYNC_URL: string = env.PUBLIC_SYNC_URL ?? '';
/** Public origin of the web client; empty selects DEFAULT_WEB_URL. */
export const PUBLIC_WEB_URL: string = env.PUBLIC_WEB_URL ?? '';
/** Address of the administrator; empty matches nobody. */
export const PUBLIC_ADMIN_EMAIL: string = env.PUBLIC_ADMIN_EMAIL ?? '';
