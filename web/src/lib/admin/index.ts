// The administration page: every user of the service with the counts of their notes.
export { default as AdminPage } from './AdminPage.svelte';
export { ADMIN_COUNTS_TAG, fetchAdminUsers } from './admin-api';
export type { AdminUser } from './admin-api';
export { adminDate, adminUserInitial, adminUserName, userCountLabel } from './admin-format';
export { ADMIN_OFFLINE_TEXT, AdminPageState } from './admin-page.svelte';
export type { AdminPageDeps } from './admin-page.svelte';
