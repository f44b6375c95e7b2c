// The library window in headless Chromium against the stand-in backend: grid and paging, search,
// new results, the preview, selection and bulk actions, banners, onboarding and the tidy-up views.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { callsOf, libraryAnswers, makeItems, searches, withLibrary } from "./library_support.mjs";
import { calls, emit, newContext, startPageAndBrowser, stopPageAndBrowser, until } from "./support.mjs";

let browser;
let server;

before(async () => ({ browser, server } = await startPageAndBrowser()));
after(() => stopPageAndBrowser({ browser, server }));

async function open(answers = libraryAnswers(), { clock = false, viewport } = {}) {
  const context = await newContext(browser, viewport ? { viewport } : {});
  await withLibrary(context, "main", answers);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  await page.goto(server.url);
  return { context, page, errors };
}

const tiles = (page) => page.getByTestId("tile");
const itemCount = (page) => page.getByTestId("item-count");
const searchField = (page) => page.getByRole("textbox", { name: "Search" });
const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Answers the next confirmation with `accept` and yields its question.
function nextDialog(page, accept = true) {
  return new Promise((resolve) =>
    page.once("dialog", async (dialog) => {
      const question = dialog.message();
      await (accept ? dialog.accept() : dialog.dismiss());
      resolve(question);
    }),
  );
}

const FIRST_REQUEST = {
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
  limit: 80,
};

describe("first load and grid", () => {
  it("shows the sidebar counts, searches at once and pages with de-duplication at the end", async () => {
    const items = makeItems(200);
    // The second page repeats ten items of the first.
    items.splice(80, 0, ...items.slice(70, 80));
    const { context, page, errors } = await open(libraryAnswers({ items }));
    await until(async () => (await itemCount(page).textContent()) === "80+ items", "the first page");
    assert.deepEqual((await searches(page))[0], FIRST_REQUEST);

    const row = (name) => page.getByRole("navigation", { name: "Library" }).getByRole("button", { name });
    assert.equal(await row(/^All Items/).locator(".row-count").textContent(), "1,234");
    assert.equal(await row(/^Screenshots/).locator(".row-count").textContent(), "1,200");
    assert.equal(await row(/^PDF Pages/).locator(".row-count").textContent(), "12");
    assert.equal(await row(/^Duplicates/).locator(".row-count").textContent(), "4");
    assert.deepEqual(await page.getByRole("region", { name: "Kinds" }).locator(".row-label").allTextContents(), ["Code", "Receipts"]);
    assert.equal(await row(/^Photos/).locator(".row-count").count(), 0, "no count of 0 is shown");

    // Only the rows in view (and the overscan) are in the document.
    assert.ok((await tiles(page).count()) < 60, `${await tiles(page).count()} tiles rendered`);
    assert.equal(await page.getByTestId("grid").getAttribute("data-cols"), "4");

    await page.getByTestId("grid").evaluate((grid) => grid.scrollTo({ top: grid.scrollHeight }));
    await until(async () => (await itemCount(page).textContent()) === "150+ items", "the second page without repeats");
    const sent = await searches(page);
    assert.deepEqual(sent[1], { ...FIRST_REQUEST, offset: 80 });
    const ids = await page.evaluate(() => [...document.querySelectorAll("[data-testid=tile]")].map((t) => t.getAttribute("aria-label")));
    assert.equal(new Set(ids).size, ids.length);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("draws a tile's matched regions as one outline path over its picture, and none for a picture match", async () => {
    const items = makeItems(3).map((item, i) => ({
      ...item,
      match_type: i === 2 ? "visual" : "text",
      regions: [
        { text: "first", confidence: 0.9, rect: [0.1, 0.2, 0.5, 0.25] },
        { text: "second", confidence: 0.9, rect: [0.3, 0.6, 0.4, 0.1] },
      ],
    }));
    const { context, page, errors } = await open(libraryAnswers({ items }));
    await until(async () => (await tiles(page).count()) === 3, "three tiles");
    const drawn = await tiles(page).evaluateAll((all) =>
      all.map((tile) => {
        const paths = tile.querySelectorAll("[data-testid=tile-highlight]");
        if (paths.length === 0) return null;
        const stage = tile.querySelector(".tile-stage").getBoundingClientRect();
        const box = paths[0].getBoundingClientRect();
        // The union of the regions in the picture's pixels, from its traced middle line (1 px in).
        return {
          paths: paths.length,
          subpaths: paths[0].getAttribute("d").split("M").length - 1,
          left: (box.left - 1 - stage.left) / stage.width,
          top: (box.top - 1 - stage.top) / stage.height,
          right: (box.right + 1 - stage.left) / stage.width,
          bottom: (box.bottom + 1 - stage.top) / stage.height,
          stage: [stage.width, stage.height],
        };
      }),
    );
    assert.equal(drawn[2], null, "a picture match draws no regions");
    for (const tile of drawn.slice(0, 2)) {
      assert.equal(tile.paths, 1);
      assert.equal(tile.subpaths, 2);
      const [w, h] = tile.stage;
      // Each edge on the pixel nearest to the region's edge.
      assert.ok(Math.abs(tile.left - 0.1) * w <= 1 && Math.abs(tile.right - 0.7) * w <= 1, JSON.stringify(tile));
      assert.ok(Math.abs(tile.top - 0.2) * h <= 1 && Math.abs(tile.bottom - 0.7) * h <= 1, JSON.stringify(tile));
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("reads 79 items and asks for no more when the page is short", async () => {
    const { context, page } = await open(libraryAnswers({ items: makeItems(79) }));
    await until(async () => (await itemCount(page).textContent()) === "79 items", "the only page");
    await page.getByTestId("grid").evaluate((grid) => grid.scrollTo({ top: grid.scrollHeight }));
    await nextFrame(page);
    assert.equal((await searches(page)).length, 1);
    await context.close();
  });

  it("choosing the screenshots scope searches that kind; the shown items are the scope's", async () => {
    const { context, page } = await open();
    await tiles(page).first().waitFor();
    await page.getByRole("button", { name: /^Screenshots/ }).first().click();
    await until(async () => (await page.getByTestId("title").textContent()) === "Screenshots", "the scope title");
    await until(async () => (await searches(page)).length === 2, "the scope's search");
    assert.equal((await searches(page))[1].kind, "screenshot");
    await context.close();
  });
});

describe("search", () => {
  it("sends one search per burst of typing, with sort null while there is a query", async () => {
    const { context, page } = await open(libraryAnswers(), { clock: true });
    await until(async () => (await searches(page)).length === 1, "the first search");
    await page.clock.pauseAt(Date.now() + 60000);
    await page.getByRole("button", { name: "Filters" }).click();
    await page.getByRole("combobox").selectOption("oldest");
    await page.clock.runFor(10);
    await until(async () => (await searches(page)).length === 2, "the sorted search");
    assert.equal((await searches(page))[1].sort, "oldest");

    await searchField(page).pressSequentially("inv");
    await page.clock.runFor(100);
    await searchField(page).pressSequentially("oice");
    await page.clock.runFor(139);
    assert.equal((await searches(page)).length, 2, "nothing is sent within 140 ms of the last key");
    await page.clock.runFor(2);
    await until(async () => (await searches(page)).length === 3, "the burst's one search");
    const typed = (await searches(page))[2];
    assert.equal(typed.query, "invoice");
    assert.equal(typed.sort, null);
    await until(async () => (await page.getByTestId("title").textContent()) === "Results for “invoice”", "the title");

    await page.getByRole("button", { name: "Clear search" }).click();
    await page.clock.runFor(1);
    await until(async () => (await searches(page)).length === 4, "the cleared search at once");
    assert.equal((await searches(page))[3].query, "");
    await context.close();
  });

  it("never lets an older answer replace a newer one", async () => {
    const { context, page } = await open(libraryAnswers({ items: makeItems(40) }));
    await until(async () => (await itemCount(page).textContent()) === "40 items", "the first page");
    await page.evaluate(() => (window.__standin.hold.search = true));
    await searchField(page).fill("invoice");
    await until(() => page.evaluate(() => window.__standin.held.length === 1), "the first held search");
    await searchField(page).fill("deploy");
    await until(() => page.evaluate(() => window.__standin.held.length === 2), "the second held search");
    // The newer answer arrives first, the older one after it.
    await page.evaluate(() => window.__standin.held[1].release());
    await until(async () => (await itemCount(page).textContent()) === "4 items", "the newer answer");
    await page.evaluate(() => window.__standin.held[0].release());
    await nextFrame(page);
    const names = await tiles(page).evaluateAll((all) => all.map((t) => t.getAttribute("aria-label")));
    assert.deepEqual(names, ["Screenshot 3.png", "Screenshot 13.png", "report-23.pdf · p. 4", "Screenshot 33.png"]);
    assert.equal(await itemCount(page).textContent(), "4 items");
    await context.close();
  });

  it("indexing progress reloads at the top and raises the pill when scrolled down", async () => {
    const answers = libraryAnswers({ items: makeItems(120) });
    const { context, page } = await open(answers);
    await until(async () => (await itemCount(page).textContent()) === "80+ items", "the first page");
    const progress = (indexed) => emit(page, "indexing-progress", { ...answers.status, indexed, pending: 3, active: true });

    await progress(1240);
    await until(async () => (await searches(page)).length === 2, "the reload at the top");
    assert.equal(await page.getByRole("button", { name: /new · Show/ }).count(), 0);

    await page.getByTestId("grid").evaluate((grid) => grid.scrollTo({ top: 100 }));
    await page.getByTestId("grid").evaluate((grid) => grid.dispatchEvent(new Event("scroll")));
    await nextFrame(page);
    await progress(1250);
    const pill = page.getByRole("button", { name: "10 new · Show" });
    await pill.waitFor();
    await progress(1255);
    await page.getByRole("button", { name: "15 new · Show" }).waitFor();
    assert.equal((await searches(page)).length, 2, "scrolled down, nothing reloads by itself");
    await page.getByRole("button", { name: "15 new · Show" }).click();
    await until(async () => (await searches(page)).length === 3, "the reload the pill asked for");
    await pill.waitFor({ state: "detached" });
    await context.close();
  });

  it("the first images of an empty library appear at the top without asking", async () => {
    const answers = libraryAnswers({ items: [] });
    answers.status.indexed = 0;
    const { context, page } = await open(answers);
    await until(async () => (await itemCount(page).textContent()) === "0 items", "the empty grid");
    await page.evaluate((items) => (window.__standin.answers.items = items), makeItems(1));
    await emit(page, "indexing-progress", { ...answers.status, indexed: 1 });
    await until(async () => (await tiles(page).count()) === 1, "the first indexed image");
    await context.close();
  });
});

describe("preview", () => {
  const dialog = (page) => page.getByRole("dialog");
  const position = (page) => page.getByTestId("preview-position");

  it("opens by double click, Space and Return, wraps around and zooms between 1 and 8", async () => {
    const { context, page } = await open();
    await tiles(page).first().waitFor();
    await tiles(page).nth(2).dblclick();
    await dialog(page).waitFor();
    assert.equal(await dialog(page).getAttribute("aria-label"), "Preview Screenshot 3.png");
    assert.equal(await position(page).textContent(), "3 of 24");
    assert.deepEqual(await callsOf(page, "preview"), [{ id: 3 }]);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Close preview");
    // The search result's highlights are drawn, not those the preview command answered.
    assert.equal(await page.getByTestId("preview-highlight").count(), 0);

    await page.keyboard.press("Escape");
    await dialog(page).waitFor({ state: "detached" });
    await tiles(page).first().click();
    await page.keyboard.press("Space");
    await until(async () => (await position(page).textContent()) === "1 of 24", "Space on the first");
    await page.keyboard.press("ArrowLeft");
    await until(async () => (await position(page).textContent()) === "24 of 24", "back from the first");
    await page.keyboard.press("ArrowRight");
    await until(async () => (await position(page).textContent()) === "1 of 24", "on from the last");
    await page.getByRole("button", { name: "Close preview" }).click();
    await tiles(page).nth(1).click();
    await page.keyboard.press("Enter");
    await until(async () => (await position(page).textContent()) === "2 of 24", "Return on the focused");

    const pane = page.getByTestId("zoom-pane");
    await pane.hover();
    // Three notches zoom by a step each, not by 1.8x each.
    for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -100);
    await until(async () => (await page.getByTestId("zoom-badge").count()) === 1, "the zoom");
    await until(async () => (await page.getByTestId("zoom-badge").textContent()) === "172%", "three notches");
    for (let i = 0; i < 12; i++) await page.mouse.wheel(0, -100);
    await until(async () => (await pane.getAttribute("data-zoom")) === "8", "the largest zoom");
    assert.equal(await page.getByTestId("zoom-badge").textContent(), "800%");
    for (let i = 0; i < 12; i++) await page.mouse.wheel(0, 100);
    await until(async () => (await pane.getAttribute("data-zoom")) === "1", "the smallest zoom");
    await pane.dblclick();
    assert.equal(await pane.getAttribute("data-zoom"), "2");
    await pane.dblclick();
    assert.equal(await pane.getAttribute("data-zoom"), "1");
    await context.close();
  });

  it("a touchpad pinch zooms the image: Chromium's Ctrl+wheel and the shell's pinch event", async () => {
    const { context, page } = await open();
    await tiles(page).first().dblclick();
    const pane = page.getByTestId("zoom-pane");
    await pane.waitFor();
    const zoom = async () => Number(await pane.getAttribute("data-zoom"));
    // Chromium sends a pinch to twice the size as one wheel of -100 × ln 2 with Ctrl held.
    await pane.hover();
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -100 * Math.log(2));
    await page.keyboard.up("Control");
    await until(async () => (await zoom()) !== 1, "the pinch");
    assert.ok(Math.abs((await zoom()) - 2) < 0.01, `zoom ${await zoom()} follows the fingers`);
    // On WebKitGTK the shell claims the pinch and sends its steps: the scale since it began.
    await emit(page, "pinch-zoom", { phase: "begin", scale: 1 });
    await emit(page, "pinch-zoom", { phase: "update", scale: 1.25 });
    await emit(page, "pinch-zoom", { phase: "update", scale: 1.5 });
    await emit(page, "pinch-zoom", { phase: "end", scale: 1.5 });
    await until(async () => Math.abs((await zoom()) - 3) < 0.01, "the shell's pinch");
    await emit(page, "pinch-zoom", { phase: "begin", scale: 1 });
    await emit(page, "pinch-zoom", { phase: "update", scale: 0.1 });
    await until(async () => (await zoom()) === 1, "never below the fitted size");
    assert.equal(await page.evaluate(() => window.visualViewport.scale), 1, "the page itself is not magnified");
    await context.close();
  });

  it("copies the selected text, and the image only when no text is selected", async () => {
    const { context, page } = await open();
    await tiles(page).first().waitFor();
    await tiles(page).nth(0).dblclick();
    await dialog(page).waitFor();
    await page.getByTestId("preview-text").evaluate((box) => {
      const range = document.createRange();
      range.setStart(box.firstChild, 0);
      range.setEnd(box.firstChild, 7);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    await page.keyboard.press("Control+t");
    await page.keyboard.press("Control+c");
    await page.getByRole("button", { name: "Copy Text" }).click();
    await until(async () => (await callsOf(page, "image_action")).length === 2, "two copies");
    assert.deepEqual(await callsOf(page, "image_action"), [
      { id: 1, action: "copy_text", text: "receipt" },
      { id: 1, action: "copy_text", text: "receipt" },
    ]);
    await page.getByRole("status").filter({ hasText: "Text copied" }).waitFor();

    await page.evaluate(() => getSelection().removeAllRanges());
    await page.keyboard.press("Meta+c");
    await until(async () => (await callsOf(page, "image_action")).length === 3, "the image copy");
    assert.deepEqual((await callsOf(page, "image_action"))[2], { id: 1, action: "copy_image", text: null });
    await page.getByRole("status").filter({ hasText: "Image copied" }).waitFor();
    await context.close();
  });

  it("trash removes the item, closes the sheet and says so; a failure shows the command's text", async () => {
    const { context, page } = await open();
    await tiles(page).first().waitFor();
    await tiles(page).nth(1).dblclick();
    await dialog(page).waitFor();
    await page.evaluate(() => (window.__standin.failures.image_action = "Image is no longer available"));
    await page.getByRole("button", { name: "Move to Trash" }).click();
    assert.equal(await page.getByTestId("error-text").textContent(), "Image is no longer available");
    assert.equal(await dialog(page).count(), 1, "the sheet stays");

    await page.evaluate(() => delete window.__standin.failures.image_action);
    await page.getByRole("button", { name: "Move to Trash" }).click();
    await dialog(page).waitFor({ state: "detached" });
    await page.getByRole("status").filter({ hasText: "Moved to Trash" }).waitFor();
    assert.equal(await tiles(page).filter({ has: page.locator("text=Screenshot 2.png") }).count(), 0);
    assert.equal(await itemCount(page).textContent(), "23 items");
    await context.close();
  });

  it("saves typed tags under the item they were typed for when the sheet moves on", async () => {
    const { context, page } = await open();
    await tiles(page).first().waitFor();
    await tiles(page).nth(6).dblclick(); // item 7 carries the tag "work"
    await dialog(page).waitFor();
    const tags = page.getByRole("textbox", { name: "Tags" });
    assert.equal(await tags.inputValue(), "work");
    await tags.fill("work, urgent");
    // "Next" pressed without taking the focus from the field: the sheet changes under it.
    await page.getByRole("button", { name: "Next" }).evaluate((button) => button.click());
    await until(async () => (await position(page).textContent()) === "8 of 24", "the next item");
    assert.equal(await tags.inputValue(), "");
    await tags.evaluate((field) => field.blur());
    await until(async () => (await callsOf(page, "set_tags")).length === 2, "both saves");
    assert.deepEqual(await callsOf(page, "set_tags"), [
      { id: 7, tags: ["work", " urgent"] },
      { id: 8, tags: [""] },
    ]);

    // A plain blur saves the field under its own item.
    await tags.fill("design");
    await page.getByRole("button", { name: "Previous" }).click();
    await until(async () => (await position(page).textContent()) === "7 of 24", "back again");
    assert.deepEqual((await callsOf(page, "set_tags")).slice(2), [{ id: 8, tags: ["design"] }]);
    await context.close();
  });
});

describe("selection and bulk actions", () => {
  it("Shift and Ctrl clicks select; Ctrl+Delete asks about two items and sends the bulk trash", async () => {
    const { context, page } = await open();
    await tiles(page).first().waitFor();
    await tiles(page).nth(3).click();
    await tiles(page).nth(7).click({ modifiers: ["Shift"] });
    const bar = page.getByRole("toolbar", { name: "Selection" });
    assert.equal(await bar.locator(".selection-count").textContent(), "5 selected");
    await tiles(page).nth(1).click({ modifiers: ["Shift"] });
    assert.equal(await bar.locator(".selection-count").textContent(), "3 selected");

    await tiles(page).nth(10).click();
    await tiles(page).nth(12).click({ modifiers: ["Control"] });
    assert.equal(await bar.locator(".selection-count").textContent(), "2 selected");

    const declined = nextDialog(page, false);
    await page.keyboard.press("Control+Delete");
    assert.equal(await declined, "Move 2 items to the Trash?");
    assert.deepEqual(await callsOf(page, "bulk"), [], "a declined question sends nothing");

    const asked = nextDialog(page);
    await page.keyboard.press("Control+Delete");
    assert.equal(await asked, "Move 2 items to the Trash?");
    await until(async () => (await callsOf(page, "bulk")).length === 1, "the bulk call");
    assert.deepEqual(await callsOf(page, "bulk"), [{ ids: [11, 13], op: "trash", value: null }]);
    await page.getByRole("status").filter({ hasText: "Moved to Trash · 2" }).waitFor();
    assert.equal(await itemCount(page).textContent(), "22 items");
    await bar.waitFor({ state: "detached" });

    // One focused item goes without a question, through the item action.
    let questions = 0;
    page.on("dialog", (d) => (questions++, d.dismiss()));
    await tiles(page).first().click();
    await page.keyboard.press("Control+Backspace");
    await until(async () => (await callsOf(page, "image_action")).length === 1, "the item action");
    assert.deepEqual(await callsOf(page, "image_action"), [{ id: 1, action: "trash", text: null }]);
    assert.equal(questions, 0);
    await context.close();
  });

  it("the selection bar tags, favourites and removes from the viewed collection", async () => {
    const answers = libraryAnswers();
    answers.collections = [{ id: 5, name: "Moodboard" }];
    const { context, page } = await open(answers);
    await page.evaluate(() => (window.__standin.members = { 5: [1, 2, 3, 4] }));
    await page.getByRole("button", { name: "Moodboard" }).click();
    await until(async () => (await itemCount(page).textContent()) === "4 items", "the collection's items");
    await page.keyboard.press("Control+a");
    const bar = page.getByRole("toolbar", { name: "Selection" });
    assert.equal(await bar.locator(".selection-count").textContent(), "4 selected");

    await bar.getByRole("button", { name: "Tag" }).click();
    await page.getByRole("textbox", { name: "Tag" }).fill("   ");
    await page.keyboard.press("Enter");
    await bar.getByRole("button", { name: "Tag" }).click();
    await page.getByRole("textbox", { name: "Tag" }).fill("  mood  ");
    await page.keyboard.press("Enter");
    await until(async () => (await callsOf(page, "bulk")).length === 1, "the tag");
    await bar.getByRole("button", { name: "Favourite" }).click();
    await until(async () => (await callsOf(page, "bulk")).length === 2, "the favourite");
    await bar.getByRole("button", { name: "Remove from Collection" }).click();
    await until(async () => (await callsOf(page, "bulk")).length === 3, "the removal");
    assert.deepEqual(await callsOf(page, "bulk"), [
      { ids: [1, 2, 3, 4], op: "tag", value: "mood" },
      { ids: [1, 2, 3, 4], op: "favorite", value: true },
      { ids: [1, 2, 3, 4], op: "uncollect", value: 5 },
    ]);
    await until(async () => (await itemCount(page).textContent()) === "0 items", "the removed items leave the grid");
    await context.close();
  });

  it("the context menu opens on the item, and its entries act on it", async () => {
    const { context, page } = await open();
    await tiles(page).first().waitFor();
    await tiles(page).nth(4).click({ button: "right" });
    const menu = page.getByRole("menu", { name: "Item actions" });
    await menu.waitFor();
    assert.deepEqual(await menu.locator(".menu-label").allTextContents(), [
      "Preview",
      "Open",
      "Show in Files",
      "Copy Image",
      "Copy Text",
      "Copy as Markdown",
      "Add to Favourites",
      "Add to Work",
      "Move to Trash",
    ]);
    await menu.getByRole("menuitem", { name: /Show in Files/ }).click();
    await menu.waitFor({ state: "detached" });
    await until(async () => (await callsOf(page, "image_action")).length === 1, "the reveal");
    assert.deepEqual(await callsOf(page, "image_action"), [{ id: 5, action: "reveal", text: null }]);
    await context.close();
  });
});

describe("toasts", () => {
  it("each toast stays its own 2.6 seconds; a newer one is not cut short by the older one's time", async () => {
    const { context, page } = await open(libraryAnswers(), { clock: true });
    await tiles(page).first().waitFor();
    await page.clock.pauseAt(Date.now() + 60000);
    await tiles(page).first().click();
    const toast = page.getByRole("status");
    await page.keyboard.press("Control+c");
    await toast.filter({ hasText: "Image copied" }).waitFor();
    await page.clock.runFor(2000);
    await page.keyboard.press("Control+t");
    await toast.filter({ hasText: "Text copied" }).waitFor();
    await page.clock.runFor(700);
    assert.equal(await toast.textContent(), "Text copied", "the first toast's end leaves the newer one");
    await page.clock.runFor(1800);
    assert.equal(await toast.count(), 1);
    await page.clock.runFor(200);
    await toast.waitFor({ state: "detached" });
    await context.close();
  });
});

describe("banners", () => {
  it("shows the update, the taken shortcut, the missing models, a capture and a shortcut error, each acting", async () => {
    const answers = libraryAnswers();
    answers.update_state = { ready: { notes: null, version: "1.2.0" } };
    answers.shortcut_status = {
      alternatives: ["Option+Shift+Space", "Control+Shift+Space", "Control+Option+Space"],
      registered: false,
      shortcut: "Option+Shift+Space",
    };
    answers.status.models_ready = false;
    const { context, page } = await open(answers);
    const update = page.getByTestId("update-banner");
    await update.waitFor();
    assert.match(await update.innerText(), /Tavrine 1\.2\.0 is ready\. It installs next time you quit\./);
    await update.getByRole("button", { name: "What’s new" }).click();
    await update.getByRole("button", { name: "Relaunch Now" }).click();

    const shortcut = page.getByTestId("shortcut-banner");
    assert.match(await shortcut.innerText(), /Alt\+Shift\+Space is used by another app\. Pick a quick search shortcut:/);
    assert.deepEqual(await shortcut.getByRole("button").allTextContents(), ["Ctrl+Shift+Space", "Ctrl+Alt+Space"]);
    await shortcut.getByRole("button", { name: "Ctrl+Shift+Space" }).click();

    await page.getByTestId("models-banner").getByRole("button", { name: "Download" }).click();
    await until(async () => (await callsOf(page, "download_models")).length === 1, "the download");
    assert.deepEqual(await callsOf(page, "open_url"), [{ url: "https://tavrine.app/changelog" }]);
    assert.equal((await callsOf(page, "install_ready")).length, 1);
    await until(async () => (await callsOf(page, "save_settings")).length === 1, "the saved shortcut");
    assert.equal((await callsOf(page, "save_settings"))[0].value.shortcut, "Control+Shift+Space");

    await emit(page, "capture-error", "Unable to capture the screen");
    assert.equal(await page.getByTestId("error-text").textContent(), "Unable to capture the screen");
    await emit(page, "shortcut-error", "Search window unavailable");
    assert.equal(await page.getByTestId("error-text").textContent(), "Search window unavailable");
    await context.close();
  });
});

describe("onboarding", () => {
  const fresh = () => {
    const answers = libraryAnswers();
    answers.settings.onboarded = false;
    answers.status.models_ready = false;
    return answers;
  };

  it("walks the three steps with the proposed folder and opens the library", async () => {
    const { context, page } = await open(fresh());
    await page.getByRole("heading", { name: "Welcome to Tavrine" }).waitFor();
    await page.getByRole("button", { name: "Get Started" }).click();
    await until(async () => (await page.getByTestId("proposed-name").textContent()) === "Screenshots", "the proposed folder");
    // The settings already read onboarded once completing it refreshed them; the view stays.
    await page.evaluate(() => (window.__standin.answers.settings.onboarded = true));
    await page.getByRole("button", { name: "Use This Folder" }).click();
    await page.getByRole("heading", { name: "You’re all set" }).waitFor();
    assert.deepEqual(await callsOf(page, "complete_onboarding"), [{ folder: "/home/ana/Pictures/Screenshots" }]);
    assert.equal((await callsOf(page, "download_models")).length, 1);
    await emit(page, "library-changed");
    await emit(page, "model-download-progress", { ...fresh().status, model_progress: 0.25 });
    await page.getByText("25% · about 155 MB, once").waitFor();
    assert.equal(await page.getByTestId("onboarding").count(), 1);
    await page.getByRole("button", { name: "Open Library" }).click();
    await tiles(page).first().waitFor();
    await context.close();
  });

  it("Skip for now completes without a folder; a failure stays on step 1 with its text", async () => {
    const answers = fresh();
    answers.status.models_ready = true;
    const { context, page } = await open(answers);
    await page.getByRole("button", { name: "Get Started" }).click();
    await page.evaluate(() => (window.__standin.failures.complete_onboarding = "Choose a folder"));
    await page.getByRole("button", { name: "Choose Another…" }).click();
    await page.getByRole("alert").filter({ hasText: "Choose a folder" }).waitFor();
    assert.deepEqual(await callsOf(page, "choose_folder"), [{ title: "Choose a folder of screenshots or images" }]);

    await page.evaluate(() => delete window.__standin.failures.complete_onboarding);
    await page.getByRole("button", { name: "Skip for now" }).click();
    await page.getByRole("heading", { name: "You’re all set" }).waitFor();
    assert.deepEqual(
      (await page.evaluate(() => window.__standin.calls.filter((c) => c.name === "complete_onboarding").map((c) => c.args))).at(-1),
      { folder: null },
    );
    assert.equal((await callsOf(page, "download_models")).length, 0, "the models are there already");
    await page.getByText("Visual search is ready").waitFor();
    assert.equal(await page.getByRole("progressbar", { name: "Visual search model" }).getAttribute("aria-valuenow"), "100");
    await context.close();
  });
});

describe("tidy up", () => {
  it("Clean Up counts, exclusions, the age and the confirmed bulk calls", async () => {
    const answers = libraryAnswers();
    answers.cleanup = { bytes: 1234567, ids: Array.from({ length: 1200 }, (_, i) => i + 1), items: makeItems(300) };
    const { context, page } = await open(answers);
    await page.getByRole("button", { name: "Clean Up" }).click();
    await until(async () => (await page.getByTestId("cleanup-heading").textContent()) === "1.2 MB in 1,200 old screenshots", "the heading");
    await page.getByTestId("cleanup-tile").nth(0).click();
    await page.getByTestId("cleanup-tile").nth(1).click();
    assert.equal(await page.getByTestId("cleanup-selected").textContent(), "1,198 selected");
    assert.equal(await page.getByTestId("cleanup-more").textContent(), "and 900 more");

    const asked = nextDialog(page);
    await page.getByRole("button", { name: "Archive" }).click();
    assert.equal(await asked, "Archive 1,198 screenshots? They move to Pictures › Tavrine Archive.");
    await until(async () => (await callsOf(page, "bulk")).length === 1, "the archive");
    const [call] = await callsOf(page, "bulk");
    assert.equal(call.op, "archive");
    assert.equal(call.value, null);
    assert.equal(call.ids.length, 1198);
    assert.ok(!call.ids.includes(1) && !call.ids.includes(2) && call.ids.includes(1200));
    await page.getByRole("status").filter({ hasText: "1,198 screenshots archived" }).waitFor();

    await page.getByRole("button", { name: "1 year" }).click();
    await until(async () => (await callsOf(page, "cleanup")).at(-1)?.days === 365, "the year's candidates");
    assert.equal(await page.getByTestId("cleanup-selected").textContent(), "1,198 selected", "the exclusions are kept");
    await context.close();
  });

  it("Duplicates removes every copy but the newest after asking", async () => {
    const answers = libraryAnswers();
    const items = makeItems(9);
    answers.duplicates = [items.slice(0, 3), items.slice(3, 6), items.slice(6, 9)];
    const { context, page } = await open(answers);
    await page.getByRole("button", { name: /^Duplicates/ }).click();
    await page.getByTestId("dup-group").first().waitFor();
    assert.match(await page.getByTestId("duplicates-heading").textContent(), / in 6 duplicate copies$/);

    const asked = nextDialog(page);
    await page.getByRole("button", { name: "Remove All Copies" }).click();
    assert.equal(await asked, "Move 6 duplicate copies to the Trash? The newest copy of each is kept.");
    await until(async () => (await callsOf(page, "bulk")).length === 1, "the trash");
    assert.deepEqual(await callsOf(page, "bulk"), [{ ids: [2, 3, 5, 6, 8, 9], op: "trash", value: null }]);
    await page.getByRole("status").filter({ hasText: "6 duplicates moved to Trash" }).waitFor();

    const keep = nextDialog(page);
    await page.getByTestId("dup-group").nth(1).getByRole("button", { name: "Keep Newest" }).click();
    assert.equal(await keep, "Move 2 duplicate copies to the Trash? The newest copy of each is kept.");
    await until(async () => (await callsOf(page, "bulk")).length === 2, "the group's trash");
    assert.deepEqual((await callsOf(page, "bulk"))[1].ids, [5, 6]);
    assert.equal((await callsOf(page, "duplicates")).length, 3, "loaded when shown and after each action");
    await context.close();
  });

  // Answers the named command's calls only when the test settles them, one by one.
  const gate = (page, name) =>
    page.evaluate((n) => {
      const invoke = window.__TAVRINE__.invoke;
      window.__gates = [];
      window.__TAVRINE__.invoke = (command, args) =>
        command === n ? new Promise((resolve, reject) => window.__gates.push({ resolve, reject })) : invoke(command, args);
    }, name);
  const settle = (page, how, value) => page.evaluate(([h, v]) => window.__gates.shift()[h](v), [how, value]);
  const gated = (page) => page.evaluate(() => window.__gates.length);
  const errorBanner = (page) => page.getByTestId("error-text");

  it("Clean Up keeps its lists and actions when a load fails, and offers to load again", async () => {
    const answers = libraryAnswers();
    answers.cleanup = { bytes: 4000, ids: [1, 2, 3], items: makeItems(3) };
    const { context, page } = await open(answers);
    await page.getByRole("button", { name: "Clean Up" }).click();
    await until(async () => (await page.getByTestId("cleanup-tile").count()) === 3, "the old screenshots");
    await gate(page, "cleanup");
    await page.getByRole("button", { name: "90 days" }).click();
    await until(async () => (await gated(page)) === 1, "the 90 days' load");
    await settle(page, "reject", "database is locked");
    await until(async () => (await errorBanner(page).count()) === 1, "the error reported");
    assert.equal(await errorBanner(page).textContent(), "database is locked");
    // The lists, their age and the actions are as they were before the failed load.
    assert.equal(await page.getByTestId("cleanup-tile").count(), 3);
    assert.equal(await page.getByTestId("cleanup-heading").textContent(), "4.0 KB in 3 old screenshots");
    assert.equal(await page.getByRole("button", { name: "30 days" }).getAttribute("aria-pressed"), "true");
    assert.equal(await page.locator(".tidy-loading").count(), 0, "no spinner left");
    assert.equal(await page.getByRole("button", { name: "Move to Trash" }).isEnabled(), true);
    assert.equal(await page.getByRole("button", { name: "Archive" }).isEnabled(), true);
    await context.close();

    // A first load that fails leaves no spinner behind but a way to try again.
    const second = await open(answers);
    await gate(second.page, "cleanup");
    await second.page.getByRole("button", { name: "Clean Up" }).click();
    await until(async () => (await gated(second.page)) === 1, "the first load");
    await settle(second.page, "reject", "database is locked");
    await second.page.getByRole("button", { name: "Try Again" }).click();
    await until(async () => (await gated(second.page)) === 1, "the second load");
    await settle(second.page, "resolve", answers.cleanup);
    await until(async () => (await second.page.getByTestId("cleanup-tile").count()) === 3, "the old screenshots");
    await second.context.close();
  });

  it("Duplicates keeps its groups on failure and reports only while shown", async () => {
    const answers = libraryAnswers();
    const items = makeItems(4);
    const groups = [items.slice(0, 2), items.slice(2, 4)];
    const { context, page } = await open(answers);
    await gate(page, "duplicates");
    await page.getByRole("button", { name: /^Duplicates/ }).click();
    await until(async () => (await gated(page)) === 1, "the load");
    await settle(page, "resolve", groups);
    await until(async () => (await page.getByTestId("dup-group").count()) === 2, "the groups");

    // A failed load after an action keeps the groups.
    const asked = nextDialog(page);
    await page.getByRole("button", { name: "Remove All Copies" }).click();
    await asked;
    await until(async () => (await gated(page)) === 1, "the load after the action");
    await settle(page, "reject", "database is locked");
    await until(async () => (await errorBanner(page).count()) === 1, "the error reported");
    assert.equal(await page.getByTestId("dup-group").count(), 2);
    await page.getByRole("button", { name: "Dismiss" }).click();
    await until(async () => (await errorBanner(page).count()) === 0, "the banner dismissed");

    // A slow load that fails after the person left the view raises nothing.
    await page.getByRole("button", { name: "All Items" }).click();
    await page.getByRole("button", { name: /^Duplicates/ }).click();
    await until(async () => (await gated(page)) === 1, "the slow load");
    await page.getByRole("button", { name: "All Items" }).click();
    await tiles(page).first().waitFor();
    await settle(page, "reject", "database is locked");
    await nextFrame(page);
    await nextFrame(page);
    assert.equal(await errorBanner(page).count(), 0, "no error for a view that is gone");
    await context.close();
  });
});

describe("collections in the sidebar", () => {
  it("creates one, and deleting the viewed one returns to all items", async () => {
    const { context, page } = await open();
    await tiles(page).first().waitFor();
    await page.getByRole("button", { name: "New collection" }).click();
    await page.getByRole("textbox", { name: "Collection name" }).fill("Receipts 2024");
    await page.keyboard.press("Enter");
    await until(async () => (await callsOf(page, "create_collection")).length === 1, "the creation");
    assert.deepEqual(await callsOf(page, "create_collection"), [{ name: "Receipts 2024" }]);

    await page.getByRole("button", { name: "Work" }).click();
    await until(async () => (await page.getByTestId("title").textContent()) === "Work", "the collection");
    await page.getByRole("button", { name: "Work" }).click({ button: "right" });
    const asked = nextDialog(page);
    await page.getByRole("menuitem", { name: "Delete Collection" }).click();
    assert.equal(await asked, "Delete the collection “Work”? The images stay in your library.");
    await until(async () => (await page.getByTestId("title").textContent()) === "All Items", "all items again");
    assert.deepEqual(await callsOf(page, "delete_collection"), [{ id: 1 }]);
    assert.ok((await calls(page)).filter((n) => n === "collections").length >= 3, "the library data is read again");
    await context.close();
  });
});
