// Sharing notes with other users: the relay's collaborator and invitation calls, the share
// dialog, the invitation page, and joining an accepted share.
export {
	acceptInvite,
	acceptInviteByToken,
	addCollaborator,
	createSharingApi,
	declineInvite,
	leaveSharedNote,
	listCollaborators,
	listReceivedInvites,
	listSentInvites,
	removeCollaborator,
	resendInvite,
	sharingApi,
	sharingAvailable,
	withdrawInvite
} from './sharing-api';
export type {
	AcceptedShare,
	AddCollaboratorResult,
	Collaborator,
	CollaboratorList,
	CollaboratorRole,
	DocumentInvite,
	EmailResult,
	PersonFields,
	ReceivedInvite,
	SentInvite,
	ShareRole,
	SharingApi,
	SharingApiOptions
} from './sharing-api';
export { joinSharedNote } from './join-shared-note';
export { inviteeLabel, notePath, personLabel, roleLabel } from './person';
export { default as ShareDialog } from './ShareDialog.svelte';
export { default as InvitePage } from './InvitePage.svelte';
