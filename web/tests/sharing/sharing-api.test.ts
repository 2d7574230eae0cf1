// The sharing calls against the development account server and relay, each its own process:
// adding, listing, leaving, invitations by e-mail, and ids that would reach other endpoints if
// they went into the path as they are.
import 'fake-indexeddb/auto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createRelayApiRequest, type AuthResult, type SessionData } from '$lib/auth';
import { listActivity } from '$lib/activity';
import { getNote, listNotes, putNote } from '$lib/notes';
import { createSharingApi, joinSharedNote, type SharingApi } from '$lib/sharing';
import { startAccountServer, startRelay, type Relay } from '../../../dev/servers/harness.mjs';
import { noteIdOf } from '../notes/note-ids';

const ORIGIN = 'http://127.0.0.1:8790';
// A guard against hanging servers, not a measurement: sign-ups hash passwords, slow on a busy machine.
const GUARD = { timeout: 60_000 };
let accounts: Awaited<ReturnType<typeof startAccountServer>>;
let relay: Relay;

beforeAll(async () => {
	accounts = await startAccountServer();
	relay = await startRelay({ authUrl: accounts.url });
}, GUARD.timeout);

afterAll(async () => {
	await relay?.stop();
	await accounts?.stop();
});

interface Account {
	id: string;
	email: string;
	api: SharingApi;
}

let people = 0;
async function signUp(name: string, email = `${name}-${++people}@example.test`): Promise<Account> {
	const response = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
		method: 'POST',
		headers: { origin: ORIGIN, 'content-type': 'application/json' },
		body: JSON.stringify({ email, password: 'correct horse 2', name, username: `${name}${people}` })
	});
	expect(response.status).toBe(200);
	// Each person owns their address: invitations and shares by address need it verified.
	await accounts.verifyEmail(email);
	const body = (await response.json()) as SessionData;
	const session = { user: body.user, session: { token: response.headers.get('set-auth-token')! } };
	return { id: body.user.id, email, api: apiFor(async () => ({ data: session, error: null })) };
}

function apiFor(getSession: () => Promise<AuthResult<SessionData | null>>): SharingApi {
	const syncUrl = () => relay.url;
	const request = createRelayApiRequest({
		getSession,
		syncUrl,
		apiOrigin: (url) => new URL(url.replace(/^ws/, 'http')).origin,
		fetch: (input, init) => fetch(input, init)
	});
	return createSharingApi({ request, getSession, syncUrl });
}

const signedOut = apiFor(async () => ({ data: null, error: null }));

describe('SharingApi on the dev relay', GUARD, () => {
	it('adds an existing user, lists them, and lets them leave again', async () => {
		const owner = await signUp('olga');
		const guest = await signUp('gita');
		const note = 'note-add-leave';
		await owner.api.listCollaborators(note); // the first to ask about a new note owns it

		const added = await owner.api.addCollaborator(note, guest.email.toUpperCase(), 'viewer');
		expect(added).toMatchObject({ collaborator: { userId: guest.id, role: 'viewer' } });
		const listed = await guest.api.listCollaborators(note);
		expect(listed.collaborators.map((c) => [c.userId, c.role])).toEqual([
			[owner.id, 'owner'],
			[guest.id, 'viewer']
		]);
		expect(listed.invites).toEqual([]);

		await expect(guest.api.removeCollaborator(note, owner.id)).rejects.toThrow(
			/only the note's owner/i
		);
		await guest.api.leaveSharedNote(note);
		await expect(guest.api.listCollaborators(note)).rejects.toThrow('Note not found');
		expect((await owner.api.listCollaborators(note)).collaborators).toHaveLength(1);
	});

	it('invites an address without an account; the invitee accepts by the mailed link', async () => {
		const owner = await signUp('omar');
		const note = 'note-invite';
		await owner.api.listCollaborators(note);
		const email = `ivy-${Date.now()}@example.test`;

		const added = await owner.api.addCollaborator(note, email, 'editor');
		expect(added).toMatchObject({ invite: { role: 'editor', email }, emailSent: true });
		const { invites } = await owner.api.listCollaborators(note);
		expect(invites.map((i) => i.email)).toEqual([email]);
		expect(await owner.api.resendInvite(note, invites[0].id)).toEqual({ emailSent: true });

		const mails = accounts.outbox().filter((m) => m.to === email);
		expect(mails).toHaveLength(2);
		const token = decodeURIComponent(new URL(mails[0].link).pathname.split('/').pop()!);

		const invitee = await signUp('ivy', email);
		expect((await invitee.api.listReceivedInvites()).map((i) => i.role)).toEqual(['editor']);
		const accepted = await invitee.api.acceptInviteByToken(token);
		expect(accepted).toEqual({ documentId: note, title: 'Untitled', role: 'editor' });
		expect(await invitee.api.listReceivedInvites()).toEqual([]);
		const [sent] = await owner.api.listSentInvites();
		expect(sent).toMatchObject({ documentId: note, status: 'accepted' });
	});

	it('sends every id as one path segment', async () => {
		const owner = await signUp('odin');
		const other = await signUp('olaf');
		// Unencoded, these would list the owner's sent invitations, or remove a collaborator of
		// another note.
		const crafted = ['../../invites/sent', 'x/collaborators/y', 'a?b#c', '%2e%2e'];
		for (const id of crafted) {
			const { collaborators } = await owner.api.listCollaborators(id);
			expect(
				collaborators.map((c) => c.role),
				id
			).toEqual(['owner']);
			await owner.api.addCollaborator(id, other.email, 'editor');
			expect((await other.api.listCollaborators(id)).collaborators, id).toHaveLength(2);
		}
		await expect(other.api.acceptInviteByToken('a/b?c')).rejects.toThrow('Invitation not found');
		await expect(other.api.acceptInvite('../../documents/x/collaborators')).rejects.toThrow(
			'Invitation not found'
		);
	});

	it('says what is wrong without a session or without a relay', async () => {
		await expect(signedOut.listReceivedInvites()).rejects.toThrow('Sign in to manage sharing.');
		await expect(signedOut.leaveSharedNote('any')).rejects.toThrow('Sign in to manage sharing.');
		const noRelay = createSharingApi({
			request: async () => undefined,
			getSession: async () => ({ data: null, error: null }),
			syncUrl: () => ''
		});
		expect(noRelay.sharingAvailable()).toBe(false);
		expect(signedOut.sharingAvailable()).toBe(true);
	});
});

describe('joinSharedNote', () => {
	it.each([
		[
			'a line break and a second id',
			`f00dbabe-0000-4000-8000-000000000001\nid: ${noteIdOf('victim')}`
		],
		['path characters', '../../activity?tab=x#y'],
		['upper case', noteIdOf('upper').toUpperCase()]
	])('takes no share named with %s, and records nothing', async (_, documentId) => {
		const before = listActivity().length;
		await expect(joinSharedNote({ documentId, title: 'Crafted', role: 'editor' })).rejects.toThrow(
			'does not open'
		);
		expect(getNote(documentId)).toBeUndefined();
		expect(listNotes().some((note) => note.title === 'Crafted')).toBe(false);
		expect(listActivity().length).toBe(before);
	});

	it('replaces a note already in the index with the share role and new times', async () => {
		const old = '2020-01-01T00:00:00.000Z';
		const joined = noteIdOf('joined');
		putNote({ id: joined, title: 'Old', createdAt: old, updatedAt: old, role: 'viewer' });
		await joinSharedNote({ documentId: joined, title: 'Plans', role: 'editor' });
		const note = getNote(joined);
		expect(note).toMatchObject({ id: joined, title: 'Plans', role: 'editor' });
		expect(note!.createdAt > old && note!.createdAt === note!.updatedAt).toBe(true);
	});
});
