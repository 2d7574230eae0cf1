// The relay's collaborator and invitation calls. The relay keeps who may do what; the client only
// asks and shows the answers.
import {
	SHARING_API_TEXTS,
	getSession,
	relayApiRequest,
	type AuthResult,
	type RelayApiRequest,
	type SessionData
} from '$lib/auth';
import { syncUrl } from '$lib/config/endpoints';

export type ShareRole = 'editor' | 'viewer';
export type CollaboratorRole = 'owner' | ShareRole;

/** The fields a person's label is made from. */
export interface PersonFields {
	userId?: string | null;
	displayUsername?: string | null;
	name?: string | null;
	email?: string | null;
	username?: string | null;
	nickname?: string | null;
}

export interface Collaborator extends PersonFields {
	userId: string;
	role: CollaboratorRole;
}

export interface DocumentInvite extends PersonFields {
	id: string;
	role: ShareRole;
}

export interface ReceivedInvite {
	id: string;
	title: string;
	invitedBy: string;
	role: ShareRole;
	createdAt: string;
}

export interface SentInvite {
	id: string;
	documentId: string;
	title: string;
	invitee?: string | null;
	status: 'pending' | 'accepted' | 'declined';
	createdAt: string;
	respondedAt?: string | null;
}

export interface AcceptedShare {
	documentId: string;
	title: string;
	role: ShareRole;
}

export interface EmailResult {
	emailSent: boolean;
	emailError?: string;
}

export type AddCollaboratorResult =
	{ collaborator: Collaborator } | ({ invite: DocumentInvite } & EmailResult);

export interface CollaboratorList {
	collaborators: Collaborator[];
	invites: DocumentInvite[];
}

export interface SharingApi {
	sharingAvailable(): boolean;
	listCollaborators(documentId: string): Promise<CollaboratorList>;
	addCollaborator(
		documentId: string,
		identifier: string,
		role: ShareRole
	): Promise<AddCollaboratorResult>;
	removeCollaborator(documentId: string, userId: string): Promise<void>;
	leaveSharedNote(documentId: string): Promise<void>;
	resendInvite(documentId: string, inviteId: string): Promise<EmailResult>;
	withdrawInvite(documentId: string, inviteId: string): Promise<void>;
	listReceivedInvites(): Promise<ReceivedInvite[]>;
	listSentInvites(): Promise<SentInvite[]>;
	acceptInvite(inviteId: string): Promise<AcceptedShare>;
	declineInvite(inviteId: string): Promise<void>;
	acceptInviteByToken(token: string): Promise<AcceptedShare>;
}

export interface SharingApiOptions {
	request: RelayApiRequest;
	getSession(): Promise<AuthResult<SessionData | null>>;
	syncUrl(): string;
}

// Every id is one path segment: an id holding "/", "?" or ".." must not aim the user's token at
// another endpoint of the relay.
const seg = encodeURIComponent;

const listOf = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

export function createSharingApi({ request, getSession, syncUrl }: SharingApiOptions): SharingApi {
	const call = <T>(path: string, init: RequestInit = {}): Promise<T | undefined> =>
		request<T>(path, init, SHARING_API_TEXTS);
	const post = <T>(path: string): Promise<T | undefined> => call<T>(path, { method: 'POST' });
	const del = async (path: string): Promise<void> => {
		await call(path, { method: 'DELETE' });
	};
	const documentPath = (id: string): string => `/api/documents/${seg(id)}`;

	async function accepted(path: string): Promise<AcceptedShare> {
		const answer = await post<{ accepted?: AcceptedShare }>(path);
		if (!answer?.accepted) throw new Error('The relay gave no accepted note.');
		return answer.accepted;
	}

	const api: SharingApi = {
		sharingAvailable: () => syncUrl() !== '',

		async listCollaborators(documentId) {
			const answer = await call<Partial<CollaboratorList>>(
				`${documentPath(documentId)}/collaborators`
			);
			return {
				collaborators: listOf<Collaborator>(answer?.collaborators),
				invites: listOf<DocumentInvite>(answer?.invites)
			};
		},

		async addCollaborator(documentId, identifier, role) {
			const answer = await call<AddCollaboratorResult>(
				`${documentPath(documentId)}/collaborators`,
				{
					method: 'POST',
					headers: { 'Content-Type': 'application/json' },
					body: JSON.stringify({ identifier, role })
				}
			);
			if (!answer) throw new Error('The relay gave no answer.');
			return answer;
		},

		removeCollaborator: (documentId, userId) =>
			del(`${documentPath(documentId)}/collaborators/${seg(userId)}`),

		async leaveSharedNote(documentId) {
			const { data } = await getSession().catch(() => ({ data: null }));
			const userId = data?.user?.id;
			if (!userId) throw new Error(SHARING_API_TEXTS.noSession);
			await api.removeCollaborator(documentId, userId);
		},

		async resendInvite(documentId, inviteId) {
			const answer = await post<EmailResult>(
				`${documentPath(documentId)}/invites/${seg(inviteId)}/resend`
			);
			return answer ?? { emailSent: false };
		},

		withdrawInvite: (documentId, inviteId) =>
			del(`${documentPath(documentId)}/invites/${seg(inviteId)}`),

		async listReceivedInvites() {
			return listOf<ReceivedInvite>((await call<{ invites?: unknown }>('/api/invites'))?.invites);
		},

		async listSentInvites() {
			return listOf<SentInvite>((await call<{ invites?: unknown }>('/api/invites/sent'))?.invites);
		},

		acceptInvite: (inviteId) => accepted(`/api/invites/${seg(inviteId)}/accept`),

		async declineInvite(inviteId) {
			await post(`/api/invites/${seg(inviteId)}/decline`);
		},

		acceptInviteByToken: (token) => accepted(`/api/invites/token/${seg(token)}/accept`)
	};
	return api;
}

export const sharingApi: SharingApi = createSharingApi({
	request: relayApiRequest,
	getSession,
	syncUrl
});

export const {
	sharingAvailable,
	listCollaborators,
	addCollaborator,
	removeCollaborator,
	leaveSharedNote,
	resendInvite,
	withdrawInvite,
	listReceivedInvites,
	listSentInvites,
	acceptInvite,
	declineInvite,
	acceptInviteByToken
} = sharingApi;
