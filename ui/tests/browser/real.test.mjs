// The embedded page against the real backend: the command harness serves the page and the commands
// over HTTP on 127.0.0.1 for a library in a temporary folder, and Chromium runs the page there.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFile, mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";

import { launch, newContext, until } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const HARNESS = process.env.TAVRINE_COMMANDS ?? path.resolve(here, "../../../build/test/tavrine-commands");
const FIXTURE = path.resolve(here, "../../../tests/fixtures/images/whole.png");

// The harness as a child: JSON lines in, JSON lines out (events, answers), in order.
async function startHarness(data, home) {
  const child = spawn(HARNESS, [data, "--serve", "0"], {
    env: { ...process.env, XDG_DATA_HOME: path.join(home, "share"), HOME: home },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(JSON.parse(line));
    for (const w of [...waiters]) w();
  });
  // The next line (after those already read) for which `match` holds.
  let read = 0;
  const next = (match, what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`harness: timed out waiting for ${what}`)), 60000);
      const check = () => {
        while (read < lines.length) {
          const line = lines[read++];
          if (match(line)) {
            clearTimeout(timer);
            waiters.splice(waiters.indexOf(check), 1);
            resolve(line);
            return;
          }
        }
      };
      waiters.push(check);
      check();
    });
  const serving = await next((l) => "serving" in l, "the serving line");
  return {
    url: serving.serving,
    async send(request) {
      child.stdin.write(JSON.stringify(request) + "\n");
      return next((l) => "ok" in l || "error" in l || "idle" in l, JSON.stringify(request));
    },
    async stop() {
      child.stdin.end();
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on("exit", resolve)));
    },
  };
}

let work;
let harness;
let browser;

before(async () => {
  work = await mkdtemp(path.join(tmpdir(), "tavrine-page-"));
  await mkdir(path.join(work, "data"));
  harness = await startHarness(path.join(work, "data"), work);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await harness?.stop();
  if (work) await rm(work, { recursive: true, force: true });
});

async function openMain() {
  const context = await newContext(browser);
  await context.addInitScript(
    (url) => {
      window.__TAVRINE__ = { label: "main", platform: "linux", ipcBase: `${url}/ipc`, assetBase: `${url}/asset` };
    },
    harness.url,
  );
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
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
  it("first shows the library's real status, then the folder added through the harness", async (t) => {
    const missing = await missingRefreshCommands();
    const { context, page, errors } = await openMain();
    if (missing.length > 0) {
      // A refresh applies all seven results or none: without every command the window stays at its
      // spinner and says which command failed.
      await page.getByRole("alert").waitFor();
      assert.ok(missing.includes(await page.getByTestId("error-text").textContent()));
      assert.equal(await page.locator(".spinner").count(), 1);
      assert.equal(await page.locator("nav").count(), 0);
      await context.close();
      t.skip(`the command surface lacks ${missing.join("; ")}`);
      return;
    }
    const indexed = page.getByTestId("stat-indexed");
    await indexed.waitFor();
    assert.equal(await indexed.textContent(), "0");
    assert.equal(await page.getByTestId("stat-pending").textContent(), "0");
    assert.equal(await page.getByTestId("stat-models").textContent(), "Ready", "the harness links the fixture models");
    assert.match(await page.locator(".card").innerText(), /No folders yet/);
    assert.equal(await page.locator(".toolbar-version").textContent(), "Version 1.1.0");
    assert.deepEqual(errors, []);

    const folder = path.join(work, "Screenshots");
    await mkdir(folder);
    await copyFile(FIXTURE, path.join(folder, "whole.png"));
    assert.deepEqual(await harness.send({ command: "add_folder", args: { path: folder } }), { ok: null });
    assert.deepEqual(await harness.send({ wait: "idle" }), { idle: true });

    // Events do not reach a page over HTTP; the page reads everything again when it loads.
    await page.reload();
    await until(async () => (await page.getByTestId("stat-indexed").textContent()) === "1", "the indexed image");
    assert.deepEqual(await page.getByTestId("folder-list").locator(".folder-path").allTextContents(), [folder]);
    assert.equal(await page.getByTestId("indexing-state").textContent(), "Up to date");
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
});
