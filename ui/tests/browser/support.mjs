// Shared pieces of the browser tests: Debian's Chromium through playwright-core, a static server for
// the built page that sends the page's content security policy, and a stand-in backend.

import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.TAVRINE_PAGE_DIST ?? path.resolve(here, "../../../build/test/ui/dist");

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Playwright gives every launch a fresh profile folder of its own.
export function launch() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
}

export function newContext(browser, options = {}) {
  return browser.newContext({ locale: "en-US", timezoneId: "UTC", reducedMotion: "reduce", ...options });
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// The policy the desktop sends with the page, with the hash of the built module script.
export async function pagePolicy(dist = DIST) {
  const html = await readFile(path.join(dist, "index.html"), "utf8");
  const src = /<script type="module"[^>]*src="([^"]+)"/.exec(html)[1];
  const hash = createHash("sha256")
    .update(await readFile(path.join(dist, src)))
    .digest("base64");
  return (
    `default-src 'self'; script-src 'self' 'sha256-${hash}'; style-src 'self' 'unsafe-inline'; ` +
    "img-src 'self' asset: http://asset.localhost data: blob:; connect-src ipc: http://ipc.localhost; " +
    "object-src 'none'; base-uri 'self'"
  );
}

// Serves the built page on 127.0.0.1 as the page scheme does: unknown paths get the entry page,
// HTML goes out with the policy.
export async function servePage(dist = DIST) {
  const policy = await pagePolicy(dist);
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let file = path.normalize(path.join(dist, decodeURIComponent(url.pathname)));
    if (!file.startsWith(dist + path.sep)) file = path.join(dist, "index.html");
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = path.join(dist, "index.html");
      body = await readFile(file);
    }
    const type = TYPES[path.extname(file)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type.startsWith("text/html")) headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

// What a suite on the stand-in backend starts with and closes at its end: the built page served
// and a headless Chromium.
export async function startPageAndBrowser() {
  const server = await servePage();
  return { server, browser: await launch() };
}

export async function stopPageAndBrowser({ browser, server }) {
  await browser?.close();
  await server?.close();
}

// A library as the commands would describe it.
export function fixtureLibrary() {
  return {
    status: {
      indexed: 1234,
      pending: 0,
      failed: 2,
      paused: false,
      models_ready: true,
      active: false,
      message: "",
      model_progress: 0,
    },
    settings: {
      version: 2,
      automatic_updates: true,
      theme: "system",
      accent: "ocean",
      surface: "standard",
      paused: false,
      battery_saver: true,
      cache_mb: 512,
      shortcut: "Option+Shift+Space",
      capture_shortcut: "Option+Shift+2",
      capture_folder: null,
      copy_on_capture: true,
      capture_tool: "rectangle",
      launch_at_login: false,
      onboarded: true,
      ocr_languages: [],
      usage_pings: true,
    },
    folders: [
      { path: "/home/ana/Pictures/Screenshots", available: true },
      { path: "/media/ana/Archive/Scans", available: false },
    ],
    collections: [{ id: 1, name: "Work" }],
    facets: { categories: { code: 40, receipt: 3 }, duplicates: 4, kinds: { pdf: 12, screenshot: 1200 } },
    shortcut_status: { alternatives: ["Option+Shift+Space", "Control+Shift+Space"], registered: true, shortcut: "Option+Shift+Space" },
    update_state: { ready: null },
    app_version: "1.1.0",
  };
}

// Injected before the page's scripts: answers commands from `answers`, fails those named in
// `failures` with their text, and logs every call in `window.__standin.calls`.
function installStandIn({ label, answers }) {
  const standin = { calls: [], answers, failures: {} };
  window.__standin = standin;
  window.__TAVRINE__ = {
    label,
    platform: "linux",
    invoke(name, args) {
      standin.calls.push({ name, args });
      if (name in standin.failures) return Promise.reject(standin.failures[name]);
      if (!(name in standin.answers)) return Promise.reject(`Command ${name} not found`);
      return Promise.resolve(structuredClone(standin.answers[name]));
    },
    assetUrl: (p) => `data:,${encodeURIComponent(p)}`,
  };
}

export async function withStandIn(context, label, answers = fixtureLibrary()) {
  await context.addInitScript(installStandIn, { label, answers });
}

export const calls = (page) => page.evaluate(() => window.__standin.calls.map((c) => c.name));

export const emit = (page, name, payload = null) =>
  page.evaluate(([n, p]) => window.__TAVRINE__.dispatch(n, p), [name, payload]);

// Waits for a condition without a fixed sleep; generous so that a loaded machine does not fail it.
export async function until(check, what, timeout = 15000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
