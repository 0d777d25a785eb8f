// Keeps the page and its engine on this computer, so that a page loaded once works with no network. The
// build fills in the list of the site's files and a version made of their contents: a new site replaces
// the old copy as a whole.

const VERSION = '@SITE_VERSION@';
const FILES = @SITE_FILES@;
const CACHE = `vpod-web-${VERSION}`;

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(CACHE)
      .then((cache) => cache.addAll(['./', ...FILES]))
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((n) => n.startsWith('vpod-web-') && n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()),
  );
});

// The copy first: it is the site this version was built with, and it answers at once without a network.
self.addEventListener('fetch', (event) => {
  if (event.request.method !== 'GET') return;
  event.respondWith(
    caches.open(CACHE).then(async (cache) => {
      const cached = await cache.match(event.request, { ignoreSearch: true });
      return cached || fetch(event.request);
    }),
  );
});
