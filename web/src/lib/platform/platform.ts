// Facts about the build and the machine. Everything but the navigator check is fixed when the
// bundle is built, so the answers never change during a run.

export type DesktopOs = 'macos' | 'windows' | 'linux';

/** The parts of `navigator` the OS guess looks at. */
export interface NavigatorLike {
	platform?: string;
	userAgent?: string;
}

export interface PlatformFacts {
	isDesktop: boolean;
	isMobile: boolean;
	desktopOs: DesktopOs | null;
	isLinux: boolean;
}

const MOBILE_PLATFORMS = ['ios', 'android'];

/**
 * Works the facts out from the build switch, the build's platform name and the navigator
 * (undefined when there is none). The navigator is consulted only for platform names that do
 * not name an OS themselves.
 */
export function platformFacts(
	isDesktop: boolean,
	platformName: string,
	nav: NavigatorLike | undefined
): PlatformFacts {
	const isMobile = MOBILE_PLATFORMS.includes(platformName);
	const desktopOs = !isDesktop || isMobile ? null : osFromName(platformName, nav);
	return { isDesktop, isMobile, desktopOs, isLinux: desktopOs === 'linux' };
}

function osFromName(name: string, nav: NavigatorLike | undefined): DesktopOs | null {
	if (name === 'darwin' || name === 'macos') return 'macos';
	if (name === 'linux' || name === 'windows') return name;
	if (!nav) return null;
	const text = `${nav.platform ?? ''} ${nav.userAgent ?? ''}`;
	if (/Mac|iPhone|iPad/i.test(text)) return 'macos';
	if (/Win/.test(text)) return 'windows';
	if (/Linux|X11/.test(text)) return 'linux';
	return null;
}

const facts = platformFacts(
	__TAVELO_DESKTOP__,
	__TAVELO_PLATFORM__,
	typeof navigator === 'undefined' ? undefined : navigator
);

export const isDesktop: boolean = facts.isDesktop;
export const isMobile: boolean = facts.isMobile;
export const desktopOs: DesktopOs | null = facts.desktopOs;
export const isLinux: boolean = facts.isLinux;
