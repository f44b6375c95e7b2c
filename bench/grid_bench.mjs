// The library window's grid on a large library, in headless Chromium against the command harness:
// how long after the page opens its first tiles are in the document, then frame times and long
// tasks while the grid scrolls continuously and while it pages through the results of a search.
//
// Usage (from ui/): node ../bench/grid_bench.mjs [--data DIR] [--items 100000] [--runs 3]
//   [--query the] [--results 10000] [--seconds 10] [--profile] [--no-listing]
//   [--pages NAME=DIST,NAME=DIST] [--trace DIR]
// Without --data the library is the search benchmark's (build/release/bench/search_bench, kept in
// $TMPDIR/tavrine-search-bench/library-N and reused by later runs). Its items get thumbnails
// linked to a few shared small JPEGs, so the grid loads real images. --profile samples the page's
// script during each scroll and prints the functions that took the most time. --no-listing pages
// through the search only.
// --pages compares page builds in one session: each run opens the library once with every build
// named (the harness still answers the commands; only the page's own files come from DIST), in an
// order that turns by one each run, so that an old and a new build alternate under the same load.
// --trace records a Chromium trace of each paging through a search into DIR and prints, for the
// frames over 16.7 ms and for the tasks over 50 ms, where the main thread's time went (self time
// by trace event: script, garbage collections, style, layout, paint).
// The harness is build/test/tavrine-commands (TAVRINE_COMMANDS) and the page build/test/ui/dist
// (TAVRINE_PAGE_DIST), as for the browser tests.

import { execFileSync, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { link, mkdir, readFile, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { HARNESS, startHarness } from "../ui/tests/browser/harness_support.mjs";
import { launch, newContext } from "../ui/tests/browser/support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, "..");

function options() {
  const o = {
    data: null,
    items: 100000,
    runs: 3,
    query: "the",
    results: 10000,
    seconds: 10,
    profile: false,
    listing: true,
    pages: [{ name: "page", dist: null }],
    trace: null,
  };
  const args = process.argv.slice(2);
  for (let k = 0; k < args.length; ++k) {
    const a = args[k];
    if (a === "--profile") o.profile = true;
    else if (a === "--no-listing") o.listing = false;
    else if (a === "--data") o.data = args[++k];
    else if (a === "--query") o.query = args[++k];
    else if (a === "--trace") o.trace = args[++k];
    else if (a === "--pages")
      o.pages = args[++k].split(",").map((entry) => {
        const [name, dist] = entry.includes("=") ? entry.split("=") : [path.basename(entry), entry];
        return { name, dist: path.resolve(dist) };
      });
    else if (["--items", "--runs", "--results", "--seconds"].includes(a)) o[a.slice(2)] = Number(args[++k]);
    else {
      console.error(
        "usage: grid_bench.mjs [--data DIR] [--items 100000] [--runs 3] [--query the] [--results 10000] " +
          "[--seconds 10] [--profile] [--no-listing] [--pages NAME=DIST,NAME=DIST] [--trace DIR]",
      );
      process.exit(2);
    }
  }
  return o;
}

// The search benchmark's library of `count` items, built once and kept for later runs.
function searchBenchLibrary(count) {
  const parent = tmpdir();
  const dir = path.join(parent, "tavrine-search-bench", `library-${count}`);
  const bench = path.join(top, "build/release/bench/search_bench");
  console.log(`library: ${dir} (search_bench --keep; built on the first run)`);
  const run = spawnSync(
    bench,
    ["--sizes", String(count), "--keep", "--dir", parent, "--repeats", "1", "--only", "(none)"],
    { stdio: ["ignore", "ignore", "inherit"] },
  );
  if (run.status !== 0) throw new Error(`${bench} failed`);
  return dir;
}

// Every item's thumbnail file, hard links to a few small JPEGs drawn by the browser.
async function linkThumbnails(browser, data) {
  const thumbnails = path.join(data, "thumbnails");
  await mkdir(thumbnails, { recursive: true });
  const context = await newContext(browser);
  const page = await context.newPage();
  const shared = [];
  for (const [i, colour] of ["#f4f1ea", "#e8eef6", "#1f2430", "#fdf6e3"].entries()) {
    const data64 = await page.evaluate(
      ([fill, n]) => {
        const canvas = document.createElement("canvas");
        canvas.width = 480;
        canvas.height = 300;
        const g = canvas.getContext("2d");
        g.fillStyle = fill;
        g.fillRect(0, 0, 480, 300);
        g.fillStyle = n === 2 ? "#ddd" : "#333";
        g.font = "18px DejaVu Sans, sans-serif";
        for (let y = 30; y < 300; y += 26) g.fillText(`Line ${y} of a shared thumbnail ${n}`, 20, y);
        return canvas.toDataURL("image/jpeg", 0.8).split(",")[1];
      },
      [colour, i],
    );
    const file = path.join(thumbnails, `.shared-${i}.jpg`);
    await writeFile(file, Buffer.from(data64, "base64"));
    shared.push(file);
  }
  await context.close();
  const rows = execFileSync("sqlite3", [path.join(data, "library.sqlite"), "SELECT hash, page FROM images"], {
    maxBuffer: 1 << 30,
  })
    .toString()
    .trim()
    .split("\n");
  let made = 0;
  for (const [n, row] of rows.entries()) {
    const [hash, page] = row.split("|");
    const name = Number(page) > 0 ? `${hash}-p${page}.jpg` : `${hash}.jpg`;
    const file = path.join(thumbnails, name);
    if (existsSync(file)) continue;
    await link(shared[n % shared.length], file);
    ++made;
  }
  console.log(`thumbnails: ${rows.length} items, ${made} links made now`);
}

// In the page from its start: when the first tile enters the document, long tasks, and a frame
// recorder that the runs below start and stop.
function pageProbe() {
  window.__grid = { firstTile: null, longTasks: [], frames: [] };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__grid.longTasks.push([e.startTime, e.duration]);
  }).observe({ type: "longtask", buffered: true });
  const seen = new MutationObserver(() => {
    if (window.__grid.firstTile === null && document.querySelector("[data-testid=tile]")) {
      window.__grid.firstTile = performance.now();
      seen.disconnect();
    }
  });
  document.addEventListener("DOMContentLoaded", () => seen.observe(document.body, { childList: true, subtree: true }));
}

// Runs `step` once a frame for `seconds` (or until it answers true) and notes each frame's time.
async function framesWhile(page, seconds, step) {
  return page.evaluate(
    ([seconds, stepSource]) =>
      new Promise((resolve) => {
        const step = new Function("grid", "frame", stepSource);
        const grid = document.querySelector("[data-testid=grid]");
        const start = performance.now();
        const frames = [];
        let last = start;
        let frame = 0;
        const tick = (now) => {
          frames.push(now - last);
          last = now;
          const done = step(grid, frame++) === true;
          if (done || now - start > seconds * 1000) {
            const tasks = window.__grid.longTasks.filter(([at]) => at >= start).map(([, d]) => d);
            resolve({ frames: frames.slice(1), tasks, ms: now - start, done });
          } else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    [seconds, step],
  );
}

const quantile = (values, q) => {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

function summary(r) {
  const over = r.tasks.filter((d) => d > 50);
  return (
    `frames ${r.frames.length}, p50 ${quantile(r.frames, 0.5).toFixed(1)} ms, p95 ${quantile(r.frames, 0.95).toFixed(1)} ms, ` +
    `max ${Math.max(...r.frames).toFixed(1)} ms; tasks over 50 ms ${over.length}` +
    (over.length ? ` (longest ${Math.max(...over).toFixed(0)} ms)` : "")
  );
}

// The sampled profile's self time per function, the largest first.
function topFunctions(profile, count = 12) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const deltas = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; ++i) {
    const node = byId.get(profile.samples[i]);
    const f = node.callFrame;
    const key = `${f.functionName || "(anonymous)"} ${f.url ? path.basename(f.url) : ""}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (deltas[i] ?? 0) / 1000);
  }
  return [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, count);
}

const PAGE_TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

// The page's own files from `dist` instead of the harness's embedded page; the commands and the
// files of the library still go to the harness. The entry page keeps the harness's headers (its
// policy allows the page's scripts from its own origin, whatever their hash).
async function servePageFrom(context, harness, dist) {
  const origin = new URL(harness.url).origin;
  await context.route(
    (url) => url.origin === origin && !url.pathname.startsWith("/ipc/") && !url.pathname.startsWith("/asset/"),
    async (route) => {
      const { pathname } = new URL(route.request().url());
      const file = pathname.startsWith("/assets/") || pathname === "/icon.png" ? pathname : "/index.html";
      const body = await readFile(path.join(dist, file));
      const type = PAGE_TYPES[path.extname(file)] ?? "application/octet-stream";
      if (file !== "/index.html") return route.fulfill({ body, headers: { "Content-Type": type } });
      const response = await route.fetch();
      return route.fulfill({ response, body });
    },
  );
}

async function openLibrary(browser, harness, dist) {
  const context = await newContext(browser, { viewport: { width: 1280, height: 800 } });
  await context.addInitScript(
    (url) => {
      window.__TAVRINE__ = { label: "main", platform: "linux", ipcBase: `${url}/ipc`, assetBase: `${url}/asset` };
    },
    harness.url,
  );
  await context.addInitScript(pageProbe);
  if (dist) await servePageFrom(context, harness, dist);
  const page = await context.newPage();
  const stop = harness.onEvent((name, payload) => {
    page.evaluate(([n, p]) => window.__TAVRINE__?.dispatch?.(n, p), [name, payload]).catch(() => {});
  });
  context.on("close", stop);
  await page.goto(harness.url);
  await page.getByTestId("tile").first().waitFor({ timeout: 60000 });
  return { context, page };
}

async function profiled(page, enabled, body) {
  if (!enabled) return { result: await body(), top: null };
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
  await cdp.send("Profiler.start");
  const result = await body();
  const { profile } = await cdp.send("Profiler.stop");
  return { result, top: topFunctions(profile) };
}

function printTop(top) {
  if (!top) return;
  for (const [name, ms] of top) console.log(`      ${ms.toFixed(0).padStart(6)} ms  ${name}`);
}

const TRACE_CATEGORIES = [
  "toplevel",
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "v8",
  "v8.execute",
  "disabled-by-default-v8.gc",
  "blink_gc",
  "blink",
];

// `body` under a Chromium trace kept in `file`, when tracing.
async function traced(browser, page, file, body) {
  if (!file) return { result: await body(), trace: null };
  await browser.startTracing(page, { path: file, categories: TRACE_CATEGORIES });
  const result = await body();
  const trace = JSON.parse((await browser.stopTracing()).toString());
  return { result, trace };
}

// The page's main thread in a trace: complete events (begin/end pairs joined) of the renderer's
// main thread that ran the most.
function mainThreadEvents(trace) {
  const events = trace.traceEvents ?? trace;
  const mains = new Set(
    events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  const byThread = new Map();
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (!mains.has(key) || !["X", "B", "E"].includes(e.ph)) continue;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e);
  }
  let best = [];
  for (const list of byThread.values()) if (list.length > best.length) best = list;
  const complete = [];
  const open = [];
  for (const e of best) {
    if (e.ph === "X") complete.push({ name: e.name, ts: e.ts, dur: e.dur ?? 0 });
    else if (e.ph === "B") open.push(e);
    else {
      const begin = open.pop();
      if (begin) complete.push({ name: begin.name, ts: begin.ts, dur: e.ts - begin.ts });
    }
  }
  complete.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  return complete;
}

// Self time (ms) by event name inside each task of at least `minMs` on the main thread.
function tasksOver(events, minMs) {
  const tasks = events.filter((e) => (e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask") && e.dur >= minMs * 1000);
  // Nested RunTask events (a task inside a task) count once, as the outer one.
  const outer = tasks.filter((t, i) => !tasks.slice(0, i).some((u) => u.ts <= t.ts && t.ts + t.dur <= u.ts + u.dur));
  return outer.map((task) => {
    const inside = events.filter((e) => e.ts >= task.ts && e.ts + e.dur <= task.ts + task.dur);
    const self = new Map();
    const stack = [];
    for (const e of inside) {
      while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
      if (stack.length) {
        const parent = stack[stack.length - 1];
        self.set(parent.name, (self.get(parent.name) ?? 0) - e.dur / 1000);
      }
      self.set(e.name, (self.get(e.name) ?? 0) + e.dur / 1000);
      stack.push(e);
    }
    return { ms: task.dur / 1000, self };
  });
}

function printTasks(label, tasks, count = 10) {
  if (tasks.length === 0) return console.log(`      ${label}: none`);
  const total = new Map();
  for (const t of tasks) for (const [name, ms] of t.self) total.set(name, (total.get(name) ?? 0) + ms);
  const ms = tasks.reduce((sum, t) => sum + t.ms, 0);
  const top = [...total.entries()].sort((a, b) => b[1] - a[1]).slice(0, count);
  console.log(`      ${label}: ${tasks.length} tasks, ${ms.toFixed(0)} ms; self time per task by event:`);
  for (const [name, sum] of top) console.log(`        ${(sum / tasks.length).toFixed(1).padStart(6)} ms  ${name}`);
}

function printLongTasks(tasks) {
  for (const t of tasks.filter((task) => task.ms > 50)) {
    const top = [...t.self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 5);
    console.log(`      task of ${t.ms.toFixed(0)} ms: ${top.map(([n, ms]) => `${n} ${ms.toFixed(0)}`).join(", ")}`);
  }
}

const o = options();
const data = o.data ?? searchBenchLibrary(o.items);
const browser = await launch();
await linkThumbnails(browser, data);
const home = path.join(tmpdir(), "tavrine-grid-bench-home");
await mkdir(home, { recursive: true });
if (o.trace) await mkdir(o.trace, { recursive: true });
const harness = await startHarness(data, home);
const settings = await harness.send({ command: "settings", args: {} });
if (!settings.ok.onboarded) await harness.send({ command: "save_settings", args: { value: { ...settings.ok, onboarded: true } } });
console.log(`grid_bench: harness ${HARNESS}, ${o.runs} runs, ${o.seconds} s of scrolling at 120 px a frame`);
if (o.pages.length > 1) console.log(`pages: ${o.pages.map((p) => `${p.name} ${p.dist}`).join(", ")}`);

const firsts = new Map(o.pages.map((p) => [p.name, []]));
for (let run = 1; run <= o.runs; ++run) {
  for (let turn = 0; turn < o.pages.length; ++turn) {
    const pageBuild = o.pages[(run - 1 + turn) % o.pages.length];
    const label = o.pages.length > 1 ? `run ${run} (${pageBuild.name})` : `run ${run}`;
    const { context, page } = await openLibrary(browser, harness, pageBuild.dist);
    const first = await page.evaluate(() => window.__grid.firstTile);
    firsts.get(pageBuild.name).push(first);
    const tiles = await page.getByTestId("tile").count();
    console.log(`${label}: first tiles ${first.toFixed(0)} ms after the page opened (${tiles} tiles in the document)`);
    await page.waitForTimeout(500);

    const scroll = await profiled(page, o.profile, () => framesWhile(page, o.seconds, "grid.scrollTop += 120;"));
    const inView = await page.getByTestId("tile").count();
    console.log(`  scrolling: ${summary(scroll.result)}; ${inView} tiles in the document`);
    printTop(scroll.top);

    // The listing, then a search, paged through by keeping the grid at its end until `results`
    // items are loaded or the answer has no further page (a text search stops at its newest 5,000
    // matching items, with the picture matches beside them; its count then ends in "+" beside
    // the note that only the newest matches are listed).
    for (const query of o.listing ? ["", o.query] : [o.query]) {
      if (query !== "") {
        await page.getByRole("textbox", { name: "Search" }).fill(query);
        // The query's first page is shown by then.
        await page.waitForTimeout(1500);
      }
      const file = o.trace && query !== "" ? path.join(o.trace, `paging-run${run}-${pageBuild.name}.json`) : null;
      const paging = await traced(browser, page, file, () =>
        profiled(page, o.profile, () =>
          framesWhile(
            page,
            120,
            `grid.scrollTop = grid.scrollHeight;
           const shown = grid.querySelectorAll("[data-testid=tile]");
           const last = shown.length ? Number(shown[shown.length - 1].dataset.index) : 0;
           const count = document.querySelector("[data-testid=item-count]")?.textContent ?? "";
           const capped = document.querySelector("[data-testid=capped-note]") !== null;
           return last + 1 >= ${o.results} || (frame > 30 && (!count.includes("+") || capped) && last + 1 >= Number(count.replace(/\\D/g, "")));`,
          ),
        ),
      );
      const count = await page.getByTestId("item-count").textContent();
      const r = paging.result.result;
      console.log(
        `  paging ${query === "" ? "the listing" : `"${query}"`} to ${o.results} items: ` +
          `${(r.ms / 1000).toFixed(1)} s${r.done ? "" : " (not reached)"}, ` +
          `item count "${count}"; ${summary(r)}`,
      );
      printTop(paging.result.top);
      if (paging.trace) {
        const events = mainThreadEvents(paging.trace);
        const tasks = tasksOver(events, 16.7);
        printTasks("tasks over 16.7 ms", tasks);
        printLongTasks(tasks);
        console.log(`      trace: ${file}`);
      }
    }
    await context.close();
  }
}
for (const [name, list] of firsts)
  console.log(
    `first tiles${o.pages.length > 1 ? ` (${name})` : ""}: min ${Math.min(...list).toFixed(0)} ms, ` +
      `median ${quantile(list, 0.5).toFixed(0)} ms over ${list.length} runs`,
  );

await browser.close();
await harness.stop();
