export {
	AUTH_BASE_URL,
	LEGACY_TOKEN_SETTING,
	authBaseUrl,
	authClient,
	createAuthClient,
	ensureSession,
	getSession,
	mayBeSignedIn,
	signOut
} from './auth-client';
export type {
	AuthClient,
	AuthClientOptions,
	AuthError,
	AuthResult,
	SessionData,
	SessionRecord,
	SettingsAccess,
	UserRecord
} from './auth-client';
export { createKeyringTokenStore } from './desktop-token';
export type { ShellInvoke, TokenStore } from './desktop-token';
export {
	ADMIN_API_TEXTS,
	PROFILE_PICTURE_API_TEXTS,
	SHARING_API_TEXTS,
	createRelayApiRequest,
	relayApiRequest
} from './relay-api';
export type { RelayApiOptions, RelayApiRequest, RelayApiTexts } from './relay-api';
