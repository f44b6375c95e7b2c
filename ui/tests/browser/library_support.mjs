// The library window's stand-in: a library of generated items behind `search`, `preview` and the
// item commands, with thumbnails drawn as small SVG pictures so screenshots show something real.

import { fixtureLibrary, newContext, withStandIn } from "./support.mjs";

const WORDS = ["invoice", "receipt", "kernel", "deploy", "meeting", "budget", "design", "error", "chart", "notes"];
const KINDS = ["screenshot", "screenshot", "screenshot", "capture", "photo", "pdf"];

// `n` items, newest first, one day apart; every tenth a favourite.
export function makeItems(n, start = 1) {
  const items = [];
  for (let i = 0; i < n; i++) {
    const id = start + i;
    const kind = KINDS[id % KINDS.length];
    const word = WORDS[id % WORDS.length];
    const page = kind === "pdf" ? (id % 4) + 1 : 0;
    const source = kind === "pdf" ? `/home/ana/Documents/report-${id}.pdf` : `/home/ana/Pictures/Screenshots/Screenshot ${id}.png`;
    items.push({
      id,
      path: page ? `${source}#page=${page}` : source,
      thumbnail: `/home/ana/.local/share/app.tavrine.Tavrine/thumbnails/${id}.jpg`,
      width: kind === "photo" ? 1200 : kind === "pdf" ? 850 : 1600,
      height: kind === "photo" ? 1600 : kind === "pdf" ? 1100 : 1000,
      mtime: 1717243200 - i * 86400,
      favorite: id % 10 === 0,
      tags: id % 7 === 0 ? ["work"] : [],
      match_type: "library",
      score: 0,
      regions: [],
      kind,
      category: id % 3 === 0 ? "code" : "",
      page,
      size: 150000 + id * 1000,
      preview: page ? `/home/ana/.local/share/app.tavrine.Tavrine/thumbnails/${id}-${page}-full.jpg` : source,
      source,
      text: `${word} item ${id}\nA second line of recognised text`,
    });
  }
  return items;
}

export function libraryAnswers({ items = makeItems(24), ...overrides } = {}) {
  return { ...fixtureLibrary(), items, ...overrides };
}

// Runs in the page after the stand-in: answers the library commands from `answers.items`.
function installLibrary() {
  const s = window.__standin;
  s.held = [];
  // A test may hold the answers of a command until it releases them, to answer out of order.
  s.hold = {};
  const base = window.__TAVRINE__.invoke;
  const find = (id) => s.answers.items.find((item) => item.id === id);
  const handlers = {
    search({ request }) {
      const q = request.query.trim().toLowerCase();
      let list = s.answers.items.filter((item) => {
        if (request.favorite && !item.favorite) return false;
        if (request.kind && request.kind !== item.kind && !(request.kind === "screenshot" && item.kind === "capture")) return false;
        if (request.category && request.category !== item.category) return false;
        if (request.folder && !item.path.startsWith(request.folder + "/")) return false;
        if (request.collection != null && !(s.members?.[request.collection] ?? []).includes(item.id)) return false;
        return true;
      });
      if (q) {
        list = list
          .filter((item) => item.text.toLowerCase().includes(q))
          .map((item) => ({ ...item, match_type: "text", regions: [{ text: q, confidence: 0.9, rect: [0.1, 0.1, 0.3, 0.08] }] }));
      }
      // A test may bound the text matches as the command does (`window.__standin.textBound`).
      const capped = q !== "" && s.textBound !== undefined && list.length > s.textBound;
      if (capped) list = list.slice(0, s.textBound);
      return { items: list.slice(request.offset, request.offset + Math.min(100, Math.max(1, request.limit))), capped };
    },
    preview({ id }) {
      const item = find(id);
      if (!item) throw "Query returned no rows";
      return { ...item, regions: [{ text: "other", confidence: 1, rect: [0.5, 0.5, 0.1, 0.1] }] };
    },
    collections_of: ({ id }) => Object.entries(s.members ?? {}).filter(([, ids]) => ids.includes(id)).map(([c]) => Number(c)),
    bulk: ({ ids }) => ids.length,
    image_action: () => null,
    set_favorite: () => null,
    set_tags: () => null,
    collect: () => null,
    uncollect: () => null,
    create_collection: () => null,
    rename_collection: () => null,
    delete_collection: () => null,
    add_folder: () => null,
    drag_image: () => null,
    capture_region: () => null,
    download_models: () => null,
    complete_onboarding: () => null,
    screenshots_folder: () => "/home/ana/Pictures/Screenshots",
    choose_folder: () => "/home/ana/Pictures/Chosen",
    open_url: () => null,
    install_ready: () => null,
    save_settings: () => null,
    remove_folder: () => null,
  };
  window.__TAVRINE__.invoke = (name, args) => {
    if (name in s.failures || name in s.answers || !(name in handlers)) return base(name, args);
    s.calls.push({ name, args });
    const answer = new Promise((resolve, reject) => {
      try {
        resolve(structuredClone(handlers[name](args)));
      } catch (error) {
        reject(error);
      }
    });
    if (!s.hold[name]) return answer;
    return new Promise((resolve, reject) => s.held.push({ name, args, release: () => answer.then(resolve, reject) }));
  };
  // Thumbnails as little pictures of a window with lines of text, coloured by the file's name.
  window.__TAVRINE__.assetUrl = (path) => {
    let hash = 0;
    for (const c of path) hash = (hash * 31 + c.charCodeAt(0)) >>> 0;
    const hue = hash % 360;
    const lines = Array.from({ length: 5 }, (_, i) => `<rect x="40" y="${96 + i * 34}" width="${160 + ((hash >> i) % 220)}" height="14" rx="4" fill="hsl(${hue},25%,${i === 0 ? 35 : 62}%)"/>`).join("");
    const svg =
      `<svg xmlns="http://www.w3.org/2000/svg" width="480" height="360" viewBox="0 0 480 360" preserveAspectRatio="none">` +
      `<rect width="480" height="360" fill="hsl(${hue},45%,93%)"/>` +
      `<rect x="0" y="0" width="480" height="40" fill="hsl(${hue},40%,80%)"/>` +
      `<circle cx="22" cy="20" r="6" fill="#ff5f57"/><circle cx="42" cy="20" r="6" fill="#febc2e"/><circle cx="62" cy="20" r="6" fill="#28c840"/>` +
      `<rect x="300" y="96" width="140" height="150" rx="10" fill="hsl(${(hue + 40) % 360},55%,70%)"/>` +
      lines +
      `</svg>`;
    return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
  };
}

export async function withLibrary(context, label = "main", answers = libraryAnswers()) {
  await withStandIn(context, label, answers);
  await context.addInitScript(installLibrary);
}

// The search requests sent so far.
export const searches = (page) =>
  page.evaluate(() => window.__standin.calls.filter((c) => c.name === "search").map((c) => c.args.request));

export const callsOf = (page, name) =>
  page.evaluate((n) => window.__standin.calls.filter((c) => c.name === n).map((c) => c.args), name);

// The library window on the stand-in, in a context of its own: page errors and confirmations are
// noted; confirmations are accepted or declined as `dialogs` says ("accept", "dismiss", or null for a
// suite that answers them itself); `firstTile` waits for the grid's first tile.
export async function openLibrary(browser, server, answers = libraryAnswers(), { dialogs = "dismiss", firstTile = true } = {}) {
  const context = await newContext(browser);
  await withLibrary(context, "main", answers);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const asked = [];
  if (dialogs)
    page.on("dialog", async (dialog) => {
      asked.push(dialog.message());
      await (dialogs === "accept" ? dialog.accept() : dialog.dismiss());
    });
  await page.goto(server.url);
  if (firstTile) await page.getByTestId("tile").first().waitFor();
  return { context, page, errors, dialogs: asked };
}
