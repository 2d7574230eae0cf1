// The user list of the administration page, from the relay's REST API. The relay answers only
// administrators; whoever else asks gets its refusal as the error.
import { ADMIN_API_TEXTS, relayApiRequest, type RelayApiRequest } from '$lib/auth';
import { relayPicture } from '$lib/config/endpoints';

/** One user of the service as the relay lists it, with the counts of their index. */
export interface AdminUser {
	id: string;
	name: string;
	email: string;
	emailVerified: boolean;
	image: string | null;
	username: string | null;
	displayUsername: string | null;
	nickname: string | null;
	totalNotes: number;
	collaborativeNotes: number;
	totalFolders: number;
	createdAt: string;
	lastLoginAt: string | null;
}

export const ADMIN_COUNTS_TAG = '[admin-counts]';

export async function fetchAdminUsers(
	request: RelayApiRequest = relayApiRequest
): Promise<AdminUser[]> {
	const body = await request<{ users?: AdminUser[] }>(
		'/api/admin/users',
		{ method: 'GET' },
		ADMIN_API_TEXTS
	);
	// A stored picture from anywhere but the relay is not shown: loading it would tell its host
	// that an administrator looked.
	const users = (Array.isArray(body?.users) ? body.users : []).map((user) => ({
		...user,
		image: relayPicture(user.image)
	}));
	console.info(
		`${ADMIN_COUNTS_TAG} received user note counts`,
		users.map(({ id, totalNotes, collaborativeNotes, totalFolders }) => ({
			id,
			totalNotes,
			collaborativeNotes,
			totalFolders
		}))
	);
	return users;
}
