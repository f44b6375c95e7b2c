// The embedded page against the real backend: the command harness serves the page and the commands
// over HTTP on 127.0.0.1 for a library in a temporary folder, and Chromium runs the page there.

import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { drawShots, openOnHarness, SHOTS, startHarness } from "./harness_support.mjs";
import { launch, until } from "./support.mjs";

let work;
let library;
let harness;
let browser;

before(async () => {
  work = await mkdtemp(path.join(tmpdir(), "tavrine-page-"));
  await mkdir(path.join(work, "data"));
  library = path.join(work, "Screenshots");
  await mkdir(library);
  browser = await launch();
  await drawShots(browser, library);
  harness = await startHarness(path.join(work, "data"), work, library);
});

after(async () => {
  await browser?.close();
  await harness?.stop();
  if (work) await rm(work, { recursive: true, force: true });
});

async function openMain() {
  const { context, page, errors } = await openOnHarness(browser, harness);
  await page.goto(harness.url);
  return { context, page, errors };
}

// The commands of the seven-call refresh that this build's command surface does not have yet.
async function missingRefreshCommands() {
  const missing = [];
  for (const command of ["status", "settings", "folders", "collections", "facets", "shortcut_status", "update_state"]) {
    const answer = await harness.send({ command });
    if (typeof answer.error === "string" && answer.error.endsWith("is not available in this build"))
      missing.push(answer.error);
  }
  return missing;
}

describe("the page on a real library", () => {
  it("onboarding adds a folder of screenshots, and a printed word finds its screenshot first, highlighted", async (t) => {
    const missing = await missingRefreshCommands();
    const { context, page, errors } = await openMain();
    if (missing.length > 0) {
      // A refresh applies all seven results or none: without every command the window stays at its
      // spinner and says which command failed.
      await page.getByRole("alert").waitFor();
      assert.ok(missing.includes(await page.getByTestId("error-text").textContent()));
      assert.equal(await page.locator("nav").count(), 0);
      await context.close();
      t.skip(`the command surface lacks ${missing.join("; ")}`);
      return;
    }
    await page.getByRole("button", { name: "Get Started" }).click();
    const home = await harness.send({ command: "screenshots_folder" });
    await until(async () => (await page.locator(".folder-box-path").textContent()) === home.ok, "the proposed folder");
    await page.getByRole("button", { name: "Choose Another…" }).click();
    await page.getByRole("heading", { name: "You’re all set" }).waitFor({ timeout: 60000 });
    await page.getByText("Visual search is ready").waitFor();
    await page.getByRole("button", { name: "Open Library" }).click();

    const folders = page.getByRole("region", { name: "Folders" });
    await until(async () => (await folders.locator(".row-label").allTextContents()).includes("Screenshots"), "the folder");
    assert.deepEqual(await harness.send({ wait: "idle" }), { idle: true });
    // The last progress of a short run may come before its end; the window reads it when it loads.
    await page.reload();
    const allItems = page.getByRole("button", { name: /^All Items/ }).locator(".row-count");
    await until(async () => (await allItems.count()) === 1 && (await allItems.textContent()) === "3", "three indexed", 60000);
    assert.equal(await page.getByTestId("indexing-state").textContent(), "Up to date");
    await until(async () => (await page.getByTestId("tile").count()) === 3, "three tiles");

    await page.getByRole("textbox", { name: "Search" }).fill("roadmap");
    await until(async () => (await page.getByTestId("title").textContent()) === "Results for “roadmap”", "the query");
    const first = page.getByTestId("tile").first();
    await until(async () => (await first.getAttribute("aria-label")) === SHOTS[1][0], "the meeting notes first", 30000);
    // The highlight covers the printed line: inside the picture, and as wide as a word at least.
    const box = await first.getByTestId("tile-highlight").first().evaluate((mark) => {
      const r = mark.getBoundingClientRect();
      const stage = mark.parentElement.getBoundingClientRect();
      return { width: r.width, height: r.height, inside: r.left >= stage.left && r.right <= stage.right + 1 && r.bottom <= stage.bottom + 1 };
    });
    assert.ok(box.width > 20 && box.height > 4 && box.inside, JSON.stringify(box));
    await until(() => first.locator("img").evaluate((img) => img.complete && img.naturalWidth > 0), "its thumbnail");

    // TAVRINE_SHOTS names a folder for pictures of the real window, to look at.
    if (process.env.TAVRINE_SHOTS) await page.screenshot({ path: path.join(process.env.TAVRINE_SHOTS, "real-search.png") });
    await first.dblclick();
    const sheet = page.getByRole("dialog", { name: `Preview ${SHOTS[1][0]}` });
    await sheet.waitFor();
    assert.match(await page.getByTestId("preview-text").textContent(), /roadmap/i);
    assert.ok((await page.getByTestId("preview-highlight").count()) >= 1);
    await until(() => sheet.locator(".zoom-stage img").evaluate((img) => img.complete && img.naturalWidth === 900), "the full image");
    if (process.env.TAVRINE_SHOTS) await page.screenshot({ path: path.join(process.env.TAVRINE_SHOTS, "real-preview.png") });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("answers only its own page", async () => {
    const call = (origin) =>
      fetch(`${harness.url}/ipc/status`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Origin: origin },
        body: "{}",
      });
    const refused = await call("http://127.0.0.1:1");
    assert.equal(refused.status, 400);
    assert.equal(await refused.text(), "Commands are accepted only from Tavrine's own page");
    const accepted = await call(harness.url);
    assert.equal(accepted.status, 200);
    assert.equal(accepted.headers.get("access-control-allow-origin"), harness.url);
    assert.equal(typeof (await accepted.json()).indexed, "number");
  });

  // Each answer closes its connection, so a long session (a benchmark opening the library again and
  // again) makes thousands of them: the stacks of their threads must not pile up until no thread can
  // be started.
  it("keeps no thread's stack for a connection it has served", async () => {
    const mapped = async () => {
      const status = await readFile(`/proc/${harness.pid}/status`, "utf8");
      return Number(/VmSize:\s+(\d+)/.exec(status)[1]) / 1024;
    };
    const first = await mapped();
    for (let k = 0; k < 300; k++) assert.equal((await fetch(`${harness.url}/index.html`)).status, 200);
    const last = await mapped();
    assert.ok(last < first + 256, `${first.toFixed(0)} MiB mapped before, ${last.toFixed(0)} MiB after 300 requests`);
  });
});
