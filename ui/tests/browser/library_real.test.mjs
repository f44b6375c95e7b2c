// The library window's keyboard targets and paging against the real backend: the command harness
// serves the page and the commands for a library of printed screenshots, and Chromium runs the
// page there. The page's calls go over HTTP, where the test may hold an answer back or answer an
// item action itself (the clipboard and the file manager stay untouched).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFile, mkdir, mkdtemp, rm, utimes } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { drawShots, openOnHarness, startHarness } from "./harness_support.mjs";
import { launch, until } from "./support.mjs";

// More than two pages of screenshots, each with one printed line that the query finds.
const COUNT = 170;
const QUERY = "ledger";
const shotName = (n) => `Ledger ${String(n).padStart(3, "0")}.png`;

let work;
let library;
let harness;
let browser;

// Draws screenshots of one printed line each, the n-th one n minutes newer than the first.
async function drawLedger(folder, names, firstTime) {
  const shots = names.map((name) => [name, [`Ledger entry ${name.replace(/\D/g, "")}`]]);
  await drawShots(browser, folder, shots, { width: 520, height: 90, size: 36, left: 24, top: 58 });
  for (const [i, name] of names.entries()) {
    const time = firstTime + i * 60;
    await utimes(path.join(folder, name), time, time);
  }
}

before(async () => {
  work = await mkdtemp(path.join(tmpdir(), "tavrine-keys-"));
  await mkdir(path.join(work, "data"));
  library = path.join(work, "Ledger");
  await mkdir(library);
  browser = await launch();
  await drawLedger(
    library,
    Array.from({ length: COUNT }, (_, i) => shotName(i + 1)),
    1700000000,
  );
  harness = await startHarness(path.join(work, "data"), work);
  const done = await harness.send({ command: "complete_onboarding", args: { folder: library } });
  assert.ok("ok" in done, JSON.stringify(done));
  assert.deepEqual(await harness.send({ wait: "idle" }), { idle: true });
});

after(async () => {
  await browser?.close();
  await harness?.stop();
  if (work) await rm(work, { recursive: true, force: true });
});

// The library window on the harness, with every `search` the page sends noted as [query, offset]
// in the order sent, and the answers of searches for `held` (a query, or a test of the request)
// kept back until released.
async function openMain({ held = null } = {}) {
  const holds = (request) => (typeof held === "function" ? held(request) : held !== null && request.query === held);
  const { context, page, errors } = await openOnHarness(browser, harness);
  const sent = [];
  const waiting = [];
  await page.route("**/ipc/search", async (route) => {
    const { request } = route.request().postDataJSON();
    sent.push([request.query, request.offset]);
    // The request reaches the backend now; only its answer waits.
    const response = await route.fetch();
    if (holds(request)) waiting.push(() => route.fulfill({ response }));
    else await route.fulfill({ response });
  });
  const actions = [];
  await page.route("**/ipc/image_action", async (route) => {
    actions.push(route.request().postDataJSON());
    await route.fulfill({ status: 200, contentType: "application/json", body: "null" });
  });
  await page.goto(harness.url);
  await page.getByTestId("tile").first().waitFor({ timeout: 30000 });
  const releaseAll = () => {
    held = null;
    for (const release of waiting.splice(0)) release();
  };
  const hold = (next) => (held = next);
  return { context, page, errors, sent, actions, waiting, releaseAll, hold };
}

const itemCount = (page) => page.getByTestId("item-count");
const tile = (page, name) => page.locator(`[data-testid=tile][aria-label="${name}"]`);
const toEnd = (page) => page.getByTestId("grid").evaluate((g) => g.scrollTo({ top: g.scrollHeight }));

describe("the library window on a real library", () => {
  it("pages a new query only once its first page is shown, and shows every match", async () => {
    const { context, page, errors, sent, waiting, releaseAll } = await openMain({ held: QUERY });
    await until(async () => (await itemCount(page).textContent()) === "80+ items", "the first page");
    await toEnd(page);
    await until(async () => (await itemCount(page).textContent()) === "160+ items", "the second page");

    await page.getByRole("textbox", { name: "Search" }).fill(QUERY);
    await until(() => waiting.length === 1, "the query's first page answered and held");
    await toEnd(page);
    await page.waitForTimeout(300);
    assert.deepEqual(
      sent.filter(([query]) => query === QUERY),
      [[QUERY, 0]],
      "no further page is asked while the query's first page is pending",
    );
    releaseAll();
    await until(async () => {
      await toEnd(page);
      return (await itemCount(page).textContent()) === `${COUNT} items`;
    }, "every match");
    assert.deepEqual(
      sent.filter(([query]) => query === QUERY).map(([, offset]) => offset),
      [0, 80, 160],
    );
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a grid resting at its end loads on once a new query answers with as many rows as before", async () => {
    const { context, page, errors, sent, waiting, releaseAll } = await openMain({ held: QUERY });
    await until(async () => (await itemCount(page).textContent()) === "80+ items", "the first page");
    await page.getByRole("textbox", { name: "Search" }).fill(QUERY);
    await until(() => waiting.length === 1, "the query's first page answered and held");
    // The end of the old list, reached while the query is pending: no page may be asked for it.
    await toEnd(page);
    await page.waitForTimeout(300);
    releaseAll();
    // Nothing scrolls from here: the grid still rests at its end and asks by itself.
    await until(async () => (await itemCount(page).textContent()) === "160+ items", "the query's second page", 10000);
    assert.deepEqual(
      sent.filter(([query]) => query === QUERY).map(([, offset]) => offset),
      [0, 80],
    );
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a page dropped for a reload is asked again when the reload answers", async () => {
    const { context, page, errors, sent, waiting, releaseAll, hold } = await openMain();
    await until(async () => (await itemCount(page).textContent()) === "80+ items", "the first page");
    hold((request) => request.offset > 0);
    await toEnd(page);
    await until(() => waiting.length === 1, "the second page answered and held");
    // Two tiles of the last row chosen and made favourites while the page is held back.
    const last = page.getByTestId("tile").last();
    await last.click();
    await page.getByTestId("tile").nth(-2).click({ modifiers: ["Control"] });
    await page.getByRole("toolbar", { name: "Selection" }).getByRole("button", { name: "Favourite" }).click();
    await until(() => sent.filter(([query, offset]) => query === "" && offset === 0).length >= 2, "the reload");
    await page.waitForTimeout(300);
    releaseAll();
    await until(async () => (await itemCount(page).textContent()) === "160+ items", "the second page asked again", 30000);
    assert.equal(await page.getByRole("toolbar", { name: "Selection" }).locator(".selection-count").textContent(), "2 selected");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("keeps the keyboard's target on its image when a new image reloads the grid", async () => {
    const { context, page, errors, actions } = await openMain();
    const newest = shotName(COUNT);
    const chosen = shotName(COUNT - 2);
    await tile(page, chosen).click();
    await until(async () => (await page.locator(".tile.focused").getAttribute("aria-label")) === chosen, "the chosen tile");
    const listed = await harness.send({
      command: "search",
      args: {
        request: {
          query: "",
          mode: "all",
          folder: null,
          after: null,
          before: null,
          favorite: false,
          collection: null,
          kind: null,
          category: null,
          sort: "date",
          offset: 0,
          limit: 5,
        },
      },
      window: "probe",
    });
    const chosenId = listed.ok.items.find((item) => item.path.endsWith(chosen)).id;

    await drawLedger(library, ["Ledger new.png"], 1700000000 + COUNT * 60);
    await until(async () => (await page.getByTestId("tile").first().getAttribute("aria-label")) === "Ledger new.png", "the reload", 60000);
    assert.equal(await page.locator(".tile.focused").getAttribute("aria-label"), chosen);
    assert.deepEqual(await page.locator(".tile.selected").evaluateAll((all) => all.map((t) => t.getAttribute("aria-label"))), [chosen]);
    await page.keyboard.press("Control+c");
    await until(() => actions.length === 1, "the copy");
    assert.deepEqual(actions, [{ id: chosenId, action: "copy_image", text: null }]);
    assert.notEqual(await tile(page, newest).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

// More screenshots that hold one word than a text search ranks. Recognising them one by one would
// take many minutes, so one is indexed by the application and the others are its copies on disk,
// entered in its library as the indexer enters an unchanged copy (the same analysis under another
// path) while the harness is stopped; its start finds them all indexed.
const CAPPED = 5001;

// Enters every "Copy NNNN.png" of `folder` but the first as a copy of the first's item.
const ENTER_COPIES = `
import os, sqlite3, sys
db, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
c = sqlite3.connect(db)
c.row_factory = sqlite3.Row
first = dict(c.execute("SELECT * FROM images").fetchone())
del first["id"]
cols = list(first)
for i in range(1, count):
    path = os.path.join(folder, "Copy %04d.png" % i)
    row = dict(first, path=path, mtime=int(os.stat(path).st_mtime))
    new = c.execute("INSERT INTO images(%s) VALUES(%s)" % (",".join(cols), ",".join("?" * len(cols))), [row[k] for k in cols]).lastrowid
    c.execute("INSERT INTO image_fts(rowid,text) VALUES(?,?)", (new, row["text"]))
    c.execute("INSERT INTO folded_fts(rowid,text) VALUES(?,?)", (new, row["folded"]))
c.commit()
`;

describe("a search that matches more than it lists", () => {
  let data;
  let capped;

  before(async () => {
    data = await mkdtemp(path.join(tmpdir(), "tavrine-capped-"));
    const home = path.join(data, "data");
    await mkdir(home);
    const folder = path.join(data, "Copies");
    await mkdir(folder);
    browser ??= await launch();
    await drawShots(browser, folder, [["Copy 0000.png", ["Quarterly voucher"]]], { width: 420, height: 90, size: 36, left: 24, top: 58 });
    const first = await startHarness(home, data);
    const done = await first.send({ command: "complete_onboarding", args: { folder } });
    assert.ok("ok" in done, JSON.stringify(done));
    assert.deepEqual(await first.send({ wait: "idle" }), { idle: true });
    await first.stop();
    for (let i = 1; i < CAPPED; i++) {
      const copy = path.join(folder, `Copy ${String(i).padStart(4, "0")}.png`);
      await copyFile(path.join(folder, "Copy 0000.png"), copy);
      await utimes(copy, 1700000000 + i * 60, 1700000000 + i * 60);
    }
    execFileSync("python3", ["-c", ENTER_COPIES, path.join(home, "library.sqlite"), folder, String(CAPPED)]);
    capped = await startHarness(home, data);
    assert.deepEqual(await capped.send({ wait: "idle" }), { idle: true });
  });

  after(async () => {
    await capped?.stop();
    if (data) await rm(data, { recursive: true, force: true });
  });

  it("says so in the count and under the last row once every listed item is shown", async () => {
    const { context, page, errors } = await openOnHarness(browser, capped);
    await page.goto(capped.url);
    await page.getByTestId("tile").first().waitFor({ timeout: 30000 });
    await until(async () => (await itemCount(page).textContent()) === "80+ items", "the listing");
    await page.keyboard.press("Control+2");
    await page.getByRole("textbox", { name: "Search" }).fill("voucher");
    await until(async () => (await page.getByTestId("title").textContent()) === "Results for “voucher”", "the query's first page");
    assert.equal(await page.getByTestId("capped-note").count(), 0, "no note while more pages are to come");
    await until(
      async () => {
        await toEnd(page);
        return (await itemCount(page).textContent()) === "5,000+ items";
      },
      "every listed match",
      120000,
    );
    await toEnd(page);
    await page.getByTestId("capped-note").waitFor();
    assert.match(await page.getByTestId("capped-note").textContent(), /^Only the newest matches are listed\./);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
