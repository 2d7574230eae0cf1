// What the administration page shows: the user list, loaded once, then again after this
// device's notes have been pushed so that their counts are included.
import type { AdminUser } from './admin-api';

export interface AdminPageDeps {
	/** The relay's WebSocket URL; empty when there is none. */
	syncUrl(): string;
	fetchAdminUsers(): Promise<AdminUser[]>;
	pushLocalNotes(): Promise<void>;
}

export const ADMIN_OFFLINE_TEXT = 'Admin is unavailable offline.';
const LOAD_FAILED_TEXT = 'Could not load users.';

export class AdminPageState {
	users = $state<AdminUser[]>([]);
	loading = $state(true);
	error = $state('');

	private readonly deps: AdminPageDeps;
	private disposed = false;

	constructor(deps: AdminPageDeps) {
		this.deps = deps;
	}

	async load(): Promise<void> {
		if (!this.deps.syncUrl()) {
			this.error = ADMIN_OFFLINE_TEXT;
			this.loading = false;
			return;
		}
		this.loading = true;
		this.error = '';
		try {
			const users = await this.deps.fetchAdminUsers();
			if (this.disposed) return;
			this.users = users;
		} catch (failure) {
			if (this.disposed) return;
			this.error = (failure instanceof Error && failure.message) || LOAD_FAILED_TEXT;
		}
		this.loading = false;

		// The silent second load: whatever fails here leaves the page as it is.
		try {
			await this.deps.pushLocalNotes();
			if (this.disposed) return;
			const users = await this.deps.fetchAdminUsers();
			if (!this.disposed) this.users = users;
		} catch {
			// Nothing to show: the first load's result stands.
		}
	}

	dispose(): void {
		this.disposed = true;
	}
}
