import { describe, expect, it } from 'vitest';
import { desktopOs, isDesktop, isLinux, isMobile, platformFacts } from '$lib/platform/platform';

const MAC_NAV = { platform: 'MacIntel', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' };
const WIN_NAV = { platform: 'Win32', userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' };
const LINUX_NAV = { platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' };
const IPAD_UA = { userAgent: 'Mozilla/5.0 (ipad; CPU OS 17_0 like Mac OS X)' };
const X11_ONLY = { platform: '', userAgent: 'Mozilla/5.0 (X11; FreeBSD amd64)' };
const OTHER_NAV = { platform: 'FreeBSD amd64', userAgent: 'Mozilla/5.0 (FreeBSD)' };

type Nav = { platform?: string; userAgent?: string } | undefined;

// [isDesktop, platform name, navigator, isMobile, desktopOs]
const cases: [boolean, string, Nav, boolean, string | null][] = [
	[true, 'darwin', LINUX_NAV, false, 'macos'],
	[true, 'macos', undefined, false, 'macos'],
	[true, 'linux', MAC_NAV, false, 'linux'],
	[true, 'windows', LINUX_NAV, false, 'windows'],
	[true, 'ios', MAC_NAV, true, null],
	[true, 'android', LINUX_NAV, true, null],
	[false, 'ios', MAC_NAV, true, null],
	[false, 'darwin', MAC_NAV, false, null],
	[false, 'linux', LINUX_NAV, false, null],
	[false, 'web', WIN_NAV, false, null],
	[true, 'web', undefined, false, null],
	[true, 'web', {}, false, null],
	[true, 'web', MAC_NAV, false, 'macos'],
	[true, 'web', IPAD_UA, false, 'macos'],
	[true, 'web', WIN_NAV, false, 'windows'],
	[true, 'web', LINUX_NAV, false, 'linux'],
	[true, 'web', X11_ONLY, false, 'linux'],
	[true, 'web', OTHER_NAV, false, null],
	// Mac is tested before Win: "Darwin" contains "win" but only in lower case.
	[true, 'web', { platform: 'MacIntel', userAgent: 'Windows-like' }, false, 'macos'],
	[true, 'web', { userAgent: 'darwin' }, false, null]
];

describe('platformFacts', () => {
	it.each(cases)('desktop=%s name=%s nav=%j', (desktop, name, nav, mobile, os) => {
		expect(platformFacts(desktop, name, nav)).toEqual({
			isDesktop: desktop,
			isMobile: mobile,
			desktopOs: os,
			isLinux: os === 'linux'
		});
	});
});

describe('the facts of this build', () => {
	it('follow the build constants', () => {
		expect({ isDesktop, isMobile, desktopOs, isLinux }).toEqual(
			platformFacts(__TAVELO_DESKTOP__, __TAVELO_PLATFORM__, undefined)
		);
		expect(isDesktop).toBe(__TAVELO_DESKTOP__);
	});
});
