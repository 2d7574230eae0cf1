// The settings page's rules: the verification wait, the avatar letter, what a profile save
// sends, which picture addresses are shown, and the relay's answer to an upload.
import { describe, expect, it } from 'vitest';

import type { RelayApiRequest } from '$lib/auth';
import {
	avatarLetter,
	centredSquare,
	cooldownSeconds,
	createProfilePictureApi,
	pictureSource,
	profileUpdate
} from '$lib/settings-page';

const NOW = 1_800_000_000_000;

describe('cooldownSeconds', () => {
	it.each([
		['sent just now', NOW, 60],
		['sent 20 s ago', NOW - 20_000, 40],
		['sent 20.5 s ago (rounded up)', NOW - 20_500, 40],
		['sent 59.001 s ago', NOW - 59_001, 1],
		['sent a minute ago', NOW - 60_000, 0],
		['never sent', 0, 0],
		['a time a year ahead', NOW + 365 * 86_400_000, 60],
		['a time a second ahead', NOW + 1000, 60],
		['a text', '1800000000000', 0],
		['not a number', Number.NaN, 0],
		['infinity', Number.POSITIVE_INFINITY, 0],
		['nothing', null, 0]
	])('%s', (_, sentAt, seconds) => {
		expect(cooldownSeconds(sentAt, NOW)).toBe(seconds);
	});
});

describe('avatarLetter', () => {
	it.each([
		['ada', 'lovelace', 'a@x.org', 'A'],
		['', 'lovelace', 'a@x.org', 'L'],
		['', '', 'zed@x.org', 'Z'],
		['  éva ', '', '', 'É'],
		['', '', '', '?'],
		// The first field that is not empty wins even when it is only blanks.
		['   ', 'lovelace', '', '?']
	])('%j %j %j gives %j', (display, username, email, letter) => {
		expect(avatarLetter(display, username, email)).toBe(letter);
	});
});

describe('profileUpdate', () => {
	const saved = { username: 'ada_l', displayName: 'Ada' };
	it.each([
		['the same username in other case and blanks', ' Ada_L ', 'Ada ', saved, null],
		['only the display name', 'ada_l', 'Countess', saved, { displayUsername: 'Countess' }],
		[
			'the username, its case kept',
			'Ada.L',
			'Ada',
			saved,
			{ displayUsername: 'Ada', username: 'Ada.L' }
		],
		[
			'no display name yet: the username stands in',
			'ada_l',
			'  ',
			{ username: 'ada_l', displayName: '' },
			{ displayUsername: 'ada_l' }
		]
	])('%s', (_, username, display, before, sent) => {
		expect(profileUpdate(username, display, before)).toEqual(sent);
	});
});

describe('pictures', () => {
	it.each([
		['http://127.0.0.1:8788/api/profile-picture/u?v=1', true],
		['https://cdn.example/p.jpg', false],
		['http://127.0.0.1:9000/api/profile-picture/u?v=1', false],
		['blob:http://127.0.0.1/123', false],
		['javascript:alert(1)', false],
		['data:image/svg+xml,<svg onload=alert(1)>', false],
		['file:///etc/passwd', false],
		['/relative/picture.jpg', false],
		['', false],
		[null, false],
		[42, false]
	])("%j is shown: %s (only the relay's own pictures)", (url, shown) => {
		expect(pictureSource(url)).toBe(shown ? url : null);
	});

	it('cuts a 1,200 × 800 image to its centred 800 × 800 square', () => {
		expect(centredSquare(1200, 800)).toEqual({ x: 200, y: 0, side: 800 });
		expect(centredSquare(300, 500)).toEqual({ x: 0, y: 100, side: 300 });
	});

	function api(answer: unknown) {
		const sent: Array<{ path: string; init: RequestInit }> = [];
		const request = (async (path: string, init: RequestInit) => {
			sent.push({ path, init });
			return answer;
		}) as RelayApiRequest;
		return { sent, pictures: createProfilePictureApi(request) };
	}

	it('uploads the JPEG as the body and answers with its address', async () => {
		const stored = 'http://127.0.0.1:8788/api/profile-picture/u?v=1';
		const { sent, pictures } = api({ image: stored });
		const jpeg = new Blob([new Uint8Array([0xff, 0xd8])], { type: 'image/jpeg' });
		expect(await pictures.uploadProfilePicture(jpeg)).toBe(stored);
		expect(sent[0].path).toBe('/api/profile-picture');
		expect(sent[0].init).toMatchObject({
			method: 'POST',
			headers: { 'Content-Type': 'image/jpeg' },
			body: jpeg
		});
		await pictures.uploadProfilePicture(new Blob([]));
		expect(sent[1].init.headers).toEqual({ 'Content-Type': 'image/jpeg' });
	});

	it.each([
		['no body', undefined],
		['an object without image', {}],
		['an image that is no web address', { image: 'javascript:alert(1)' }],
		['an image on another host', { image: 'https://tracker.example/p.jpg' }],
		['an image that is not text', { image: 7 }]
	])('reads a success with %s as a failure', async (_, answer) => {
		const { pictures } = api(answer);
		await expect(pictures.uploadProfilePicture(new Blob([]))).rejects.toThrow(
			'Could not update profile picture.'
		);
	});
});
