// Offline cache for the browser build. It is not registered yet: the app registers it once the
// cache is filled in. Until then it only takes over from an older worker straight away, so a
// stale one never keeps serving outdated files.
self.addEventListener('install', () => {
	self.skipWaiting();
});

self.addEventListener('activate', (event) => {
	event.waitUntil(self.clients.claim());
});
