import { describe, expect, test } from 'vitest';
import { DEFAULT_TARGET, nextQuery, nextTarget } from '../../src/lib/account/next-target';

const WEB = 'http://127.0.0.1:8790';
const DESKTOP = 'tavelo://localhost';

describe('nextTarget', () => {
	test.each([
		// [next, target]
		[null, DEFAULT_TARGET],
		['', DEFAULT_TARGET],
		['/invites/abc123', '/invites/abc123'],
		['/notes/1?x=1#top', '/notes/1?x=1#top'],
		['/', '/'],
		['notes', DEFAULT_TARGET],
		['//evil.com', DEFAULT_TARGET],
		['//evil.com/path', DEFAULT_TARGET],
		['https://evil.com', DEFAULT_TARGET],
		['javascript:alert(1)', DEFAULT_TARGET],
		// The URL parser reads a backslash as a slash and drops tabs and newlines.
		['/\\evil.com', DEFAULT_TARGET],
		['/\\\\evil.com', DEFAULT_TARGET],
		['/\t/evil.com', DEFAULT_TARGET],
		['/\n/evil.com', DEFAULT_TARGET],
		['/\r\n/evil.com', DEFAULT_TARGET],
		['/\\t/evil.com', DEFAULT_TARGET]
	])('%j on a browser page → %s', (next, target) => {
		expect(nextTarget(next, WEB)).toBe(target);
	});

	test.each([
		['/invites/abc123', '/invites/abc123'],
		['//evil.com', DEFAULT_TARGET],
		['/\t/evil.com', DEFAULT_TARGET],
		['https://evil.com', DEFAULT_TARGET],
		// The shell's own scheme keeps a backslash in the path: still a page of the app.
		['/\\evil.com', '/\\evil.com']
	])('%j in the desktop shell → %s', (next, target) => {
		expect(nextTarget(next, DESKTOP)).toBe(target);
	});
});

describe('nextQuery', () => {
	test.each([
		[DEFAULT_TARGET, ''],
		['/invites/a b?c=1&d', '?next=%2Finvites%2Fa%20b%3Fc%3D1%26d']
	])('%s → %j', (target, query) => {
		expect(nextQuery(target)).toBe(query);
	});
});
