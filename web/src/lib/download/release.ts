// The desktop app's installers, published by the web host beside the browser build.

/** The desktop release this page offers. */
export const DESKTOP_RELEASE = '0.12.5';
/** Every release whose installer the host still serves, for the offline cache. */
export const PUBLISHED_RELEASES = ['0.12.3', DESKTOP_RELEASE, '0.8.14'] as const;

export const installerFileName = (release: string = DESKTOP_RELEASE): string =>
	`Tavelo_${release}_universal.dmg`;
export const checksumFileName = (release: string = DESKTOP_RELEASE): string =>
	`${installerFileName(release)}.sha256`;

export const installerUrl = (release?: string): string => `/download/${installerFileName(release)}`;
export const checksumUrl = (release?: string): string => `/download/${checksumFileName(release)}`;

/** The installer and its checksum file for every published release. */
export const publishedDownloads = (): string[] =>
	PUBLISHED_RELEASES.flatMap((release) => [installerUrl(release), checksumUrl(release)]);

/**
 * The digest in a checksum file: its first field, and only when that is a SHA-256 in hex. A host
 * without the file answers with its start page, which must not show as the checksum.
 */
export function publishedDigest(text: string): string {
	const [first = ''] = text.trim().split(/\s+/);
	return /^[0-9a-f]{64}$/i.test(first) ? first : '';
}

/** The checksum as published, or empty when it cannot be had. */
export async function fetchPublishedDigest(send: typeof fetch = fetch): Promise<string> {
	try {
		const response = await send(checksumUrl(), { method: 'GET' });
		return response.ok ? publishedDigest(await response.text()) : '';
	} catch {
		return '';
	}
}
