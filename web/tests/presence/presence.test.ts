// Presence identities, the rule for taking peers' updates, and the timers, on y-protocols'
// presence objects wired to each other the way two connections to one relay would be.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The presence timers read the clock through a reference to Date.now taken when lib0 loads, so
// the fake clock has to be in place before any import.
vi.hoisted(() => {
	vi.useFakeTimers();
});

import { render } from 'svelte/server';
import {
	applyAwarenessUpdate,
	encodeAwarenessUpdate,
	removeAwarenessStates
} from 'y-protocols/awareness';
import * as encoding from 'lib0/encoding';
import * as Y from 'yjs';

import {
	PresenceAvatars,
	PresencePeers,
	createPresence,
	peersOf,
	presenceColor,
	presenceName,
	presenceUser,
	safeColor,
	safeImage,
	type Presence
} from '$lib/presence';

describe('who a user is shown as', () => {
	it.each([
		[{ displayUsername: '  Ada L ', name: 'Ada', username: 'ada' }, 'Ada L'],
		[{ name: ' Ada ', email: 'ada@example.org' }, 'Ada'],
		[{ name: 'ada@example.org', email: 'ada@example.org', username: 'ada' }, 'ada'],
		[{ name: 'x@y', email: 'other@example.org', nickname: 'Addy' }, 'Addy'],
		[{ name: 'same', email: 'same', username: ' ' }, null],
		[{ displayUsername: ' ', name: '', nickname: '' }, null],
		[{}, null]
	])('presenceName(%j) is %j', (user, expected) => {
		expect(presenceName(user)).toBe(expected);
	});

	it('colours a user by a hash of the id, the same everywhere', () => {
		expect(presenceColor('abc')).toBe('hsl(234 65% 55%)');
		expect(presenceColor('')).toBe('hsl(0 65% 55%)');
		// Long ids wrap the hash at 2^32 rather than losing precision.
		const id = 'x'.repeat(1000);
		let h = 0n;
		for (const c of id) h = (h * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n;
		expect(presenceColor(id)).toBe(`hsl(${h % 360n} 65% 55%)`);
	});

	it('presenceUser falls back to "Anonymous" and no image', () => {
		expect(presenceUser({ id: 'abc', name: 'a@b.c', email: 'a@b.c' })).toEqual({
			name: 'Anonymous',
			color: 'hsl(234 65% 55%)',
			image: null
		});
		expect(
			presenceUser({ id: 'abc', name: 'Bo', image: 'https://pics.example/bo.png' }).image
		).toBe('https://pics.example/bo.png');
	});
});

/** An update as a peer would send it: one entry of client, clock and state. */
function entry(client: number, clock: number, state: unknown): Uint8Array {
	const encoder = encoding.createEncoder();
	encoding.writeVarUint(encoder, 1);
	encoding.writeVarUint(encoder, client);
	encoding.writeVarUint(encoder, clock);
	encoding.writeVarString(encoder, JSON.stringify(state));
	return encoding.toUint8Array(encoder);
}

describe('taking peers’ updates', () => {
	let presence: Presence;
	beforeEach(() => {
		presence = createPresence(new Y.Doc());
	});
	afterEach(() => presence.destroy());

	it('takes a higher clock, and an equal clock only to remove', () => {
		const A = { user: { name: 'A' } };
		const steps: [clock: number, state: unknown, held: unknown][] = [
			[0, A, undefined], // a first state at clock 0 is not taken
			[1, A, A],
			[1, { user: { name: 'changed' } }, A], // equal clock, not a removal
			[0, null, A], // older
			[1, null, undefined], // equal clock removing a held state
			[1, A, undefined] // the removal's clock stays known
		];
		for (const [clock, state, held] of steps) {
			applyAwarenessUpdate(presence, entry(7, clock, state), 'relay');
			expect(presence.getStates().get(7)).toEqual(held);
		}
	});

	it('keeps the own state against a removal and outbids it next time', () => {
		presence.setLocalStateField('user', { name: 'me' });
		const own = presence.clientID;
		applyAwarenessUpdate(presence, entry(own, 5, null), 'relay');
		expect(presence.getLocalState()).toEqual({ user: { name: 'me' } });
		expect(presence.meta.get(own)?.clock).toBe(6);
	});

	it('a one-shot connection’s empty state and withdrawal under the same client id', () => {
		// The note page's state is at clock 3 on the peer; a one-shot sync of the same note
		// sends {} at clock 0 and then its withdrawal at clock 1: the peer keeps the state.
		const peer = createPresence(new Y.Doc());
		applyAwarenessUpdate(peer, entry(42, 3, { user: { name: 'page' } }), 'relay');
		applyAwarenessUpdate(peer, entry(42, 0, {}), 'relay');
		applyAwarenessUpdate(peer, entry(42, 1, null), 'relay');
		expect(peer.getStates().get(42)).toEqual({ user: { name: 'page' } });
		// A peer that only knew clock 1 drops it.
		applyAwarenessUpdate(peer, entry(43, 1, { user: { name: 'page' } }), 'relay');
		applyAwarenessUpdate(peer, entry(43, 1, null), 'relay');
		expect(peer.getStates().has(43)).toBe(false);
		peer.destroy();
	});
});

describe('timers', () => {
	it('renews the own state after 15 s and drops a silent peer after 30 s, sending the removal', () => {
		const mine = createPresence(new Y.Doc());
		const theirs = createPresence(new Y.Doc());
		theirs.setLocalStateField('user', { name: 'Bea', color: '#123456', image: null });
		applyAwarenessUpdate(mine, encodeAwarenessUpdate(theirs, [theirs.clientID]), 'relay');
		theirs.destroy(); // goes silent without a goodbye reaching us: nothing more is applied

		mine.setLocalStateField('user', { name: 'me' });
		const sent: { added: number[]; updated: number[]; removed: number[]; origin: unknown }[] = [];
		mine.on(
			'update',
			(change: { added: number[]; updated: number[]; removed: number[] }, origin: unknown) =>
				sent.push({ ...change, origin })
		);
		const peers = new PresencePeers(mine);
		expect(peers.peers.map((p) => p.name)).toEqual(['Bea']);

		vi.advanceTimersByTime(14_999);
		expect(sent).toEqual([]);
		vi.advanceTimersByTime(3_000); // the check after 15 s renews
		expect(sent).toEqual([{ added: [], updated: [mine.clientID], removed: [], origin: 'local' }]);
		const ownClock = mine.meta.get(mine.clientID)?.clock;
		expect(ownClock).toBe(2);

		vi.advanceTimersByTime(30_000 - 18_000 + 2_999);
		expect(peers.peers.map((p) => p.name)).toEqual([]);
		const removal = sent.find((s) => s.origin === 'timeout');
		expect(removal?.removed).toEqual([theirs.clientID]);
		// What the connection sends for it: that client's last clock with a null state.
		const other = createPresence(new Y.Doc());
		applyAwarenessUpdate(other, entry(theirs.clientID, 1, { user: { name: 'Bea' } }), 'relay');
		applyAwarenessUpdate(other, encodeAwarenessUpdate(mine, [theirs.clientID]), 'relay');
		expect(other.getStates().has(theirs.clientID)).toBe(false);

		peers.dispose();
		mine.destroy();
		other.destroy();
	});
});

describe('peers and their avatars', () => {
	it('takes only other clients with a user name, and nothing untrusted into the page', () => {
		const presence = createPresence(new Y.Doc());
		presence.setLocalStateField('user', { name: 'me' });
		const ann = 'http://127.0.0.1:8788/api/profile-picture/ann?v=2';
		const states: [number, unknown][] = [
			[11, { user: { name: 'Ann', color: 'hsl(10 65% 55%)', image: ann } }],
			[12, {}],
			[13, { user: { name: '' } }],
			[14, { user: { name: 42 } }],
			[15, { user: { name: 'Eve', color: 'red;background:url(x)', image: 'javascript:alert(1)' } }],
			[16, { user: 'Mallory' }],
			[17, { user: { name: 'Tom', color: '#222', image: 'https://tracker.example/seen.gif' } }]
		];
		for (const [client, state] of states)
			applyAwarenessUpdate(presence, entry(client, 1, state), 'relay');

		expect(peersOf(presence)).toEqual([
			{ clientId: 11, name: 'Ann', color: 'hsl(10 65% 55%)', image: ann },
			{ clientId: 15, name: 'Eve', color: 'hsl(0 0% 55%)', image: null },
			{ clientId: 17, name: 'Tom', color: '#222', image: null }
		]);
		removeAwarenessStates(presence, [11, 15, 17], 'relay');
		expect(peersOf(presence)).toEqual([]);
		presence.destroy();
	});

	it.each([
		['#a1b2c3', '#a1b2c3'],
		['rgb(1, 2, 3)', 'rgb(1, 2, 3)'],
		['rebeccapurple', 'rebeccapurple'],
		['url(https://x)', 'hsl(0 0% 55%)'],
		['red; color: blue', 'hsl(0 0% 55%)'],
		[7, 'hsl(0 0% 55%)']
	])('safeColor(%j) is %j', (value, expected) => expect(safeColor(value)).toBe(expected));

	const picture = 'http://127.0.0.1:8788/api/profile-picture/ann?v=1';
	it.each([
		[picture, picture],
		['https://pics.example/a.png', null],
		['http://pics.example/api/profile-picture/ann', null],
		['data:image/png;base64,AAAA', null],
		['javascript:alert(1)', null],
		['/relative.png', null],
		[null, null]
	])('safeImage(%j) is %j', (value, expected) => expect(safeImage(value)).toBe(expected));

	it('shows a picture, or the first character of the name on the peer’s colour', () => {
		const { body } = render(PresenceAvatars, {
			props: {
				peers: [
					{ clientId: 1, name: ' 𝒜da ', color: 'hsl(1 65% 55%)', image: null },
					{ clientId: 2, name: 'Bo', color: '#000', image: 'https://p.example/bo.png' },
					{ clientId: 3, name: '<b>', color: '#111', image: null }
				]
			}
		});
		expect(body).toContain('class="presence');
		expect(body).toContain('title=" 𝒜da , Bo, &lt;b>"');
		expect(body).toMatch(/-->𝒜<!--/); // the whole first code point, upper-cased where it can be
		expect(body).toMatch(/-->&lt;<!--/);
		expect(body).toContain('src="https://p.example/bo.png" alt="" referrerpolicy="no-referrer"');
		expect(body).toContain('background-color: hsl(1 65% 55%);');
		expect(body).not.toContain('<b>');
		expect(render(PresenceAvatars, { props: { peers: [] } }).body).not.toContain('presence');
	});
});
