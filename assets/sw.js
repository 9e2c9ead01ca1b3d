// PELKAT service worker: keeps the app shell for offline opens; never stores /api/ answers or an
// address that carries a key.
"use strict";
var BUILD = "__PELKAT_BUILD__";
var VERSION = "__ZORV_VERSION__";
var CACHE = "pelkat-shell-" + BUILD;
var SHELL = ["/", "/fleet", "/manifest.webmanifest", "/fleet.webmanifest", "/icon.svg", "/pelkat-192.png", "/pelkat-512.png", "/pelkat-maskable-512.png", "/apple-touch-icon.png"];
var WAIT_MS = 4000;
var OFFLINE = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>PELKAT</title></head>" +
  "<body style=\"margin:0;background:#0A0C0D;color:#e6e9eb;font:16px system-ui,sans-serif;display:flex;align-items:center;justify-content:center;min-height:100vh;text-align:center\">" +
  "<div><h1 style=\"color:#d8aa45;letter-spacing:.12em\">PELKAT</h1><p>Can't reach your mining PC right now.</p>" +
  "<p>Check that the PC is on, ZORV is running and this phone is online, then try again.</p></div></body></html>";

self.addEventListener("install", function (event) {
  event.waitUntil(caches.open(CACHE).then(function (cache) {
    return Promise.all(SHELL.map(function (path) {
      return fetch(path, { cache: "no-store" }).then(function (res) { if (res.ok) return cache.put(path, res); }).catch(function () { });
    }));
  }).then(function () { return self.skipWaiting(); }));
});

self.addEventListener("activate", function (event) {
  event.waitUntil(caches.keys().then(function (names) {
    return Promise.all(names.filter(function (n) { return n.indexOf("pelkat-shell-") === 0 && n !== CACHE; }).map(function (n) { return caches.delete(n); }));
  }).then(function () { return self.clients.claim(); }).then(function () {
    return self.clients.matchAll({ type: "window" });
  }).then(function (list) {
    list.forEach(function (c) { c.postMessage({ pelkat: "updated", version: VERSION }); });
  }));
});

function offlinePage() {
  return new Response(OFFLINE, { status: 503, headers: { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" } });
}

self.addEventListener("fetch", function (event) {
  var req = event.request;
  if (req.method !== "GET") return;
  var url = new URL(req.url);
  if (url.origin !== self.location.origin) return;
  if (url.pathname.indexOf("/api/") === 0) return;
  var path = url.pathname === "/index.html" ? "/" : url.pathname;
  if (SHELL.indexOf(path) < 0) return;
  var page = path === "/" || path === "/fleet";
  if (!page && url.searchParams.has("k")) return;
  event.respondWith(caches.open(CACHE).then(function (cache) {
    return cache.match(path).then(function (stored) {
      var network = fetch(path === url.pathname ? req.url.split("?")[0] : path, { cache: "no-store" }).then(function (res) {
        if (res.ok) cache.put(path, res.clone());
        return res;
      });
      var fallback = function () { return stored || (page ? offlinePage() : Response.error()); };
      if (!stored) return network.catch(fallback);
      var late = new Promise(function (resolve) { setTimeout(function () { resolve(stored); }, WAIT_MS); });
      return Promise.race([network.catch(fallback), late]);
    });
  }));
});
