// Key names as a Linux user reads them: no key symbol of another system in the text, titles or
// labels of the library window (its menus, preview and settings), the quick panel and the editor.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { libraryAnswers, withLibrary } from "./library_support.mjs";
import { item, openView, pageAnswers, searchAnswer } from "./pages_support.mjs";
import { newContext, startPageAndBrowser, stopPageAndBrowser, until } from "./support.mjs";

let browser;
let server;

before(async () => ({ browser, server } = await startPageAndBrowser()));
after(() => stopPageAndBrowser({ browser, server }));

const FOREIGN_KEYS = /[⌘⌥⇧⌃⌫↩]/u;

// Everything a person can read in the page now: its text and every title, label and placeholder.
const readable = (page) =>
  page.evaluate(() => {
    const out = [document.body.innerText];
    for (const e of document.querySelectorAll("[title], [aria-label], [placeholder]"))
      out.push(e.getAttribute("title") ?? "", e.getAttribute("aria-label") ?? "", e.getAttribute("placeholder") ?? "");
    return out.join("\n");
  });

async function assertLinuxKeys(page, where) {
  const text = await readable(page);
  const found = text.split("\n").filter((line) => FOREIGN_KEYS.test(line));
  assert.deepEqual(found, [], `${where} shows foreign key symbols`);
}

describe("key labels", () => {
  it("the library window, its menu, preview and every settings tab show Linux key names", async () => {
    const shortcuts = pageAnswers().shortcut_status;
    const answers = libraryAnswers({
      shortcut_status: shortcuts,
      ocr_languages: pageAnswers().ocr_languages,
      check_updates: pageAnswers().check_updates,
    });
    const context = await newContext(browser);
    await withLibrary(context, "main", answers);
    const page = await context.newPage();
    await page.goto(server.url);
    const tile = page.getByTestId("tile").first();
    await tile.waitFor();
    await assertLinuxKeys(page, "the library window");
    assert.equal(await page.getByRole("button", { name: /^Show sidebar|^Hide sidebar/ }).getAttribute("title"), "Hide sidebar (Ctrl+Alt+S)");

    await tile.click({ button: "right" });
    const menu = page.getByRole("menu", { name: "Item actions" });
    await menu.waitFor();
    assert.deepEqual(await menu.locator("kbd").allTextContents(), [
      "Space",
      "Ctrl+Return",
      "Ctrl+R",
      "Ctrl+C",
      "Ctrl+T",
      "Ctrl+Shift+C",
      "Ctrl+Delete",
    ]);
    await assertLinuxKeys(page, "the item menu");
    await page.keyboard.press("Escape");

    await tile.dblclick();
    await page.getByRole("dialog").waitFor();
    await assertLinuxKeys(page, "the preview");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Settings Ctrl+,", exact: true }).click();
    const sheet = page.getByRole("dialog", { name: "Settings" });
    for (const name of ["General", "Appearance", "Shortcuts", "Capture", "Library", "Updates"]) {
      await sheet.getByRole("button", { name, exact: true }).click();
      await assertLinuxKeys(page, `the settings tab ${name}`);
    }
    await sheet.getByRole("button", { name: "Shortcuts", exact: true }).click();
    assert.equal(await sheet.getByRole("button", { name: "Quick search shortcut" }).textContent(), "Alt+Shift+Space");
    assert.equal(await sheet.getByRole("button", { name: "Capture region shortcut" }).textContent(), "Alt+Shift+2");
    await context.close();
  });

  it("the quick panel's hints and preview and the editor's titles show Linux key names", async () => {
    const results = [1, 2, 3].map((id) => item(id, `Screenshot ${id}.png`));
    const quick = await openView(browser, server.url, "quick", {
      answers: { ...pageAnswers(), search: searchAnswer(results) },
      context: { viewport: { width: 720, height: 540 } },
    });
    await until(async () => (await quick.page.getByRole("option").count()) === 3, "the results");
    await assertLinuxKeys(quick.page, "the quick panel");
    assert.ok(await quick.page.getByRole("button", { name: "Capture Alt+Shift+2" }).isVisible());
    assert.match(await quick.page.locator(".quick-footer").innerText(), /Return\s+preview.*Ctrl\+C\s+copy.*Esc\s+close/s);
    await quick.page.getByRole("option").first().dblclick();
    await until(async () => (await quick.page.locator(".quick-footer").innerText()).includes("back"), "the preview");
    await assertLinuxKeys(quick.page, "the quick preview");
    await quick.context.close();

    const editor = await openView(browser, server.url, "editor", { context: { viewport: { width: 1200, height: 800 } } });
    await editor.page.getByLabel("Capture", { exact: true }).waitFor();
    await assertLinuxKeys(editor.page, "the editor");
    assert.equal(await editor.page.getByRole("button", { name: "Undo" }).getAttribute("title"), "Undo (Ctrl+Z)");
    await editor.context.close();
  });
});
