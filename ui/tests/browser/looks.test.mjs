// How the pages hold together at their smallest sizes and in the dark theme, in headless Chromium
// against the stand-in: the capture editor's footer and text field, the menus and the chosen
// segment.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { openView, pageAnswers } from "./pages_support.mjs";
import { libraryAnswers, withLibrary } from "./library_support.mjs";
import { newContext, startPageAndBrowser, stopPageAndBrowser, until } from "./support.mjs";

let browser;
let server;

before(async () => ({ browser, server } = await startPageAndBrowser()));
after(() => stopPageAndBrowser({ browser, server }));

describe("capture editor at its smallest size", () => {
  it("shows the whole footer sentence and keeps the text field over the image", async () => {
    const answers = pageAnswers();
    answers.capture_location = "/home/ana/Pictures/Screenshots";
    // 760 x 540 is the editor's smallest window, which a small capture gets.
    const { context, page } = await openView(browser, server.url, "editor", { answers, context: { viewport: { width: 760, height: 540 } } });
    const canvas = page.getByLabel("Capture", { exact: true });
    await canvas.waitFor();
    const location = page.getByTestId("editor-location");
    assert.equal(await location.textContent(), "Saves to Pictures/Screenshots · change in Settings → Capture");
    const cut = await location.evaluate((box) => {
      const sentence = box.firstElementChild;
      const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
      return {
        clipped: sentence.scrollHeight > sentence.clientHeight + 1 || sentence.scrollWidth > sentence.clientWidth + 1,
        inBox: inside(sentence.getBoundingClientRect(), box.getBoundingClientRect()),
      };
    });
    assert.deepEqual(cut, { clipped: false, inBox: true });

    // A text placed near the image's right edge: its field ends at that edge, with room to type.
    await page.getByRole("toolbar", { name: "Markup tools" }).getByRole("button", { name: "Text", exact: true }).click();
    const box = await canvas.boundingBox();
    await page.mouse.click(box.x + box.width - 40, box.y + box.height / 2);
    const field = page.getByRole("textbox", { name: "Text" });
    await field.waitFor();
    const { right, width } = await field.evaluate((f) => f.getBoundingClientRect());
    assert.ok(right <= box.x + box.width + 0.5, `the field ends at ${right}, the image at ${box.x + box.width}`);
    assert.ok(width >= 170, `a field ${width} px wide`);
    await context.close();
  });
});

describe("library window looks", () => {
  async function library(theme) {
    const answers = libraryAnswers();
    answers.settings.theme = theme;
    const context = await newContext(browser);
    await withLibrary(context, "main", answers);
    const page = await context.newPage();
    await page.goto(server.url);
    await page.getByTestId("tile").first().waitFor();
    return { context, page };
  }

  it("menus are opaque, and the chosen segment stands out in the dark theme", async () => {
    const { context, page } = await library("dark");
    await page.getByTestId("tile").first().click({ button: "right" });
    const menu = page.getByRole("menu");
    await menu.waitFor();
    const alpha = await menu.evaluate((m) => {
      const probe = document.createElement("canvas").getContext("2d");
      probe.fillStyle = getComputedStyle(m).backgroundColor;
      probe.fillRect(0, 0, 1, 1);
      return probe.getImageData(0, 0, 1, 1).data[3];
    });
    assert.equal(alpha, 255, "nothing shows through a menu");
    await page.keyboard.press("Escape");

    // The chosen segment and the others against the track: a visible step in lightness.
    const lightness = await page.getByRole("group", { name: "Search mode" }).evaluate((group) => {
      const paint = (el) => {
        const ctx = document.createElement("canvas").getContext("2d");
        ctx.fillStyle = getComputedStyle(document.body).getPropertyValue("--content") || "#1e1e20";
        ctx.fillRect(0, 0, 1, 1);
        for (const layer of [group, el]) {
          ctx.fillStyle = getComputedStyle(layer).backgroundColor;
          ctx.fillRect(0, 0, 1, 1);
        }
        const [r, g, b] = ctx.getImageData(0, 0, 1, 1).data;
        return (r + g + b) / 3;
      };
      const buttons = [...group.querySelectorAll("button")];
      return { chosen: paint(buttons.find((b) => b.getAttribute("aria-pressed") === "true")), other: paint(buttons.find((b) => b.getAttribute("aria-pressed") !== "true")) };
    });
    assert.ok(lightness.chosen - lightness.other >= 18, `chosen ${lightness.chosen} against ${lightness.other}`);
    await context.close();
  });
});
