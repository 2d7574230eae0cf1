// The offline cache of the browser build, served at /service-worker.js. The client never
// registers it; a deployment that wants the cache registers it for the site's scope.
/// <reference types="@sveltejs/kit" />
/// <reference no-default-lib="true"/>
/// <reference lib="esnext" />
/// <reference lib="webworker" />
import { base, build, files, version } from '$service-worker';
import { publishedDownloads } from '$lib/download/release';
import {
	OFFLINE_NOT_CACHED,
	cacheName,
	fallsBackToStart,
	keepsInCache,
	passesBy,
	precacheList
} from '$lib/offline';

const worker = self as unknown as ServiceWorkerGlobalScope;
const CACHE = cacheName(version);
const PRECACHE = precacheList(base, build, publishedDownloads(), files);
const precached = new Set(PRECACHE);

worker.addEventListener('install', (event) => {
	event.waitUntil(
		(async () => {
			const cache = await caches.open(CACHE);
			await cache.addAll(PRECACHE);
			await worker.skipWaiting();
		})()
	);
});

worker.addEventListener('activate', (event) => {
	event.waitUntil(
		(async () => {
			for (const name of await caches.keys()) if (name !== CACHE) await caches.delete(name);
			await worker.clients.claim();
		})()
	);
});

async function respond(request: Request): Promise<Response> {
	const cache = await caches.open(CACHE);
	const path = new URL(request.url).pathname;
	if (precached.has(path)) {
		const hit = await cache.match(path);
		if (hit) return hit;
	}
	try {
		const response = await fetch(request);
		if (keepsInCache(response)) void cache.put(request, response.clone());
		return response;
	} catch {
		const cached = await cache.match(request);
		if (cached) return cached;
		if (fallsBackToStart(request)) {
			const start = await cache.match(`${base}/`);
			if (start) return start;
		}
		throw new Error(OFFLINE_NOT_CACHED);
	}
}

worker.addEventListener('fetch', (event) => {
	if (passesBy(event.request, location.origin, base)) return;
	event.respondWith(respond(event.request));
});
