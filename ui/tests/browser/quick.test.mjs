// The quick-search panel in headless Chromium against the stand-in, with the page's clock under
// the test's control: the blank request, the typing wait and stale answers, the reset and a
// deep-link query, copy then dismissal, and the keys of the grid and the preview.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { emit, startPageAndBrowser, stopPageAndBrowser, until } from "./support.mjs";
import { callsOf, hold, item, openView, pageAnswers, pendingCount, release, searchAnswer, setAnswer } from "./pages_support.mjs";

let browser;
let server;

before(async () => ({ browser, server } = await startPageAndBrowser()));
after(() => stopPageAndBrowser({ browser, server }));

const RESULTS = [1, 2, 3, 4, 5, 6].map((id) => item(id, `Screenshot ${id}.png`));

function answersWith(results = RESULTS) {
  return { ...pageAnswers(), search: searchAnswer(results) };
}

const open = (options = {}) =>
  openView(browser, server.url, "quick", { clock: true, context: { viewport: { width: 720, height: 540 } }, ...options });

const searches = async (page) => (await callsOf(page, "search")).map((a) => a.request);
const tiles = (page) => page.getByRole("option");
const focusedName = (page) => page.locator(".quick-tile.focused .quick-name").textContent();
const field = (page) => page.getByRole("textbox", { name: "Quick search" });

describe("quick search", () => {
  it("starts with the blank request for recent screenshots", async () => {
    const { context, page, errors } = await open({ answers: answersWith() });
    await until(async () => (await tiles(page).count()) === 6, "the recent screenshots");
    const [first] = await searches(page);
    assert.deepEqual(Object.entries(first), [
      ["query", ""],
      ["mode", "all"],
      ["folder", null],
      ["after", null],
      ["before", null],
      ["favorite", false],
      ["collection", null],
      ["kind", "screenshot"],
      ["category", null],
      ["sort", "date"],
      ["offset", 0],
      ["limit", 24],
    ]);
    assert.equal(await page.getByTestId("quick-count").textContent(), "Recent screenshots");
    // Each tile marks its text regions where the commands place them, [x, y, width, height].
    const mark = page.locator(".quick-tile .quick-highlight").first();
    assert.deepEqual(
      await mark.evaluate((e) => [e.style.left, e.style.top, e.style.width, e.style.height]),
      ["10%", "20%", "30%", "5%"],
    );
    assert.ok(await page.getByRole("button", { name: "Capture Alt+Shift+2" }).isVisible());
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Quick search");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("waits 110 ms after the last key and drops answers of older searches", async () => {
    const { context, page } = await open({ answers: answersWith() });
    await until(async () => (await searches(page)).length === 1, "the first search");
    await until(async () => (await tiles(page).count()) === 6, "the first answer");
    await hold(page, "search");
    await field(page).pressSequentially("inv");
    await page.clock.runFor(109);
    assert.equal((await searches(page)).length, 1, "nothing sent before the wait ends");
    await page.clock.runFor(1);
    await until(async () => (await searches(page)).length === 2, "one search for the word");
    assert.equal((await searches(page))[1].query, "inv");
    assert.equal((await searches(page))[1].kind, null);
    assert.equal((await searches(page))[1].sort, null);

    await field(page).pressSequentially("oice");
    await page.clock.runFor(110);
    await until(async () => (await pendingCount(page, "search")) === 2, "the second search in flight");
    assert.deepEqual(
      (await searches(page)).map((r) => r.query),
      ["", "inv", "invoice"],
    );
    // The newer answer comes first; the older one arrives later and is dropped.
    await release(page, "search", 1, searchAnswer([item(9, "Invoice.png")]));
    await until(async () => (await tiles(page).count()) === 1, "the newest answer");
    await release(page, "search", 0, searchAnswer(RESULTS));
    await page.clock.runFor(50);
    assert.equal(await tiles(page).count(), 1);
    assert.equal(await focusedName(page), "Invoice.png");
    assert.equal(await page.getByTestId("quick-count").textContent(), "1 result");

    // A query of spaces waits too and asks for the recent screenshots.
    await hold(page, "search", false);
    await field(page).fill("   ");
    await page.clock.runFor(109);
    assert.equal((await searches(page)).length, 3);
    await page.clock.runFor(1);
    await until(async () => (await searches(page)).length === 4, "the blank search");
    const blank = (await searches(page))[3];
    assert.deepEqual([blank.query, blank.kind, blank.sort], ["   ", "screenshot", "date"]);
    await context.close();
  });

  it("focus-search resets the panel and a following quick-query survives it", async () => {
    const { context, page } = await open({ answers: answersWith() });
    await until(async () => (await tiles(page).count()) === 6, "the results");
    await page.getByRole("button", { name: "Visual", exact: true }).click();
    await field(page).fill("chart");
    await page.clock.runFor(200);
    const before = (await searches(page)).length;
    const settingsBefore = (await callsOf(page, "settings")).length;

    await emit(page, "focus-search");
    await emit(page, "quick-query", "receipt");
    await until(async () => (await field(page).inputValue()) === "receipt", "the link's query");
    await page.clock.runFor(110);
    await until(async () => (await searches(page)).some((r, i) => i >= before && r.query === "receipt"), "its search");
    const last = (await searches(page)).at(-1);
    assert.deepEqual([last.query, last.mode], ["receipt", "all"]);
    assert.equal(await page.getByRole("button", { name: "All", exact: true }).getAttribute("aria-pressed"), "true");
    assert.equal((await callsOf(page, "settings")).length, settingsBefore + 1, "settings read again");
    await context.close();
  });

  it("a showing's reset clears what was typed before the window was hidden, not the keys typed since it showed", async () => {
    const { context, page } = await open({ answers: answersWith() });
    await until(async () => (await tiles(page).count()) === 6, "the results");
    const setVisibility = (state) =>
      page.evaluate((s) => {
        Object.defineProperty(document, "visibilityState", { value: s, configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    // The page's first showing: keys land before its reset arrives and stay.
    await field(page).pressSequentially("inv");
    await emit(page, "focus-search");
    await page.clock.runFor(20);
    assert.equal(await field(page).inputValue(), "inv");
    // Hidden with "inv", shown again: keys typed before the reset arrives stay, "inv" goes.
    await setVisibility("hidden");
    await setVisibility("visible");
    await field(page).pressSequentially("new");
    await emit(page, "focus-search");
    await page.clock.runFor(20);
    assert.equal(await field(page).inputValue(), "new");
    // Hidden and shown again with nothing typed since: the field starts empty.
    await setVisibility("hidden");
    await setVisibility("visible");
    await emit(page, "focus-search");
    await page.clock.runFor(20);
    assert.equal(await field(page).inputValue(), "");
    await context.close();
  });

  it("copies the focused result, shows the notice and dismisses 450 ms later", async () => {
    const { context, page } = await open({ answers: answersWith() });
    await until(async () => (await tiles(page).count()) === 6, "the results");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Control+KeyC");
    await until(async () => (await callsOf(page, "image_action")).length === 1, "the copy");
    assert.deepEqual((await callsOf(page, "image_action"))[0], { id: 2, action: "copy_image", text: null });
    const notice = page.getByTestId("quick-notice");
    await until(async () => (await notice.textContent()) === "Image copied", "the notice");
    await page.clock.runFor(440);
    assert.equal((await callsOf(page, "dismiss_quick_search")).length, 0);
    await page.clock.runFor(20);
    await until(async () => (await callsOf(page, "dismiss_quick_search")).length === 1, "the dismissal");
    await page.clock.runFor(1800);
    await until(async () => (await notice.textContent()) === "", "the notice gone");

    // A failure stays as the notice and nothing is dismissed.
    await page.evaluate(() => (window.__standin.failures.last_screenshot_action = "No screenshots indexed yet"));
    await page.getByRole("button", { name: "Copy last screenshot" }).click();
    await until(async () => (await notice.textContent()) === "No screenshots indexed yet", "the error");
    await page.clock.runFor(5000);
    assert.equal(await notice.textContent(), "No screenshots indexed yet");
    assert.equal((await callsOf(page, "dismiss_quick_search")).length, 1);
    await context.close();
  });

  it("a new query's answer focuses its best match, and Return previews that one", async () => {
    const { context, page } = await open({ answers: answersWith() });
    await until(async () => (await tiles(page).count()) === 6, "the recent screenshots");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedName(page), "Screenshot 5.png");
    const matches = [item(9, "Invoice.png"), ...RESULTS];
    await setAnswer(page, "search", searchAnswer(matches));
    await field(page).pressSequentially("inv");
    await page.clock.runFor(110);
    await until(async () => (await tiles(page).count()) === 7, "the answer for the word");
    await page.clock.runFor(50);
    assert.equal(await focusedName(page), "Invoice.png", "the new query's first result has the focus");
    await page.keyboard.press("Enter");
    await until(async () => (await callsOf(page, "preview")).length === 1, "the preview");
    assert.deepEqual(await callsOf(page, "preview"), [{ id: 9 }]);

    // The same query answered again (a reload after indexing) keeps the focus where the keys put it.
    await page.keyboard.press("Escape");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedName(page), "Screenshot 4.png");
    await emit(page, "library-changed");
    // The reload's typing delay starts only once the page has rendered the event, so the clock moves
    // on while waiting rather than once before.
    await until(async () => {
      await page.clock.runFor(20);
      return (await searches(page)).filter((r) => r.query === "inv").length === 2;
    }, "the reload");
    await page.clock.runFor(50);
    assert.equal(await focusedName(page), "Screenshot 4.png");
    await context.close();
  });

  it("a reload keeps the focus on the same item when new ones come before it, in the grid and the preview", async () => {
    const { context, page } = await open({ answers: answersWith() });
    await until(async () => (await tiles(page).count()) === 6, "the recent screenshots");
    const reload = async (results) => {
      const before = (await searches(page)).length;
      await setAnswer(page, "search", searchAnswer(results));
      await emit(page, "library-changed");
      await until(async () => {
        await page.clock.runFor(20);
        return (await searches(page)).length > before && (await tiles(page).count()) === results.length;
      }, "the reload's answer");
      await page.clock.runFor(50);
    };
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    assert.equal(await focusedName(page), "Screenshot 3.png");

    // A new screenshot is indexed and listed first: the focus stays on Screenshot 3.
    await reload([item(7, "Screenshot 7.png"), ...RESULTS]);
    assert.equal(await focusedName(page), "Screenshot 3.png");
    await page.keyboard.press("Control+KeyC");
    await until(async () => (await callsOf(page, "image_action")).length === 1, "the copy");
    assert.deepEqual((await callsOf(page, "image_action"))[0], { id: 3, action: "copy_image", text: null });

    // In the preview, Right after a reload goes on from the item shown.
    await page.keyboard.press("Enter");
    await until(async () => (await callsOf(page, "preview")).length === 1, "the preview");
    await reload([item(8, "Screenshot 8.png"), item(7, "Screenshot 7.png"), ...RESULTS]);
    await page.keyboard.press("ArrowRight");
    await until(async () => (await callsOf(page, "preview")).length === 2, "the next preview");
    assert.deepEqual(await callsOf(page, "preview"), [{ id: 3 }, { id: 4 }]);

    // An item that leaves the list leaves the focus at its place.
    await page.keyboard.press("Escape");
    await reload([item(8, "Screenshot 8.png"), item(7, "Screenshot 7.png"), ...RESULTS.filter((r) => r.id !== 4)]);
    assert.equal(await focusedName(page), "Screenshot 5.png");
    await context.close();
  });

  it("while a preview is open only its own keys act: typing neither edits the field nor searches", async () => {
    const { context, page } = await open({ answers: answersWith() });
    await until(async () => (await tiles(page).count()) === 6, "the recent screenshots");
    await field(page).pressSequentially("inv");
    await page.clock.runFor(110);
    await until(async () => (await searches(page)).length === 2, "the search for the word");
    await page.keyboard.press("Enter");
    await page.getByTestId("zoom-level").waitFor();
    for (const key of ["KeyQ", "Shift+KeyW", "Digit5", "Backquote", "Delete", "Tab", "Control+KeyV", "Control+KeyA"])
      await page.keyboard.press(key);
    await page.keyboard.type("rx");
    await page.clock.runFor(500);
    assert.equal(await field(page).inputValue(), "inv", "the field is untouched");
    assert.equal((await searches(page)).length, 2, "nothing searched behind the preview");
    assert.equal(await page.locator(".quick-preview").count(), 1, "the preview stays open");
    assert.equal((await callsOf(page, "image_action")).length, 0);
    // Its own keys still work, and after it closes typing edits the field again.
    await page.keyboard.press("Escape");
    await page.locator(".quick-preview").waitFor({ state: "detached" });
    await page.clock.runFor(20);
    await page.keyboard.type("o");
    assert.equal(await field(page).inputValue(), "invo");
    await context.close();
  });

  it("a press on the bar that moves asks the shell to move the window; a click stays a click", async () => {
    const { context, page } = await open({ answers: answersWith() });
    await until(async () => (await tiles(page).count()) === 6, "the recent screenshots");
    const drags = async () => (await callsOf(page, "begin_window_drag")).length;
    const bar = await page.locator(".quick-bar").boundingBox();
    const glass = await page.locator(".quick-glass").boundingBox();
    const at = { x: glass.x + glass.width / 2, y: glass.y + glass.height / 2 };

    // A press that does not travel past the threshold is a click: nothing moves.
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x + 2, at.y + 2);
    await page.mouse.up();
    assert.equal(await drags(), 0);
    // The mode buttons and the field inside the bar keep their own presses.
    await page.getByRole("button", { name: "Text", exact: true }).click();
    assert.equal(await page.getByRole("button", { name: "Text", exact: true }).getAttribute("aria-pressed"), "true");
    const input = await field(page).boundingBox();
    await page.mouse.move(input.x + 20, input.y + input.height / 2);
    await page.mouse.down();
    await page.mouse.move(input.x + 120, input.y + input.height / 2);
    await page.mouse.up();
    assert.equal(await drags(), 0);

    // A press on the bar itself that moves starts one window move.
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x + 30, at.y + 20, { steps: 5 });
    await page.mouse.up();
    assert.equal(await drags(), 1);
    assert.ok(bar.height >= 60, "the bar is the panel's top strip");
    await context.close();
  });

  it("Escape clears then dismisses; Tab wraps; the preview zooms in steps up to 600 %", async () => {
    const { context, page } = await open({ answers: answersWith() });
    await until(async () => (await tiles(page).count()) === 6, "the results");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focusedName(page), "Screenshot 6.png", "Shift+Tab wraps to the last");
    await page.keyboard.press("Tab");
    assert.equal(await focusedName(page), "Screenshot 1.png", "Tab wraps to the first");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedName(page), "Screenshot 5.png", "Down steps one row of four");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedName(page), "Screenshot 6.png", "and stops at the last");

    await page.keyboard.press("Enter");
    const level = page.getByTestId("zoom-level");
    await level.waitFor();
    await until(async () => (await callsOf(page, "preview")).length === 1, "the full item");
    const steps = [];
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press("Control+Equal");
      steps.push(await level.textContent());
    }
    assert.deepEqual(steps, ["125%", "156%", "195%", "244%", "305%", "381%", "476%", "595%", "600%", "600%"]);
    assert.equal(await page.getByRole("button", { name: "Zoom in" }).isDisabled(), true);
    await page.keyboard.press("Control+Minus");
    assert.equal(await level.textContent(), "480%");
    await page.keyboard.press("Control+Digit0");
    assert.equal(await level.textContent(), "100%");
    assert.equal(await page.getByRole("button", { name: "Zoom out" }).isDisabled(), true);
    await page.keyboard.press("ArrowRight");
    assert.match(await page.locator(".quick-preview-name").textContent(), /Screenshot 6\.png/, "Right on the last stays");
    await page.keyboard.press("Escape");
    await level.waitFor({ state: "detached" });

    await field(page).fill("x");
    await page.keyboard.press("Escape");
    assert.equal(await field(page).inputValue(), "");
    assert.equal((await callsOf(page, "dismiss_quick_search")).length, 0);
    await page.keyboard.press("Escape");
    await until(async () => (await callsOf(page, "dismiss_quick_search")).length === 1, "the dismissal");
    await context.close();
  });
});
