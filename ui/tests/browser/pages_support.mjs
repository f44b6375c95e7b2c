// Stand-in extensions for the settings, quick-search and editor flows: calls that can be held and
// answered later, a `save_settings` that stores what it saved (as native code does), PNG answers
// drawn in the page, and readers for raw PNG bodies.

import { fixtureLibrary, newContext, withStandIn } from "./support.mjs";

// Installed after the stand-in itself.
function extendStandIn() {
  const s = window.__standin;
  const host = window.__TAVRINE__;
  const base = host.invoke;
  s.hold = {};
  s.pending = [];
  // A PNG of the given size with a few colour bands, made the first time it is asked for.
  const png = async ({ width, height }) => {
    const canvas = new OffscreenCanvas(width, height);
    const ctx = canvas.getContext("2d");
    const colours = ["#f5f5f7", "#dfe8ff", "#ffe3d6", "#e2f5e4"];
    colours.forEach((c, i) => {
      ctx.fillStyle = c;
      ctx.fillRect(0, (i * height) / colours.length, width, height / colours.length);
    });
    ctx.fillStyle = "#1d1d1f";
    ctx.font = `${Math.round(height / 10)}px sans-serif`;
    ctx.fillText("Invoice 2024-118 · Total 42.00", width * 0.08, height * 0.3);
    return (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer();
  };
  host.invoke = async (name, args) => {
    if (s.hold[name]) {
      s.calls.push({ name, args });
      return new Promise((resolve, reject) => s.pending.push({ name, args, resolve, reject }));
    }
    const answer = s.answers[name];
    if (answer && typeof answer === "object" && "__png" in answer && !(name in s.failures)) {
      s.calls.push({ name, args });
      return png(answer.__png);
    }
    const result = await base(name, args);
    if (name === "save_settings") s.answers.settings = structuredClone(args.value);
    return result;
  };
}

// The search command's answer: the page of items, and whether the text lookup was capped.
export const searchAnswer = (items, capped = false) => ({ items, capped });

export function pageAnswers() {
  return {
    ...fixtureLibrary(),
    save_settings: null,
    ocr_languages: { active: ["en-US", "de-DE"], supported: ["en-US", "de-DE", "fr-FR"], system: ["de-DE"] },
    shortcut_status: {
      alternatives: ["Option+Shift+Space", "Control+Shift+Space", "Control+Option+Space"],
      capture: "Option+Shift+2",
      capture_default: "Option+Shift+2",
      capture_place: "",
      capture_registered: true,
      default: "Option+Shift+Space",
      place: "",
      registered: true,
      shortcut: "Option+Shift+Space",
      tray_host: true,
    },
    check_updates: { available: false, notes: null, version: "1.1.0" },
    open_url: null,
    clear_local_data: null,
    reindex_text: null,
    remove_folder: null,
    dismiss_quick_search: null,
    begin_window_drag: null,
    capture_region: null,
    image_action: null,
    last_screenshot_action: null,
    drag_image: null,
    search: searchAnswer([]),
    pending_capture: { height: 520, path: "/home/ana/.local/share/app.tavrine.Tavrine/captures/c1.png", width: 1040 },
    capture_location: "/home/ana/Desktop",
    capture_image: { __png: { width: 1040, height: 520 } },
    save_capture: "/home/ana/Desktop/Tavrine Capture 2025-01-02 at 10.11.12.png",
    capture_text: "Invoice 2024-118",
    drag_capture: null,
    reveal_capture: null,
    close_editor: null,
  };
}

// A page of the given window with the extended stand-in; `beforeGoto` may install the clock.
export async function openView(browser, url, label, { answers = pageAnswers(), context: options, clock = false } = {}) {
  const context = await newContext(browser, options);
  await withStandIn(context, label, answers);
  await context.addInitScript(extendStandIn);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  await page.goto(url);
  // The page's time then moves only when the test says so.
  if (clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  return { context, page, errors };
}

export const callsOf = (page, name) =>
  page.evaluate((n) => window.__standin.calls.filter((c) => c.name === n).map((c) => c.args), name);

export const setFailure = (page, name, text) =>
  page.evaluate(([n, t]) => {
    if (t === null) delete window.__standin.failures[n];
    else window.__standin.failures[n] = t;
  }, [name, text]);

export const setAnswer = (page, name, value) =>
  page.evaluate(([n, v]) => (window.__standin.answers[n] = v), [name, value]);

export const hold = (page, name, on = true) => page.evaluate(([n, o]) => (window.__standin.hold[n] = o), [name, on]);

export const pendingCount = (page, name) =>
  page.evaluate((n) => window.__standin.pending.filter((p) => p.name === n).length, name);

// Answers the index-th held call of a command (in call order) and forgets it.
export const release = (page, name, index, value, { fail = false } = {}) =>
  page.evaluate(
    ([n, i, v, f]) => {
      const held = window.__standin.pending.filter((p) => p.name === n)[i];
      window.__standin.pending.splice(window.__standin.pending.indexOf(held), 1);
      if (f) held.reject(v);
      else held.resolve(v);
    },
    [name, index, value, fail],
  );

// The raw calls of a command: headers, body size and the PNG's size from its header.
export const rawCalls = (page, name) =>
  page.evaluate(async (n) => {
    const out = [];
    for (const c of window.__standin.calls.filter((x) => x.name === n)) {
      const bytes = new Uint8Array(await new Blob([c.args.body]).arrayBuffer());
      const view = new DataView(bytes.buffer);
      const png = bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47;
      out.push({
        headers: c.args.headers,
        png,
        width: png ? view.getUint32(16) : 0,
        height: png ? view.getUint32(20) : 0,
      });
    }
    return out;
  }, name);

export function item(id, name, extra = {}) {
  return {
    id,
    path: `/home/ana/Pictures/Screenshots/${name}`,
    thumbnail: `/home/ana/.local/share/app.tavrine.Tavrine/thumbnails/${id}.jpg`,
    width: 1440,
    height: 900,
    mtime: 1735689600 + id * 86400,
    favorite: false,
    tags: [],
    match_type: "text",
    score: 1,
    regions: [{ text: "Invoice", confidence: 0.9, rect: [0.1, 0.2, 0.3, 0.05] }],
    kind: "screenshot",
    category: "",
    page: 0,
    size: 120000,
    preview: `/home/ana/Pictures/Screenshots/${name}`,
    source: `/home/ana/Pictures/Screenshots/${name}`,
    text: "",
    ...extra,
  };
}
