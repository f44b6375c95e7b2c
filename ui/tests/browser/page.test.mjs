// The built page in headless Chromium, served with its policy, against a stand-in backend.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { calls, emit, fixtureLibrary, newContext, startPageAndBrowser, stopPageAndBrowser, until, withStandIn } from "./support.mjs";

const SEVEN = ["status", "settings", "folders", "collections", "facets", "shortcut_status", "update_state"];

let browser;
let server;

before(async () => ({ browser, server } = await startPageAndBrowser()));
after(() => stopPageAndBrowser({ browser, server }));

async function open(label, { answers, context: options, beforeGoto } = {}) {
  const context = await newContext(browser, options);
  if (label !== null) await withStandIn(context, label, answers);
  const page = await context.newPage();
  const violations = [];
  page.on("console", (m) => {
    if (m.type() === "error") violations.push(m.text());
  });
  if (beforeGoto) await beforeGoto(page);
  return { context, page, violations };
}

describe("view routing", () => {
  for (const [label, selector] of [
    ["main", "nav[aria-label=Library]"],
    ["quick", "[data-view=quick]"],
    ["editor", "[data-view=editor]"],
    ["settings", "nav[aria-label=Library]"],
  ]) {
    it(`label ${label} shows ${selector}`, async () => {
      const { context, page, violations } = await open(label);
      await page.goto(`${server.url}/index.html`);
      await page.locator(selector).waitFor();
      assert.equal(await page.getAttribute("html", "data-window"), label);
      assert.deepEqual(violations, [], "the page runs under its policy without errors");
      await context.close();
    });
  }

  it("outside the shell, ?window=quick shows the quick view and the library window only its browser note", async () => {
    const { context, page } = await open(null);
    await page.goto(`${server.url}/?window=quick`);
    await page.locator("[data-view=quick]").waitFor();
    assert.equal(await page.getAttribute("html", "data-window"), "quick");

    await page.goto(`${server.url}/some/unknown/path`);
    const note = page.locator(".browser-note");
    await note.waitFor();
    assert.equal(await page.getAttribute("html", "data-window"), "main");
    assert.match(await note.innerText(), /This is the desktop app’s interface\. Run \.\/scripts\/start to open it/);
    await until(() => page.evaluate(() => document.querySelector(".browser-note img").naturalWidth === 1024), "icon");
    await context.close();
  });
});

describe("theme", () => {
  it("follows the system appearance with the saved accent, without asking native code again", async () => {
    const { context, page } = await open("main", { context: { colorScheme: "dark" } });
    await page.goto(server.url);
    const look = () =>
      page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        accent: document.documentElement.style.getPropertyValue("--accent"),
        background: getComputedStyle(document.body).backgroundColor,
      }));
    await until(async () => (await look()).accent === "#6f9dff", "the dark ocean accent");
    assert.deepEqual(await look(), { theme: "dark", accent: "#6f9dff", background: "rgb(27, 27, 29)" });
    const before = (await calls(page)).length;

    await page.emulateMedia({ colorScheme: "light" });
    await until(async () => (await look()).theme === "light", "the light theme");
    assert.deepEqual(await look(), { theme: "light", accent: "#2463eb", background: "rgb(246, 246, 247)" });
    assert.equal((await calls(page)).length, before);
    await context.close();
  });

  it("an unknown accent is graphite and midnight in light theme looks standard", async () => {
    const answers = fixtureLibrary();
    Object.assign(answers.settings, { theme: "light", accent: "teal", surface: "midnight" });
    const { context, page } = await open("main", { answers });
    await page.goto(server.url);
    await until(
      () => page.evaluate(() => document.documentElement.dataset.surface === "midnight"),
      "the saved surface",
    );
    const style = await page.evaluate(() => ({
      accent: document.documentElement.style.getPropertyValue("--accent"),
      background: getComputedStyle(document.body).backgroundColor,
    }));
    assert.deepEqual(style, { accent: "#55565e", background: "rgb(246, 246, 247)" });
    await context.close();
  });
});

describe("library data", () => {
  const allItems = (page) => page.getByRole("button", { name: /^All Items/ }).locator(".row-count");
  const folderNames = (page) => page.getByRole("region", { name: "Folders" }).locator(".row-label").allTextContents();

  it("loads the seven results together once and applies none when one fails", async () => {
    const { context, page } = await open("main");
    await page.goto(server.url);
    await until(async () => (await allItems(page).textContent()) === "1,234", "the first status");
    const first = (await calls(page)).filter((n) => n !== "search");
    assert.deepEqual([...first].sort(), [...SEVEN, "app_version"].sort());
    assert.deepEqual(await folderNames(page), ["Screenshots", "Scans"]);

    // Everything changes, but update_state fails: nothing of the refresh is applied.
    const before = (await calls(page)).length;
    await page.evaluate(() => {
      const s = window.__standin;
      s.answers.status = { ...s.answers.status, indexed: 20 };
      s.answers.folders = [{ path: "/home/ana/New", available: true }];
      s.failures.update_state = "Update state is unavailable";
      // The grid reloads on the same event; its answer is no failure.
      s.answers.search = { items: [], capped: false };
    });
    await emit(page, "library-changed");
    const banner = page.getByRole("alert");
    await banner.waitFor();
    assert.equal(await page.getByTestId("error-text").textContent(), "Update state is unavailable");
    assert.equal(await allItems(page).textContent(), "1,234");
    assert.deepEqual(await folderNames(page), ["Screenshots", "Scans"]);
    const second = (await calls(page)).slice(before).filter((n) => n !== "search");
    assert.deepEqual([...second].sort(), [...SEVEN].sort(), "a refresh calls the seven again, app_version not");

    await page.getByRole("button", { name: "Dismiss" }).click();
    await banner.waitFor({ state: "detached" });

    await page.evaluate(() => delete window.__standin.failures.update_state);
    await emit(page, "settings-changed");
    await until(async () => (await allItems(page).textContent()) === "20", "the second status");
    assert.deepEqual(await folderNames(page), ["New"]);
    await context.close();
  });

  it("asks for the facets at most once every 4 seconds of indexing progress", async () => {
    const { context, page } = await open("main", { beforeGoto: (p) => p.clock.install() });
    await page.goto(server.url);
    await until(async () => (await allItems(page).textContent()) === "1,234", "the first load");
    const facets = async () => (await calls(page)).filter((n) => n === "facets").length;
    assert.equal(await facets(), 1);
    const progress = (pending) => ({ ...fixtureLibrary().status, pending, active: true });
    const state = page.getByTestId("indexing-state");

    await emit(page, "indexing-progress", progress(5));
    await until(async () => (await facets()) === 2, "the first event's facets");
    assert.equal(await state.textContent(), "Indexing · 5 left");

    await page.clock.fastForward(1000);
    await emit(page, "indexing-progress", progress(4));
    await until(async () => (await state.textContent()) === "Indexing · 4 left", "the second status");
    assert.equal(await facets(), 2, "an event one second later does not ask again");

    await page.clock.fastForward(3500);
    await emit(page, "indexing-progress", progress(3));
    await until(async () => (await facets()) === 3, "the facets 4.5 seconds after the first");
    await context.close();
  });

  it("download progress shows a bar and never takes back ready models", async () => {
    const answers = fixtureLibrary();
    answers.status.models_ready = false;
    const { context, page } = await open("main", { answers });
    await page.goto(server.url);
    const banner = page.getByTestId("models-banner");
    await banner.getByRole("button", { name: "Download" }).waitFor();
    await emit(page, "model-download-progress", { ...answers.status, model_progress: 0.5 });
    await banner.getByRole("progressbar").waitFor();
    assert.equal(await banner.getByRole("progressbar").getAttribute("aria-valuenow"), "50");

    await emit(page, "model-download-progress", { ...answers.status, models_ready: true, model_progress: 1 });
    await banner.waitFor({ state: "detached" });
    await emit(page, "model-download-progress", { ...answers.status, models_ready: false, model_progress: 1 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await banner.count(), 0);
    await context.close();
  });

  it("shows a spinner until the settings arrive", async () => {
    const { context, page } = await open("main", {
      beforeGoto: (p) =>
        p.addInitScript(() => {
          window.__TAVRINE__.invoke = () => new Promise(() => {});
        }),
    });
    await page.goto(server.url);
    await page.locator(".spinner").waitFor();
    assert.equal(await page.locator("nav").count(), 0);
    await context.close();
  });
});

describe("policy", () => {
  it("refuses inline scripts and connections beyond the command channel", async () => {
    const { context, page } = await open("main");
    await page.goto(server.url);
    await page.locator("nav").waitFor();
    const result = await page.evaluate(async (other) => {
      const seen = [];
      document.addEventListener("securitypolicyviolation", (e) => seen.push(e.violatedDirective));
      const script = document.createElement("script");
      script.textContent = "window.__inline = true";
      document.body.append(script);
      let fetched = true;
      try {
        await fetch(other);
      } catch {
        fetched = false;
      }
      await new Promise((r) => setTimeout(r, 0));
      return { inline: window.__inline === true, fetched, seen };
    }, `${server.url.replace("127.0.0.1", "localhost")}/index.html`);
    assert.equal(result.inline, false);
    assert.equal(result.fetched, false);
    assert.ok(result.seen.some((d) => d.startsWith("script-src")), JSON.stringify(result.seen));
    assert.ok(result.seen.some((d) => d.startsWith("connect-src")), JSON.stringify(result.seen));
    await context.close();
  });
});
