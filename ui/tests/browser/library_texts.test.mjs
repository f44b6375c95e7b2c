// What the library window says about its counts and its state, in headless Chromium against the
// stand-in: counted nouns, the indexing progress of a re-read, the footer over failed files, a
// model download that fails, the empty states of the scopes the person fills, Clean Up's kept
// exclusions and a PDF page's preview at the page's proportions.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { callsOf, libraryAnswers, makeItems, openLibrary } from "./library_support.mjs";
import { emit, startPageAndBrowser, stopPageAndBrowser, until } from "./support.mjs";

let browser;
let server;

before(async () => ({ browser, server } = await startPageAndBrowser()));
after(() => stopPageAndBrowser({ browser, server }));

const open = (answers) => openLibrary(browser, server, answers, { dialogs: null, firstTile: false });

const text = (locator) => locator.textContent();
const sidebarRow = (page, name) => page.getByRole("navigation", { name: "Library" }).getByRole("button", { name });

// Answers the next confirmation and yields its question.
function nextDialog(page) {
  return new Promise((resolve) =>
    page.once("dialog", async (dialog) => {
      const question = dialog.message();
      await dialog.accept();
      resolve(question);
    }),
  );
}

describe("counts", () => {
  it("write one of a thing in the singular: the grid, Clean Up and Duplicates", async () => {
    const answers = libraryAnswers({ items: makeItems(1) });
    answers.cleanup = { bytes: 2000, ids: [1], items: makeItems(1) };
    const pair = makeItems(2);
    answers.duplicates = [pair];
    const { context, page, errors } = await open(answers);
    await until(async () => (await text(page.getByTestId("item-count"))) === "1 item", "one item");

    await page.getByRole("button", { name: "Clean Up" }).click();
    await until(async () => (await text(page.getByTestId("cleanup-heading"))) === "2.0 KB in 1 old screenshot", "the heading");
    const archive = nextDialog(page);
    await page.getByRole("button", { name: "Archive" }).click();
    assert.equal(await archive, "Archive 1 screenshot? They move to Pictures › Tavrine Archive.");
    await page.getByRole("status").filter({ hasText: "1 screenshot archived" }).waitFor();

    await sidebarRow(page, /^Duplicates/).click();
    await until(async () => (await page.getByTestId("duplicates-heading").count()) === 1, "the duplicates");
    assert.match(await text(page.getByTestId("duplicates-heading")), / in 1 duplicate copy$/);
    const remove = nextDialog(page);
    await page.getByRole("button", { name: "Remove All Copies" }).click();
    assert.equal(await remove, "Move 1 duplicate copy to the Trash? The newest copy of each is kept.");
    await page.getByRole("status").filter({ hasText: "1 duplicate moved to Trash" }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("indexing state", () => {
  it("counts a re-read of the library once: the strip shows the run's images, not the library's twice", async () => {
    const answers = libraryAnswers({ items: makeItems(45) });
    answers.status = { ...answers.status, indexed: 45, pending: 0, failed: 0 };
    const { context, page } = await open(answers);
    await until(async () => (await text(page.getByTestId("indexing-state"))) === "Up to date", "the idle library");
    const progress = (pending) => ({ ...answers.status, pending, active: true });
    // "Re-read text": every item is queued again while it stays in the library.
    await emit(page, "indexing-progress", progress(45));
    await until(async () => (await page.getByTestId("indexing-strip").count()) === 1, "the strip");
    assert.equal(await text(page.getByTestId("indexing-strip")), "Reading your images · 0 of 45");
    await emit(page, "indexing-progress", progress(43));
    await until(async () => (await text(page.getByTestId("indexing-strip"))) === "Reading your images · 2 of 45", "two done");
    // New files found meanwhile join the run.
    await emit(page, "indexing-progress", progress(46));
    await until(async () => (await text(page.getByTestId("indexing-strip"))) === "Reading your images · 2 of 48", "three more");
    await emit(page, "indexing-progress", progress(0));
    await page.getByTestId("indexing-strip").waitFor({ state: "detached" });
    await context.close();
  });

  it("never says Up to date alone while files could not be read", async () => {
    const answers = libraryAnswers();
    answers.status = { ...answers.status, pending: 0, failed: 3 };
    const { context, page } = await open(answers);
    const state = page.getByTestId("indexing-state");
    await until(async () => (await text(state)) === "Up to date · 3 files could not be read", "the failed files");
    await emit(page, "indexing-progress", { ...answers.status, failed: 1 });
    await until(async () => (await text(state)) === "Up to date · 1 file could not be read", "one failed file");
    await emit(page, "indexing-progress", { ...answers.status, failed: 0 });
    await until(async () => (await text(state)) === "Up to date", "nothing failed");
    await context.close();
  });
});

describe("a model download that fails", () => {
  const HOST = "Could not resolve host: huggingface.co";
  // A first start on a machine that cannot reach the models: three images wait for them.
  const offline = () => {
    const answers = libraryAnswers({ items: [] });
    answers.status = { ...answers.status, indexed: 0, pending: 3, failed: 0, models_ready: false, active: false };
    return answers;
  };

  it("shows its error on onboarding's last step with a way to try again", async () => {
    const answers = offline();
    answers.settings.onboarded = false;
    const { context, page } = await open(answers);
    await page.evaluate((host) => (window.__standin.failures.download_models = host), HOST);
    await page.getByRole("button", { name: "Get Started" }).click();
    await until(async () => (await text(page.getByTestId("proposed-name"))) === "Screenshots", "the proposed folder");
    await page.getByRole("button", { name: "Use This Folder" }).click();
    await page.getByRole("heading", { name: "You’re all set" }).waitFor();
    await until(async () => (await page.getByTestId("model-error").count()) === 1, "the failure on step 2");
    assert.equal(await text(page.getByTestId("model-error")), HOST);
    assert.equal(await page.getByText("Downloading visual search model").count(), 0);
    assert.doesNotMatch(await text(page.getByTestId("onboarding")), /reading your images in the background/);

    await page.evaluate(() => delete window.__standin.failures.download_models);
    await page.getByRole("button", { name: "Try Again" }).click();
    await until(async () => (await callsOf(page, "download_models")).length === 2, "the second download");
    await page.getByText("Downloading visual search model").waitFor();
    await context.close();
  });

  it("in the library: the banner, the strip and the footer say the images wait for the models", async () => {
    const { context, page } = await open(offline());
    const banner = page.getByTestId("models-banner");
    await banner.waitFor();
    const strip = page.getByTestId("indexing-strip");
    await strip.waitFor();
    assert.equal(await text(strip), "Your images are read once the models are downloaded · 3 images waiting");
    assert.equal(await text(page.getByTestId("indexing-state")), "Waiting for the models · 3 left");
    assert.match(await banner.innerText(), /Your images are read once the models are downloaded\./);
    const everything = await page.locator("body").innerText();
    assert.doesNotMatch(everything, /search already works|search them straight away/i);

    // Once nothing waits (every image already read), text search works and the banner says so.
    await emit(page, "indexing-progress", { ...(await page.evaluate(() => window.__standin.answers.status)), pending: 0 });
    await until(async () => /Text search already works\./.test(await banner.innerText()), "the banner with nothing waiting");

    await page.evaluate((host) => (window.__standin.failures.download_models = host), HOST);
    await banner.getByRole("button", { name: "Download" }).click();
    await until(async () => (await banner.getByTestId("model-error").count()) === 1, "the failure in the banner");
    assert.equal(await text(banner.getByTestId("model-error")), `The download failed: ${HOST}`);
    // A download that stops part way shows its failure and the way to retry, not a bar that never
    // moves again.
    await page.evaluate(() => {
      const invoke = window.__TAVRINE__.invoke;
      window.__TAVRINE__.invoke = (name, args) =>
        name === "download_models" ? new Promise((_, reject) => (window.__stop = reject)) : invoke(name, args);
    });
    await banner.getByRole("button", { name: "Try Again" }).click();
    await until(async () => (await banner.getByTestId("model-error").count()) === 0, "the second download under way");
    await emit(page, "model-download-progress", { ...offline().status, model_progress: 0.4 });
    await banner.getByRole("progressbar").waitFor();
    await page.evaluate((host) => window.__stop(host), HOST);
    await until(async () => (await banner.getByTestId("model-error").count()) === 1, "the second failure");
    assert.equal(await banner.getByRole("progressbar").count(), 0);
    // The settings say it too, beside the same way to try again.
    await page.getByRole("button", { name: /^Settings/ }).click();
    const sheet = page.getByRole("dialog", { name: "Settings" });
    await sheet.getByText(`The download failed: ${HOST}`).waitFor();
    assert.equal(await sheet.getByRole("button", { name: "Try Again" }).count(), 1);
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
    await page.evaluate(() => delete window.__standin.failures.download_models);
    await banner.getByRole("button", { name: "Try Again" }).click();
    await until(async () => (await banner.getByTestId("model-error").count()) === 0, "the failure cleared");
    await context.close();
  });
});

describe("empty states", () => {
  it("an empty collection and Favourites wait for the person, Duplicates has no head of zeros, the dates are empty", async () => {
    const answers = libraryAnswers({ items: makeItems(9).map((item) => ({ ...item, favorite: false })) });
    answers.duplicates = [];
    const { context, page } = await open(answers);
    await until(async () => (await page.getByTestId("tile").count()) === 9, "the items");
    const empty = page.getByTestId("empty-state");

    await sidebarRow(page, /^Favourites/).click();
    await empty.waitFor();
    assert.equal(await text(empty.locator("h2")), "No favourites yet");
    assert.doesNotMatch(await text(empty), /as they are indexed/);

    await page.getByRole("region", { name: "Collections" }).getByRole("button", { name: "Work" }).click();
    await until(async () => (await text(empty.locator("h2"))) === "This collection is empty", "the empty collection");
    assert.doesNotMatch(await text(empty), /as they are indexed/);

    await sidebarRow(page, /^Duplicates/).click();
    await page.getByRole("heading", { name: "No duplicates" }).waitFor();
    assert.equal(await page.getByTestId("duplicates-heading").count(), 0);
    assert.doesNotMatch(await page.getByTestId("duplicates").innerText(), /0 KB|0 duplicate/);

    await sidebarRow(page, /^All Items/).click();
    await page.getByRole("button", { name: "Filters" }).click();
    const dates = page.getByRole("dialog", { name: "Filters" }).locator('input[type="date"]');
    assert.deepEqual(await dates.evaluateAll((fields) => fields.map((f) => [f.value, f.classList.contains("unset")])), [
      ["", true],
      ["", true],
    ]);
    await dates.first().fill("2024-03-05");
    assert.equal(await dates.first().evaluate((f) => f.classList.contains("unset")), false);
    await context.close();
  });
});

describe("Clean Up", () => {
  it("keeps what the person deselected across the reload after an action; new candidates are selected", async () => {
    const answers = libraryAnswers();
    const items = makeItems(8);
    answers.cleanup = { bytes: 8000, ids: items.map((item) => item.id), items };
    const { context, page } = await open(answers);
    await page.getByRole("button", { name: "Clean Up" }).click();
    const tiles = page.getByTestId("cleanup-tile");
    await until(async () => (await tiles.count()) === 8, "the old screenshots");
    for (let i = 1; i < 8; i++) await tiles.nth(i).click();
    assert.equal(await text(page.getByTestId("cleanup-selected")), "1 selected");

    // After the archive the candidates are the seven left and one that just became old enough.
    const later = [...items.slice(1), ...makeItems(1, 9)];
    await page.evaluate((next) => (window.__standin.answers.cleanup = next), { bytes: 8000, ids: later.map((i) => i.id), items: later });
    const asked = nextDialog(page);
    await page.getByRole("button", { name: "Archive" }).click();
    await asked;
    assert.deepEqual((await callsOf(page, "bulk"))[0].ids, [1]);
    await until(async () => (await callsOf(page, "cleanup")).length === 2, "the reload");
    await until(async () => (await tiles.count()) === 8, "the new list");
    assert.equal(await text(page.getByTestId("cleanup-selected")), "1 selected");
    assert.deepEqual(await tiles.evaluateAll((all) => all.map((t) => t.getAttribute("aria-pressed"))), [
      ...Array(7).fill("false"),
      "true",
    ]);
    await context.close();
  });
});

describe("a preview whose picture has other proportions than the item", () => {
  // The stored page preview is 1600 × 6400 whatever the page's shape, a thumbnail 480 × 360; the
  // item knows the picture's own proportions.
  const red = (w, h) =>
    "data:image/svg+xml;charset=utf-8," +
    encodeURIComponent(
      `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}" preserveAspectRatio="none">` +
        `<rect width="${w}" height="${h}" fill="#d03030"/></svg>`,
    );

  // Whether the picture covers the whole stage, where the highlights are placed: red at its edges.
  async function coversStage(page, item) {
    await page.getByTestId("tile").first().dblclick();
    const stage = page.locator(".zoom-stage");
    await stage.locator("img").evaluate((img) => (img.complete ? null : new Promise((r) => (img.onload = r))));
    const box = await stage.boundingBox();
    assert.ok(Math.abs(box.width / box.height - item.width / item.height) < 0.01, `stage ${box.width} x ${box.height}`);
    const shot = await stage.screenshot();
    const edges = await page.evaluate(async (png) => {
      const img = new Image();
      img.src = `data:image/png;base64,${png}`;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.width;
      canvas.height = img.height;
      const ctx = canvas.getContext("2d");
      ctx.drawImage(img, 0, 0);
      const at = (x, y) => [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)];
      const inset = 8;
      return [at(inset, inset), at(img.width - inset, img.height - inset), at(inset, img.height / 2), at(img.width / 2, inset)];
    }, shot.toString("base64"));
    for (const [r, g, b] of edges) assert.ok(r > 180 && g < 90 && b < 90, `picture at the stage's edge: ${[r, g, b]}`);
  }

  it("shows a PDF page at the page's own proportions", async () => {
    const pdf = { ...makeItems(5)[4], width: 1600, height: 2070 };
    assert.equal(pdf.kind, "pdf");
    const { context, page } = await open(libraryAnswers({ items: [pdf] }));
    await page.evaluate((url) => {
      const base = window.__TAVRINE__.assetUrl;
      window.__TAVRINE__.assetUrl = (path) => (path.endsWith("-full.jpg") ? url : base(path));
    }, red(1600, 6400));
    await coversStage(page, pdf);
    await context.close();
  });

  it("and a picture that falls back to its thumbnail at the picture's", async () => {
    const scan = { ...makeItems(1)[0], width: 1000, height: 2000 };
    scan.path = scan.source = scan.preview = "/home/ana/Pictures/scan.tiff";
    const { context, page } = await open(libraryAnswers({ items: [scan] }));
    await page.evaluate((url) => {
      const base = window.__TAVRINE__.assetUrl;
      window.__TAVRINE__.assetUrl = (path) => (path.endsWith(".jpg") ? url : base(path));
    }, red(480, 360));
    await coversStage(page, scan);
    await context.close();
  });
});
