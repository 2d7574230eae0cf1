// The download page of the desktop app and the installers it offers.
export { default as DownloadPage } from './DownloadPage.svelte';
export {
	DESKTOP_RELEASE,
	PUBLISHED_RELEASES,
	checksumFileName,
	checksumUrl,
	fetchPublishedDigest,
	installerFileName,
	installerUrl,
	publishedDigest,
	publishedDownloads
} from './release';
