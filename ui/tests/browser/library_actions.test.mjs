// The library window's actions and what they act on, in headless Chromium against the stand-in
// backend: Return in the search field, the heading, the keys' targets, Space and Return on
// buttons, drops on a collection, the preview after a bulk trash, the selection after a reload,
// and the preview's highlights, collection chips and tags field.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { callsOf, libraryAnswers, makeItems, openLibrary, searches } from "./library_support.mjs";
import { emit, startPageAndBrowser, stopPageAndBrowser, until } from "./support.mjs";

let browser;
let server;

before(async () => ({ browser, server } = await startPageAndBrowser()));
after(() => stopPageAndBrowser({ browser, server }));

// The window on the stand-in, its first tile shown; confirmations are accepted and noted.
const open = (answers) => openLibrary(browser, server, answers, { dialogs: "accept" });

const tiles = (page) => page.getByTestId("tile");
const tileAt = (page, index) => page.locator(`[data-testid=tile][data-index="${index}"]`);
const title = (page) => page.getByTestId("title");
const itemCount = (page) => page.getByTestId("item-count");
const searchField = (page) => page.getByRole("textbox", { name: "Search" });
const preview = (page) => page.getByRole("dialog", { name: /^Preview / });
const position = (page) => page.getByTestId("preview-position");
const selectionCount = (page) => page.getByRole("toolbar", { name: "Selection" }).locator(".selection-count");
const held = (page) => page.evaluate(() => window.__standin.held.length);
const releaseHeld = (page) => page.evaluate(() => window.__standin.held.splice(0).forEach((h) => h.release()));
const hold = (page, name, on = true) => page.evaluate(([n, v]) => (window.__standin.hold[n] = v), [name, on]);
const settle = async (page) => {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.waitForTimeout(200);
};

describe("search field and heading", () => {
  it("Return while the query's search is pending opens the query's first result once it is shown", async () => {
    const { context, page, errors } = await open();
    await hold(page, "search");
    await searchField(page).fill("kernel");
    await page.keyboard.press("Enter");
    await settle(page);
    assert.deepEqual(await callsOf(page, "preview"), [], "nothing of the previous listing opens");
    await until(async () => (await held(page)) === 1, "the query's search");
    await releaseHeld(page);
    await preview(page).waitFor();
    // Item 2 is the first whose text holds "kernel".
    assert.deepEqual(await callsOf(page, "preview"), [{ id: 2 }]);
    assert.equal(await preview(page).getAttribute("aria-label"), "Preview Screenshot 2.png");
    assert.equal(await title(page).textContent(), "Results for “kernel”");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a list cut short by the search's bound says so in its count and under its last row", async () => {
    const { context, page } = await open(libraryAnswers({ items: makeItems(300) }));
    await page.evaluate(() => (window.__standin.textBound = 100));
    await searchField(page).fill("item");
    await until(async () => (await itemCount(page).textContent()) === "80+ items", "the first page");
    assert.equal(await page.getByTestId("capped-note").count(), 0);
    await page.getByTestId("grid").evaluate((g) => g.scrollTo({ top: g.scrollHeight }));
    await until(async () => (await itemCount(page).textContent()) === "100+ items", "every listed match");
    await page.getByTestId("grid").evaluate((g) => g.scrollTo({ top: g.scrollHeight }));
    await page.getByTestId("capped-note").waitFor();
    // A list that is whole says nothing more.
    await searchField(page).fill("kernel");
    await until(async () => (await itemCount(page).textContent()) === "30 items", "a whole list");
    assert.equal(await page.getByTestId("capped-note").count(), 0);
    await context.close();
  });

  it("the heading names the results shown, not a query that was refused", async () => {
    const { context, page } = await open();
    await searchField(page).fill("kernel");
    await until(async () => (await title(page).textContent()) === "Results for “kernel”", "the query's heading");
    await searchField(page).fill("a".repeat(1001));
    await page.getByTestId("error-text").filter({ hasText: "Search text is too long" }).waitFor();
    await settle(page);
    assert.equal(await title(page).textContent(), "Results for “kernel”", "the shown results are still the previous query's");
    assert.equal(await itemCount(page).textContent(), "3 items");
    await context.close();
  });

  it("the heading names a collection by its new name after a rename", async () => {
    const { context, page } = await open();
    await page.getByRole("button", { name: "Work" }).click();
    await until(async () => (await title(page).textContent()) === "Work", "the collection");
    await page.getByRole("button", { name: "Work" }).dblclick();
    await page.evaluate(() => (window.__standin.answers.collections = [{ id: 1, name: "Clients" }]));
    await page.getByRole("textbox", { name: "Collection name" }).fill("Clients");
    await page.keyboard.press("Enter");
    await until(async () => (await callsOf(page, "rename_collection")).length === 1, "the rename");
    await page.getByRole("button", { name: "Clients" }).waitFor();
    await until(async () => (await title(page).textContent()) === "Clients", "the heading follows the rename");
    await context.close();
  });
});

describe("what keys and drops act on", () => {
  it("Ctrl+Delete trashes the item left selected, not the one just unselected under the focus", async () => {
    const { context, page, dialogs } = await open();
    await tiles(page).nth(0).click();
    await tiles(page).nth(1).click({ modifiers: ["Control"] });
    await tiles(page).nth(1).click({ modifiers: ["Control"] });
    assert.equal(await page.locator(".tile.focused").getAttribute("aria-label"), "Screenshot 2.png");
    await page.keyboard.press("Control+Delete");
    await until(async () => (await callsOf(page, "image_action")).length === 1, "the trash");
    assert.deepEqual(await callsOf(page, "image_action"), [{ id: 1, action: "trash", text: null }]);
    assert.deepEqual(dialogs, []);
    await context.close();
  });

  it("Return and Space on a focused button press the button and open no preview", async () => {
    const answers = libraryAnswers();
    answers.status.models_ready = false;
    const { context, page } = await open(answers);
    await tiles(page).nth(2).click();
    const download = page.getByTestId("models-banner").getByRole("button", { name: "Download" });
    await download.focus();
    await page.keyboard.press("Enter");
    await until(async () => (await callsOf(page, "download_models")).length === 1, "the download by Return");
    await download.focus();
    await page.keyboard.press("Space");
    await until(async () => (await callsOf(page, "download_models")).length === 2, "the download by Space");
    await settle(page);
    assert.deepEqual(await callsOf(page, "preview"), []);
    assert.equal(await preview(page).count(), 0);
    await context.close();
  });

  it("a tile dropped on a collection adds that tile, and the selection only when the tile is part of it", async () => {
    const { context, page } = await open();
    await tiles(page).nth(0).click();
    await tiles(page).nth(1).click({ modifiers: ["Control"] });
    const work = page.getByRole("button", { name: "Work" });
    const drag = async (index) => {
      await tileAt(page, index).dispatchEvent("dragstart");
      await work.dispatchEvent("dragover");
      await work.dispatchEvent("drop");
    };
    await drag(4);
    await until(async () => (await callsOf(page, "bulk")).length === 1, "the first drop");
    await drag(1);
    await until(async () => (await callsOf(page, "bulk")).length === 2, "the second drop");
    assert.deepEqual(await callsOf(page, "bulk"), [
      { ids: [5], op: "collect", value: 1 },
      { ids: [1, 2], op: "collect", value: 1 },
    ]);
    assert.deepEqual(await callsOf(page, "drag_image"), [{ id: 5 }, { id: 2 }]);
    await context.close();
  });
});

describe("the grid after bulk actions", () => {
  it("Ctrl+Delete on the selection that the preview shows closes the preview", async () => {
    const { context, page, dialogs } = await open();
    await tiles(page).nth(0).click();
    await tiles(page).nth(2).click({ modifiers: ["Shift"] });
    await page.keyboard.press("Space");
    await until(async () => (await position(page).textContent()) === "3 of 24", "the preview of the focused item");
    await page.keyboard.press("Control+Delete");
    await until(async () => (await callsOf(page, "bulk")).length === 1, "the bulk trash");
    assert.deepEqual(dialogs, ["Move 3 items to the Trash?"]);
    assert.deepEqual((await callsOf(page, "bulk"))[0].ids, [1, 2, 3]);
    await preview(page).waitFor({ state: "detached" });
    await until(async () => (await itemCount(page).textContent()) === "21 items", "the trashed items gone");
    await context.close();
  });

  it("a favourite keeps the items past the first page listed and selected", async () => {
    const { context, page } = await open(libraryAnswers({ items: makeItems(200) }));
    const grid = page.getByTestId("grid");
    await grid.evaluate((g) => g.scrollTo({ top: g.scrollHeight }));
    await until(async () => (await itemCount(page).textContent()) === "160+ items", "the second page");
    // Items 101 to 103: the row of index 100 scrolled into view.
    await until(async () => {
      await grid.evaluate((g) => {
        const row = 100 / Number(g.dataset.cols);
        g.scrollTo({ top: (g.scrollHeight / Math.ceil(160 / Number(g.dataset.cols))) * row });
      });
      return (await tileAt(page, 102).count()) === 1;
    }, "the tiles of items 101 to 103");
    await tileAt(page, 100).click();
    await tileAt(page, 102).click({ modifiers: ["Shift"] });
    assert.equal(await selectionCount(page).textContent(), "3 selected");
    const before = (await searches(page)).length;
    await page.getByRole("toolbar", { name: "Selection" }).getByRole("button", { name: "Favourite" }).click();
    await until(async () => (await searches(page)).length >= before + 2, "the reload of both pages");
    await settle(page);
    assert.deepEqual(await callsOf(page, "bulk"), [{ ids: [101, 102, 103], op: "favorite", value: true }]);
    assert.deepEqual(
      (await searches(page)).slice(before, before + 2).map((r) => r.offset),
      [0, 80],
    );
    assert.equal(await selectionCount(page).textContent(), "3 selected");
    assert.equal(await itemCount(page).textContent(), "160+ items");
    assert.equal(await tileAt(page, 101).getAttribute("aria-selected"), "true");
    await context.close();
  });
});

describe("the grid after a change made elsewhere", () => {
  it("reloads on library-changed: a file deleted outside the app leaves the grid, the selection stays", async () => {
    const { context, page } = await open();
    await tiles(page).nth(0).click();
    await tiles(page).nth(1).click({ modifiers: ["Control"] });
    assert.equal(await selectionCount(page).textContent(), "2 selected");
    // Item 3 went away on disk: the library no longer lists it.
    await page.evaluate(() => {
      const s = window.__standin;
      s.answers.items = s.answers.items.filter((item) => item.id !== 3);
    });
    await emit(page, "library-changed");
    await until(async () => (await itemCount(page).textContent()) === "23 items", "the deleted item gone");
    assert.equal(await tileAt(page, 0).getAttribute("aria-selected"), "true");
    assert.equal(await tileAt(page, 1).getAttribute("aria-selected"), "true");
    assert.equal(await selectionCount(page).textContent(), "2 selected");
    await context.close();
  });
});

describe("the preview's inspector and image", () => {
  it("a highlight takes the pointer and shows its region's text as its tooltip", async () => {
    const { context, page } = await open();
    await searchField(page).fill("kernel");
    await until(async () => (await title(page).textContent()) === "Results for “kernel”", "the query");
    await tiles(page).first().dblclick();
    const highlight = page.getByTestId("preview-highlight").first();
    await highlight.waitFor();
    assert.equal(await highlight.getAttribute("title"), "kernel");
    const hit = await highlight.evaluate((el) => {
      const box = el.getBoundingClientRect();
      return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === el;
    });
    assert.equal(hit, true, "the pointer over the highlight reaches it");
    await context.close();
  });

  it("after Next the collection chips wait for the new item's collections before they act", async () => {
    const { context, page } = await open();
    await page.evaluate(() => (window.__standin.members = { 1: [1] }));
    await tiles(page).first().dblclick();
    const chip = page.getByRole("group", { name: "Collections" }).getByRole("button", { name: "Work" });
    await until(async () => (await chip.getAttribute("aria-pressed")) === "true", "item 1 in Work");
    await hold(page, "collections_of");
    await page.getByRole("button", { name: "Next" }).click();
    await until(async () => (await position(page).textContent()) === "2 of 24", "the next item");
    assert.equal(await chip.getAttribute("aria-pressed"), "false", "no state of the previous item");
    await chip.evaluate((button) => button.click());
    await settle(page);
    assert.deepEqual(await callsOf(page, "uncollect"), []);
    assert.deepEqual(await callsOf(page, "collect"), []);
    await hold(page, "collections_of", false);
    await releaseHeld(page);
    await until(() => chip.isEnabled(), "item 2's collections read");
    await chip.click();
    await until(async () => (await callsOf(page, "collect")).length === 1, "the collect");
    assert.deepEqual(await callsOf(page, "collect"), [{ id: 2, collection: 1 }]);
    await until(async () => (await chip.getAttribute("aria-pressed")) === "true", "the chip pressed");
    await context.close();
  });

  it("Return in the tags field commits the tag typed so far, and the next one is a tag of its own", async () => {
    const { context, page } = await open();
    await tiles(page).first().dblclick();
    const tags = page.getByRole("textbox", { name: "Tags" });
    await tags.click();
    await page.keyboard.type("plumbing");
    await page.keyboard.press("Enter");
    await until(async () => (await callsOf(page, "set_tags")).length === 1, "the tag committed by Return");
    await page.keyboard.type("tax2024");
    await tags.evaluate((field) => field.blur());
    await until(async () => (await callsOf(page, "set_tags")).length === 2, "the save on leaving the field");
    assert.deepEqual(await callsOf(page, "set_tags"), [
      { id: 1, tags: ["plumbing"] },
      { id: 1, tags: ["plumbing", " tax2024"] },
    ]);
    assert.equal(await tags.inputValue(), "plumbing, tax2024");
    assert.equal(await preview(page).count(), 1, "Return in the field leaves the sheet open");
    await context.close();
  });
});
