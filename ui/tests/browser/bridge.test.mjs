// The page's bridge against the native side: its lists of command and event names against those the
// command harness describes, and the keys of its records against real answers of the harness on a
// small library. The lists come from the page's own modules (commands.ts, events.ts,
// record_keys.ts), whose type check holds them equal to the maps and records the page uses.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { copyFile, mkdir, mkdtemp, readFile, rm, utimes } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";

import ts from "typescript";

import { drawShots, HARNESS, SHOTS, startHarness } from "./harness_support.mjs";
import { launch } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// A module of the page's shell, compiled on the fly. These modules import types only, so each
// compiles on its own.
async function shellModule(name) {
  const source = await readFile(path.resolve(here, "../../src/shell", name), "utf8");
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  });
  return import(`data:text/javascript;base64,${Buffer.from(outputText).toString("base64")}`);
}

const { COMMAND_NAMES, HOST_COMMAND_NAMES } = await shellModule("commands.ts");
const { EVENT_NAMES } = await shellModule("events.ts");
const { RECORD_KEYS } = await shellModule("record_keys.ts");

const sorted = (names) => [...names].sort();

describe("the bridge's names", () => {
  it("are the native command table's and event list's", async () => {
    const { stdout } = await promisify(execFile)(HARNESS, ["--describe"]);
    const native = JSON.parse(stdout);
    assert.deepEqual(sorted(COMMAND_NAMES), sorted(native.commands));
    assert.deepEqual(sorted(EVENT_NAMES), sorted(native.events));
    // The host answers its own commands; none of them may shadow a library command.
    for (const name of HOST_COMMAND_NAMES) assert.ok(!native.commands.includes(name), name);
  });
});

// Asserts that a JSON object from native code has exactly the keys of the page's record.
function assertRecord(record, value, where) {
  assert.ok(value !== null && typeof value === "object" && !Array.isArray(value), `${where}: ${JSON.stringify(value)}`);
  assert.deepEqual(sorted(Object.keys(value)), sorted(RECORD_KEYS[record]), `${where} as ${record}`);
}

describe("the bridge's records", () => {
  let work;
  let library;
  let harness;
  const events = [];

  before(async () => {
    work = await mkdtemp(path.join(tmpdir(), "tavrine-bridge-"));
    await mkdir(path.join(work, "data"));
    library = path.join(work, "Screenshots");
    await mkdir(library);
    const browser = await launch();
    try {
      await drawShots(browser, library);
    } finally {
      await browser.close();
    }
    // A copy makes one group of duplicates.
    await copyFile(path.join(library, SHOTS[0][0]), path.join(library, "Copy of the invoice.png"));
    // An old screenshot is one that the clean-up view lists.
    const old = new Date("2024-01-07T12:00:00Z");
    await utimes(path.join(library, SHOTS[2][0]), old, old);
    harness = await startHarness(path.join(work, "data"), work, library);
    harness.onEvent((event, payload) => events.push({ event, payload }));
  });

  after(async () => {
    await harness?.stop();
    if (work) await rm(work, { recursive: true, force: true });
  });

  // The answer of one command; a failure fails the test with the command's error text.
  async function call(command, args = {}) {
    const answer = await harness.send({ command, args });
    assert.ok("ok" in answer, `${command}: ${answer.error}`);
    return answer.ok;
  }

  it("are the keys of the native answers and events", async () => {
    await call("complete_onboarding", { folder: library });
    assert.deepEqual(await harness.send({ wait: "idle" }), { idle: true });
    await call("create_collection", { name: "Work" });

    const settings = await call("settings");
    assertRecord("Settings", settings, "settings");
    // The page sends the record back as it received it.
    await call("save_settings", { value: settings });
    assertRecord("Status", await call("status"), "status");
    const folders = await call("folders");
    assert.equal(folders.length, 1);
    assertRecord("Folder", folders[0], "folders[0]");
    const collections = await call("collections");
    assertRecord("Collection", collections[0], "collections[0]");
    const facets = await call("facets");
    assertRecord("Facets", facets, "facets");
    assert.equal(facets.duplicates, 1);
    assertRecord("ShortcutStatus", await call("shortcut_status"), "shortcut_status");
    assertRecord("UpdateState", await call("update_state"), "update_state");
    assertRecord("OcrLanguages", await call("ocr_languages"), "ocr_languages");

    const request = {
      query: "roadmap",
      mode: "text",
      folder: null,
      after: null,
      before: null,
      favorite: false,
      collection: null,
      kind: null,
      category: null,
      sort: null,
      offset: 0,
      limit: 80,
    };
    assert.deepEqual(sorted(Object.keys(request)), sorted(RECORD_KEYS.SearchRequest));
    const answer = await call("search", { request });
    assertRecord("SearchAnswer", answer, "search");
    const page = answer.items;
    assert.ok(page.length >= 1, "the search finds the printed word");
    for (const [k, item] of page.entries()) assertRecord("SearchItem", item, `search[${k}]`);
    const regions = page.flatMap((item) => item.regions);
    assert.ok(regions.length >= 1, "the found item has text regions");
    for (const [k, region] of regions.entries()) assertRecord("TextRegion", region, `regions[${k}]`);

    const preview = await call("preview", { id: page[0].id });
    assertRecord("SearchItem", preview, "preview");
    for (const [k, region] of preview.regions.entries()) assertRecord("TextRegion", region, `preview.regions[${k}]`);
    assert.ok(Array.isArray(await call("collections_of", { id: page[0].id })));

    const groups = await call("duplicates");
    assert.equal(groups.length, 1);
    for (const [k, item] of groups[0].entries()) assertRecord("SearchItem", item, `duplicates[0][${k}]`);

    const cleanup = await call("cleanup", { days: 1 });
    assertRecord("CleanupAnswer", cleanup, "cleanup");
    assert.equal(cleanup.items.length, 1);
    for (const [k, item] of cleanup.items.entries()) assertRecord("SearchItem", item, `cleanup.items[${k}]`);

    // Events the indexing sent on the way: each name is the page's, each status a Status.
    assert.ok(events.length > 0, "the indexing sent events");
    for (const { event, payload } of events) {
      assert.ok(EVENT_NAMES.includes(event), event);
      if (event === "indexing-progress" || event === "model-download-progress") assertRecord("Status", payload, event);
      if (event === "library-changed" || event === "settings-changed") assert.equal(payload, null, event);
    }
    assert.ok(
      events.some((e) => e.event === "indexing-progress"),
      `indexing progress among ${events.map((e) => e.event)}`,
    );
  });

  it("answers the host's folder dialog", async () => {
    const answer = await fetch(`${harness.url}/ipc/choose_folder`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: harness.url },
      body: JSON.stringify({ title: "Choose a folder" }),
    });
    assert.equal(answer.status, 200);
    assert.equal(await answer.json(), library);
  });
});
