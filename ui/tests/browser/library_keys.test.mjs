// The library window's keys and the items they act on, in headless Chromium against the stand-in
// backend: the window's keyboard table, keys while a tidy-up view is shown, targets that follow
// their items by id across reloads and removals, tags saved however the preview closes, and a
// further page that belongs to the search it extends.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { callsOf, libraryAnswers, makeItems, openLibrary, searches } from "./library_support.mjs";
import { emit, startPageAndBrowser, stopPageAndBrowser, until } from "./support.mjs";

let browser;
let server;

before(async () => ({ browser, server } = await startPageAndBrowser()));
after(() => stopPageAndBrowser({ browser, server }));

// A confirmation nobody expected is declined and noted.
const open = (answers) => openLibrary(browser, server, answers);

const tiles = (page) => page.getByTestId("tile");
const tile = (page, name) => page.locator(`[data-testid=tile][aria-label="${name}"]`);
const itemCount = (page) => page.getByTestId("item-count");
const searchField = (page) => page.getByRole("textbox", { name: "Search" });
const preview = (page) => page.getByRole("dialog", { name: /^Preview / });
const position = (page) => page.getByTestId("preview-position");
const focusedName = (page) => page.locator(".tile.focused").getAttribute("aria-label");
const selectedNames = (page) => page.locator(".tile.selected").evaluateAll((all) => all.map((t) => t.getAttribute("aria-label")));
const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
// Lets a page that would act on a key do so before the test looks for what it did.
const settle = async (page) => {
  await nextFrame(page);
  await page.waitForTimeout(200);
};

// A new image indexed at the top of the library: the stand-in answers it first from now on, and
// the status says one more is indexed.
async function indexNewImage(page, answers) {
  const [fresh] = makeItems(1, 1000);
  fresh.path = fresh.source = fresh.preview = "/home/ana/Pictures/Screenshots/Screenshot new.png";
  fresh.mtime += 86400;
  await page.evaluate((item) => window.__standin.answers.items.unshift(item), fresh);
  answers.status.indexed += 1;
  await emit(page, "indexing-progress", { ...answers.status });
}

describe("the window's keyboard table", () => {
  it("Ctrl+F closes the preview and selects the search text; Ctrl+1-3 choose the mode; Ctrl+comma opens the settings", async () => {
    const { context, page, errors } = await open();
    await searchField(page).fill("item");
    await until(async () => (await page.getByTestId("title").textContent()) === "Results for “item”", "the query");
    await tiles(page).nth(1).dblclick();
    await preview(page).waitFor();
    await page.keyboard.press("Control+f");
    await preview(page).waitFor({ state: "detached" });
    assert.deepEqual(
      await searchField(page).evaluate((field) => [document.activeElement === field, field.selectionStart, field.selectionEnd]),
      [true, 0, 4],
    );

    const mode = page.getByRole("group", { name: "Search mode" });
    for (const [key, name, sent] of [
      ["Control+2", "Text", "text"],
      ["Control+3", "Visual", "visual"],
      ["Control+1", "All", "all"],
    ]) {
      await page.keyboard.press(key);
      await until(async () => (await mode.getByRole("button", { name }).getAttribute("aria-pressed")) === "true", name);
      await until(async () => (await searches(page)).at(-1).mode === sent, `a ${sent} search`);
    }

    await tiles(page).first().click();
    await page.keyboard.press("Control+,");
    const sheet = page.getByRole("dialog", { name: "Settings" });
    await sheet.waitFor();
    assert.equal(await sheet.locator(".settings-tab[aria-current=page]").textContent(), "General");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("Ctrl+Alt+S hides and shows the sidebar and the choice outlives a reload, as the density does", async () => {
    const { context, page } = await open();
    const library = page.locator(".library");
    await page.keyboard.press("Control+Alt+s");
    await until(async () => (await library.getAttribute("class")).includes("sidebar-hidden"), "the hidden sidebar");
    assert.equal(await page.evaluate(() => localStorage.getItem("tavrine-sidebar-hidden")), "1");

    const grid = page.getByTestId("grid");
    const before = await grid.getAttribute("data-cols");
    await page.getByRole("button", { name: "Filters" }).click();
    await page.getByRole("group", { name: "Size" }).getByRole("button", { name: "L" }).click();
    await until(async () => (await grid.getAttribute("data-cols")) !== before, "wider tiles");
    const large = await grid.getAttribute("data-cols");

    await page.reload();
    await tiles(page).first().waitFor();
    assert.match(await library.getAttribute("class"), /sidebar-hidden/);
    assert.equal(await grid.getAttribute("data-cols"), large);
    await page.getByRole("button", { name: "Filters" }).click();
    assert.equal(await page.getByRole("group", { name: "Size" }).getByRole("button", { name: "L" }).getAttribute("aria-pressed"), "true");

    await page.keyboard.press("Control+Alt+s");
    await until(async () => !(await library.getAttribute("class")).includes("sidebar-hidden"), "the sidebar again");
    assert.equal(await page.evaluate(() => localStorage.getItem("tavrine-sidebar-hidden")), "0");
    await context.close();
  });

  it("the arrows move by one and by the grid's columns, clamped, and Up and Down work from the search field", async () => {
    const { context, page } = await open(libraryAnswers({ items: makeItems(10) }));
    assert.equal(await page.getByTestId("grid").getAttribute("data-cols"), "4");
    const names = await tiles(page).evaluateAll((all) => all.map((t) => t.getAttribute("aria-label")));
    const steps = [
      ["ArrowRight", 0], // from no focus, the first item
      ["ArrowDown", 4],
      ["ArrowRight", 5],
      ["ArrowRight", 6],
      ["ArrowDown", 9], // the last row is short: clamped to the last item
      ["ArrowRight", 9],
      ["ArrowUp", 5],
      ["ArrowLeft", 4],
      ["ArrowUp", 0],
      ["ArrowLeft", 0],
    ];
    for (const [key, index] of steps) {
      await page.keyboard.press(key);
      await until(async () => (await focusedName(page)) === names[index], `${key} to ${index}`);
      assert.deepEqual(await selectedNames(page), [names[index]]);
    }
    await searchField(page).focus();
    await page.keyboard.press("ArrowDown");
    await until(async () => (await focusedName(page)) === names[4], "Down from the search field");
    await page.keyboard.press("ArrowRight");
    await settle(page);
    assert.equal(await focusedName(page), names[4], "Right moves the caret in the field, not the focus");
    await context.close();
  });

  it("Ctrl+R, Ctrl+Return and Ctrl+Shift+C act on the focused item", async () => {
    const { context, page } = await open();
    await tiles(page).nth(2).click();
    await page.keyboard.press("Control+r");
    await page.keyboard.press("Control+Enter");
    await page.keyboard.press("Control+Shift+c");
    await until(async () => (await callsOf(page, "image_action")).length === 3, "three actions");
    assert.deepEqual(await callsOf(page, "image_action"), [
      { id: 3, action: "reveal", text: null },
      { id: 3, action: "open", text: null },
      { id: 3, action: "copy_markdown", text: null },
    ]);
    await context.close();
  });

  it("a collection is renamed by a double click or its menu, and Escape leaves the name alone", async () => {
    const { context, page } = await open();
    const nav = page.getByRole("navigation", { name: "Library" });
    const nameField = page.getByRole("textbox", { name: "Collection name" });

    await nav.getByRole("button", { name: "Work" }).dblclick();
    await nameField.waitFor();
    assert.deepEqual(await nameField.evaluate((f) => [f.value, document.activeElement === f]), ["Work", true]);
    await nameField.fill("Projects");
    await page.keyboard.press("Enter");
    await nameField.waitFor({ state: "detached" });

    await searchField(page).fill("item");
    await nav.getByRole("button", { name: "Work" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename" }).click();
    await nameField.waitFor();
    await nameField.fill("Never");
    await page.keyboard.press("Escape");
    await nameField.waitFor({ state: "detached" });
    await nav.getByRole("button", { name: "Work" }).waitFor();
    await settle(page);
    assert.deepEqual(await callsOf(page, "rename_collection"), [{ id: 1, name: "Projects" }]);
    assert.equal(await searchField(page).inputValue(), "item", "Escape in the name field is its own");
    await context.close();
  });

  it("a tile dropped on a collection adds the selection to it", async () => {
    const { context, page } = await open();
    await tiles(page).nth(1).click();
    await tiles(page).nth(3).click({ modifiers: ["Control"] });
    // The desktop drags the file itself; the page asks for it when a tile's drag starts, and the
    // drag comes back to the page as a drop on the row.
    await tiles(page).nth(3).dispatchEvent("dragstart");
    const row = page.getByRole("navigation", { name: "Library" }).getByRole("button", { name: "Work" });
    const dataTransfer = await page.evaluateHandle(() => new DataTransfer());
    for (const type of ["dragenter", "dragover", "drop"]) await row.dispatchEvent(type, { dataTransfer });
    await until(async () => (await callsOf(page, "bulk")).length === 1, "the collect");
    assert.deepEqual(await callsOf(page, "drag_image"), [{ id: 4 }]);
    assert.deepEqual(await callsOf(page, "bulk"), [{ ids: [2, 4], op: "collect", value: 1 }]);
    await context.close();
  });
});

describe("keys and the items they act on", () => {
  it("while Clean Up or Duplicates is shown, no key acts on the grid's items", async () => {
    const answers = libraryAnswers();
    answers.cleanup = { bytes: 0, ids: [], items: [] };
    answers.duplicates = [];
    const { context, page, dialogs } = await open(answers);
    await tiles(page).nth(0).click();
    for (const view of ["Clean Up", /^Duplicates/]) {
      await page.getByRole("button", { name: view }).click();
      await tiles(page).first().waitFor({ state: "detached" });
      for (const key of ["Control+a", "Control+Delete", "Space", "Enter", "ArrowRight", "Control+c", "Control+t", "Control+r", "Control+Enter"])
        await page.keyboard.press(key);
      await settle(page);
    }
    assert.deepEqual(dialogs, []);
    for (const command of ["bulk", "image_action", "preview"]) assert.deepEqual(await callsOf(page, command), [], command);
    assert.equal(await preview(page).count(), 0);

    await page.getByRole("button", { name: /^All Items/ }).click();
    await tiles(page).first().waitFor();
    await settle(page);
    assert.deepEqual(await selectedNames(page), [], "nothing comes back selected");
    await context.close();
  });

  it("the focus and the selection follow their item when new images reload the grid", async () => {
    const answers = libraryAnswers({ items: makeItems(40) });
    const { context, page } = await open(answers);
    await tile(page, "Screenshot 2.png").click();
    await tile(page, "Screenshot 3.png").click({ modifiers: ["Control"] });
    await tile(page, "Screenshot 2.png").click({ modifiers: ["Control"] });
    await tile(page, "Screenshot 2.png").click({ modifiers: ["Control"] });
    await indexNewImage(page, answers);
    await until(async () => (await tiles(page).first().getAttribute("aria-label")) === "Screenshot new.png", "the reload");
    assert.equal(await focusedName(page), "Screenshot 2.png");
    assert.deepEqual((await selectedNames(page)).sort(), ["Screenshot 2.png", "Screenshot 3.png"]);

    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+c");
    await page.keyboard.press("Control+Delete");
    await until(async () => (await callsOf(page, "image_action")).length === 2, "the copy and the trash");
    assert.deepEqual(await callsOf(page, "image_action"), [
      { id: 2, action: "copy_image", text: null },
      { id: 2, action: "trash", text: null },
    ]);
    // The focus was on the trashed item: the next arrow starts again from the first.
    await page.keyboard.press("ArrowRight");
    await until(async () => (await focusedName(page)) === "Screenshot new.png", "the first item");
    await context.close();
  });

  it("the preview keeps its item's place when the grid reloads under it", async () => {
    const answers = libraryAnswers({ items: makeItems(40) });
    const { context, page } = await open(answers);
    await tile(page, "Screenshot 2.png").dblclick();
    await until(async () => (await position(page).textContent()) === "2 of 40", "the preview");
    await indexNewImage(page, answers);
    // Saving tags reloads the grid; the new image now comes first.
    await page.getByRole("textbox", { name: "Tags" }).fill("kept");
    await page.keyboard.press("Tab");
    await until(async () => (await position(page).textContent()) === "3 of 41", "the item's new place");
    await page.keyboard.press("Escape");
    await preview(page).waitFor({ state: "detached" });
    assert.equal(await focusedName(page), "Screenshot 2.png");
    await tile(page, "Screenshot 2.png").dblclick();
    await until(async () => (await position(page).textContent()) === "3 of 41", "opened again");
    await page.keyboard.press("ArrowRight");
    await until(async () => (await preview(page).getAttribute("aria-label")) === "Preview Screenshot 3.png", "the next item");
    assert.equal(await position(page).textContent(), "4 of 41");
    await context.close();
  });

  it("tags typed in the preview are saved however the sheet closes", async () => {
    const { context, page } = await open();
    const closers = [
      ["Escape in the tag field", () => page.keyboard.press("Escape")],
      ["a press on the backdrop", () => page.mouse.click(4, 4)],
      ["Ctrl+F", () => page.keyboard.press("Control+f")],
    ];
    for (const [how, close] of closers) {
      const before = (await callsOf(page, "set_tags")).length;
      await tiles(page).nth(0).dblclick();
      await preview(page).waitFor();
      await page.getByRole("textbox", { name: "Tags" }).fill(`travel, ${before}`);
      await close();
      await preview(page).waitFor({ state: "detached" });
      await until(async () => (await callsOf(page, "set_tags")).length === before + 1, `the tags saved after ${how}`);
      assert.deepEqual((await callsOf(page, "set_tags")).at(-1), { id: 1, tags: ["travel", ` ${before}`] }, how);
    }
    // An unchanged field saves nothing when the sheet closes.
    await tiles(page).nth(0).dblclick();
    await preview(page).waitFor();
    await page.keyboard.press("Escape");
    await preview(page).waitFor({ state: "detached" });
    await settle(page);
    assert.equal((await callsOf(page, "set_tags")).length, closers.length);
    await context.close();
  });

  it("a further page is asked only for the search the grid shows, never while a newer one is pending", async () => {
    const { context, page } = await open(libraryAnswers({ items: makeItems(240) }));
    const grid = page.getByTestId("grid");
    const toEnd = () => grid.evaluate((g) => g.scrollTo({ top: g.scrollHeight }));
    await until(async () => (await itemCount(page).textContent()) === "80+ items", "the first page");
    await toEnd();
    await until(async () => (await itemCount(page).textContent()) === "160+ items", "the second page");

    await page.evaluate(() => (window.__standin.hold.search = true));
    await searchField(page).fill("item");
    await until(() => page.evaluate(() => window.__standin.held.length === 1), "the held search");
    await toEnd();
    await settle(page);
    assert.deepEqual(
      await page.evaluate(() => window.__standin.held.map((h) => [h.args.request.query, h.args.request.offset])),
      [["item", 0]],
      "no page of the new search is asked before its first page is shown",
    );
    await page.evaluate(() => {
      window.__standin.hold.search = false;
      for (const held of window.__standin.held) held.release();
    });
    // Each further page is asked at the end of the grid, until the last one comes short.
    await until(async () => {
      await toEnd();
      return (await itemCount(page).textContent()) === "240 items";
    }, "every result");
    const offsets = (await searches(page)).filter((r) => r.query === "item").map((r) => r.offset);
    assert.deepEqual(offsets, [0, 80, 160, 240]);
    await context.close();
  });

  it("a trashed item leaves the selection, whether trashed by key, from the preview or in bulk", async () => {
    const { context, page, dialogs } = await open();
    const bar = page.getByRole("toolbar", { name: "Selection" });

    await tile(page, "Screenshot 1.png").click();
    await page.keyboard.press("Control+Delete");
    await tile(page, "Screenshot 1.png").waitFor({ state: "detached" });
    await tile(page, "Screenshot 2.png").click({ modifiers: ["Control"] });
    await settle(page);
    assert.deepEqual(await selectedNames(page), ["Screenshot 2.png"]);
    assert.equal(await bar.count(), 0, "one item selected shows no bar");

    await page.keyboard.press("Space");
    await preview(page).waitFor();
    await page.getByRole("button", { name: "Move to Trash" }).click();
    await preview(page).waitFor({ state: "detached" });
    await tile(page, "Screenshot 3.png").click({ modifiers: ["Control"] });
    await settle(page);
    assert.deepEqual(await selectedNames(page), ["Screenshot 3.png"]);
    assert.equal(await bar.count(), 0);

    page.removeAllListeners("dialog");
    page.once("dialog", (dialog) => dialog.accept());
    await tile(page, "report-5.pdf · p. 2").click({ modifiers: ["Control"] });
    await page.keyboard.press("Control+Delete");
    await tile(page, "Screenshot 3.png").waitFor({ state: "detached" });
    await tiles(page).first().click({ modifiers: ["Control"] });
    await settle(page);
    assert.equal((await selectedNames(page)).length, 1);
    assert.equal(await bar.count(), 0);
    assert.deepEqual(dialogs, []);
    await context.close();
  });
});
