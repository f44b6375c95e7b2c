// The capture editor in headless Chromium against the stand-in: a capture loaded from raw bytes,
// drawing around the size thresholds, undo and redo, the exported PNG's size and headers, the drag
// save, and closing after a save.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { emit, startPageAndBrowser, stopPageAndBrowser, until } from "./support.mjs";
import { callsOf, openView, pageAnswers, rawCalls, setFailure } from "./pages_support.mjs";

let browser;
let server;

before(async () => ({ browser, server } = await startPageAndBrowser()));
after(() => stopPageAndBrowser({ browser, server }));

// Wide enough that the 1040-pixel capture shows at its natural size: one screen pixel per pixel.
const open = (answers = pageAnswers()) =>
  openView(browser, server.url, "editor", { answers, context: { viewport: { width: 1200, height: 800 } } });

async function loaded(page) {
  const canvas = page.getByLabel("Capture", { exact: true });
  await canvas.waitFor();
  return canvas;
}

const shapeCount = async (canvas) => Number(await canvas.getAttribute("data-shapes"));

// Drags in image pixels from (x, y) by (dx, dy).
async function drag(page, canvas, x, y, dx, dy) {
  const box = await canvas.boundingBox();
  const scale = box.width / Number(await canvas.evaluate((c) => c.width));
  await page.mouse.move(box.x + x * scale, box.y + y * scale);
  await page.mouse.down();
  await page.mouse.move(box.x + (x + dx / 2) * scale, box.y + (y + dy / 2) * scale);
  await page.mouse.move(box.x + (x + dx) * scale, box.y + (y + dy) * scale);
  await page.mouse.up();
}

const tool = (page, label) => page.getByRole("toolbar", { name: "Markup tools" }).getByRole("button", { name: label });

describe("capture editor", () => {
  it("loads the capture from raw bytes with the saved first tool and says where it saves", async () => {
    const answers = pageAnswers();
    answers.settings.capture_tool = "arrow";
    const { context, page, errors } = await open(answers);
    const canvas = await loaded(page);
    assert.deepEqual(await canvas.evaluate((c) => [c.width, c.height]), [1040, 520]);
    assert.equal(await tool(page, "Arrow").getAttribute("aria-pressed"), "true");
    assert.equal(await tool(page, "Arrow").getAttribute("title"), "Arrow (A)");
    assert.equal(await page.getByTestId("editor-location").textContent(), "Saves to Desktop · change in Settings → Capture");
    assert.deepEqual(await callsOf(page, "capture_image"), [{}]);

    // A new capture announced later loads again and starts clean.
    await page.keyboard.press("r");
    await drag(page, canvas, 100, 100, 60, 40);
    assert.equal(await shapeCount(canvas), 1);
    await emit(page, "editor-load");
    await until(async () => (await callsOf(page, "capture_image")).length === 2, "the second load");
    await until(async () => (await shapeCount(canvas)) === 0, "a clean capture");
    assert.equal(await tool(page, "Arrow").getAttribute("aria-pressed"), "true");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("keeps only drags above the thresholds; undo and redo walk the history", async () => {
    const { context, page } = await open();
    const canvas = await loaded(page);
    const undo = page.getByRole("button", { name: "Undo" });
    const redo = page.getByRole("button", { name: "Redo" });
    assert.equal(await undo.isDisabled(), true);

    await drag(page, canvas, 100, 100, 4, 40); // a side of 4: nothing
    await drag(page, canvas, 100, 100, 40, 4);
    assert.equal(await shapeCount(canvas), 0);
    await drag(page, canvas, 100, 100, 5, 5);
    assert.equal(await shapeCount(canvas), 1);

    await page.keyboard.press("a");
    await drag(page, canvas, 300, 300, 6, 0); // 6 long: nothing
    assert.equal(await shapeCount(canvas), 1);
    await drag(page, canvas, 300, 300, 7, 0);
    assert.equal(await shapeCount(canvas), 2);

    await page.keyboard.press("c");
    await drag(page, canvas, 200, 200, 8, 100); // 8 wide: ignored
    assert.equal(await canvas.getAttribute("data-crop"), "");
    await drag(page, canvas, 200, 200, 9, 100);
    assert.notEqual(await canvas.getAttribute("data-crop"), "");

    await page.keyboard.press("Control+KeyZ");
    assert.equal(await canvas.getAttribute("data-crop"), "");
    await undo.click();
    assert.equal(await shapeCount(canvas), 1);
    await page.keyboard.press("Control+Shift+KeyZ");
    assert.equal(await shapeCount(canvas), 2);
    await redo.click();
    assert.notEqual(await canvas.getAttribute("data-crop"), "");
    assert.equal(await redo.isDisabled(), true);

    // Select picks the topmost shape under the pointer; Delete removes it.
    await page.keyboard.press("n");
    const box = await canvas.boundingBox();
    for (const x of [500, 600, 700]) await page.mouse.click(box.x + x, box.y + 400);
    assert.equal(await shapeCount(canvas), 5);
    await page.keyboard.press("v");
    await page.mouse.click(box.x + 600, box.y + 400);
    await page.keyboard.press("Delete");
    assert.equal(await shapeCount(canvas), 4);
    await page.keyboard.press("n");
    await page.mouse.click(box.x + 800, box.y + 400);
    assert.equal(await shapeCount(canvas), 5);
    await context.close();
  });

  it("Escape during a Select move puts the shape back and the release commits nothing", async () => {
    const { context, page } = await open();
    const canvas = await loaded(page);
    const undo = page.getByRole("button", { name: "Undo" });
    await page.keyboard.press("r");
    await drag(page, canvas, 100, 100, 120, 80);
    assert.equal(await shapeCount(canvas), 1);
    await page.keyboard.press("v");
    const box = await canvas.boundingBox();
    await page.mouse.click(box.x + 160, box.y + 140);
    const picked = await canvas.screenshot();

    await page.mouse.move(box.x + 160, box.y + 140);
    await page.mouse.down();
    await page.mouse.move(box.x + 260, box.y + 220);
    await page.mouse.move(box.x + 360, box.y + 300);
    assert.notDeepEqual(await canvas.screenshot(), picked, "the shape follows the pointer");
    await page.keyboard.press("Escape");
    assert.deepEqual(await canvas.screenshot(), picked, "Escape puts the shape back, still selected");
    await page.mouse.move(box.x + 400, box.y + 320);
    await page.mouse.up();
    assert.deepEqual(await canvas.screenshot(), picked, "the release moves nothing");
    // The only undo step left is the rectangle's own.
    await undo.click();
    assert.equal(await shapeCount(canvas), 0);
    assert.equal(await undo.isDisabled(), true);
    await context.close();
  });

  it("a key during a drag first ends the drag as its release would, then acts on what it made", async () => {
    const { context, page, errors } = await open();
    const canvas = await loaded(page);
    const undo = page.getByRole("button", { name: "Undo" });
    const redo = page.getByRole("button", { name: "Redo" });
    const box = await canvas.boundingBox();
    const at = (x, y) => page.mouse.move(box.x + x, box.y + y);
    // Presses at (x, y), moves halfway to (x + dx, y + dy), presses the key, goes on and releases.
    const dragWithKey = async (x, y, dx, dy, key) => {
      await at(x, y);
      await page.mouse.down();
      await at(x + dx / 2, y + dy / 2);
      await at(x + dx, y + dy);
      await page.keyboard.press(key);
      await at(x + dx + 40, y + dy + 30);
      await page.mouse.up();
    };
    // The canvas as the Rectangle tool shows it: the markup alone, with no selection frame.
    const markup = async () => {
      await page.keyboard.press("r");
      return canvas.screenshot();
    };

    // Two rectangles, A and B.
    await drag(page, canvas, 100, 100, 120, 80);
    await drag(page, canvas, 400, 100, 120, 80);
    const two = await markup();

    // Delete while A is moved: the move is committed, then A (and only A) goes; undoing twice
    // returns to the two rectangles where they were.
    await page.keyboard.press("v");
    await dragWithKey(160, 140, 100, 100, "Delete");
    assert.equal(await shapeCount(canvas), 1, "Delete removes one shape");
    await undo.click();
    assert.equal(await shapeCount(canvas), 2, "the first undo brings back the deleted shape");
    assert.notDeepEqual(await markup(), two, "... at its moved place");
    await undo.click();
    assert.deepEqual(await markup(), two, "the second undo takes back the move");

    // Ctrl+Z while A is moved takes the move back, and Redo can bring it again.
    await page.keyboard.press("v");
    await dragWithKey(160, 140, 100, 100, "Control+KeyZ");
    assert.equal(await shapeCount(canvas), 2);
    assert.deepEqual(await markup(), two, "the release does not bring the move back");
    assert.equal(await redo.isDisabled(), false, "the undone move can be redone");

    // R while A is moved: the move is one undo step, and the rest of the drag draws nothing.
    await page.keyboard.press("v");
    await dragWithKey(160, 140, 100, 100, "r");
    assert.equal(await shapeCount(canvas), 2, "no stray rectangle");
    assert.equal(await tool(page, "Rectangle").getAttribute("aria-pressed"), "true");
    await undo.click();
    assert.deepEqual(await markup(), two, "one undo takes back the move");

    // A tool key while a rectangle is drawn commits it, as drawn; C commits no crop.
    await dragWithKey(300, 300, 100, 80, "c");
    assert.equal(await shapeCount(canvas), 3, "the rectangle drawn is committed");
    assert.equal(await canvas.getAttribute("data-crop"), "", "no crop");
    await page.keyboard.press("r");
    await dragWithKey(600, 300, 100, 80, "v");
    assert.equal(await shapeCount(canvas), 4);
    await undo.click();
    assert.equal(await shapeCount(canvas), 3, "each rectangle is one undo step");

    // Ctrl+C while a rectangle is drawn exports it with the rectangle.
    await page.keyboard.press("r");
    await dragWithKey(600, 300, 100, 80, "Control+KeyC");
    await until(async () => (await rawCalls(page, "save_capture")).length === 1, "the copy");
    assert.equal(await shapeCount(canvas), 4);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("exports the crop at its exact size and sends the action and format headers", async () => {
    const { context, page } = await open();
    const canvas = await loaded(page);
    await drag(page, canvas, 50, 50, 100, 60); // a rectangle, partly outside the crop
    await page.keyboard.press("c");
    await drag(page, canvas, 120.4, 80.2, 301.3, 150.6);
    const [, , w, h] = (await canvas.getAttribute("data-crop")).split(",").map(Number);

    await page.getByRole("button", { name: "Save", exact: true }).click();
    await until(async () => (await rawCalls(page, "save_capture")).length === 1, "the save");
    const [saved] = await rawCalls(page, "save_capture");
    assert.deepEqual(saved, { headers: { "x-action": "save" }, png: true, width: Math.round(w), height: Math.round(h) });
    await page.getByRole("status").filter({ hasText: "Saved and copied" }).waitFor();
    assert.match(await page.getByTestId("editor-location").textContent(), /Saved to Desktop\s*Show in Files/);

    await page.keyboard.press("Control+KeyC");
    await page.keyboard.press("Control+KeyT");
    await page.keyboard.press("Control+Shift+KeyT");
    await until(async () => (await rawCalls(page, "capture_text")).length === 2, "the text calls");
    await until(async () => (await rawCalls(page, "save_capture")).length === 2, "the copy");
    assert.deepEqual((await rawCalls(page, "save_capture"))[1].headers, { "x-action": "copy" });
    assert.deepEqual(
      (await rawCalls(page, "capture_text")).map((c) => c.headers["x-format"]).sort(),
      ["markdown", "plain"],
    );

    await page.getByRole("button", { name: "Show in Files" }).click();
    await until(async () => (await callsOf(page, "reveal_capture")).length === 1, "the reveal");
    assert.deepEqual((await callsOf(page, "reveal_capture"))[0], { path: pageAnswers().save_capture });
    await context.close();
  });

  it("two drags without an edit share one save-only file; an edit makes the next drag save again", async () => {
    const { context, page } = await open();
    const canvas = await loaded(page);
    const handle = page.getByTitle("Drag into any app");
    const dragOnce = async () => {
      await handle.dispatchEvent("mousedown", { button: 0 });
      await handle.dispatchEvent("dragstart");
    };
    await dragOnce();
    await until(async () => (await callsOf(page, "drag_capture")).length === 1, "the first drag");
    await dragOnce();
    await until(async () => (await callsOf(page, "drag_capture")).length === 2, "the second drag");
    const actions = async () => (await rawCalls(page, "save_capture")).map((c) => c.headers["x-action"]);
    assert.deepEqual(await actions(), ["save-only"]);
    assert.deepEqual((await callsOf(page, "drag_capture"))[1], { path: pageAnswers().save_capture });

    await drag(page, canvas, 100, 100, 50, 50);
    await dragOnce();
    await until(async () => (await callsOf(page, "drag_capture")).length === 3, "the drag after the edit");
    assert.deepEqual(await actions(), ["save-only", "save-only"]);
    await context.close();
  });

  it("Ctrl+Return closes only after a save that gave a path; Save without a capture has nothing to export", async () => {
    const { context, page } = await open();
    await loaded(page);
    await setFailure(page, "save_capture", "The capture folder cannot be written");
    await page.keyboard.press("Control+Enter");
    const alert = page.getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.textContent(), "The capture folder cannot be written");
    assert.equal((await callsOf(page, "close_editor")).length, 0);

    await setFailure(page, "save_capture", null);
    await page.keyboard.press("Control+Enter");
    await until(async () => (await callsOf(page, "close_editor")).length === 1, "the close");
    assert.equal((await rawCalls(page, "save_capture")).length, 2);
    await context.close();

    const answers = pageAnswers();
    answers.pending_capture = null;
    const empty = await open(answers);
    await empty.page.getByRole("progressbar", { name: "Loading capture" }).waitFor();
    await empty.page.getByRole("button", { name: "Save", exact: true }).click();
    await empty.page.getByRole("alert").filter({ hasText: "Nothing to export" }).waitFor();
    assert.equal((await callsOf(empty.page, "save_capture")).length, 0);
    await empty.context.close();
  });
});
