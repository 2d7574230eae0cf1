export {
	PUSH_CONCURRENCY,
	SYNC_ONCE_LIMIT_MS,
	UNSYNCED_HINT,
	connectIndex,
	connectNote,
	createSyncClient,
	getRelayCredentials,
	pushLocalNotes,
	relayAddress,
	staleSyncNotes,
	syncClient,
	unsyncedNotes,
	syncOnce
} from './sync-client';
export type { RelayCredentials, SyncClient, SyncClientDeps, SyncOnceResult } from './sync-client';
export { RelayConnection, reconnectDelay } from './relay-connection';
export type { RelayConnectionOptions, WebSocketFactory, WebSocketLike } from './relay-connection';
