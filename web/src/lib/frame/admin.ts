// Whether the Admin links show. Only a hint for the interface: the relay decides who may read
// the user list.
import type { UserRecord } from '$lib/auth';
import { PUBLIC_ADMIN_EMAIL } from '$lib/config';

type AdminFields = Pick<UserRecord, 'role' | 'email'>;

export function isAdminUser(
	user: Partial<AdminFields> | null | undefined,
	adminEmail: string = PUBLIC_ADMIN_EMAIL
): boolean {
	if (!user) return false;
	const roles = typeof user.role === 'string' ? user.role.split(',') : [];
	if (roles.some((role) => role.trim().toLowerCase() === 'admin')) return true;
	const wanted = adminEmail.trim().toLowerCase();
	return (
		wanted !== '' && typeof user.email === 'string' && user.email.trim().toLowerCase() === wanted
	);
}
