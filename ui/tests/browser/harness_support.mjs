// The command harness for browser tests against the real backend: starting it on a library in a
// folder, talking to it in JSON lines, and drawing screenshots of printed text for it to index.

import { spawn } from "node:child_process";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { newContext } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const HARNESS = process.env.TAVRINE_COMMANDS ?? path.resolve(here, "../../../build/test/tavrine-commands");

// The harness as a child: JSON lines in, JSON lines out (events, answers), in order.
// `chosenFolder` is what the harness's folder dialog answers.
export async function startHarness(data, home, chosenFolder) {
  const args = [data, "--serve", "0", ...(chosenFolder ? ["--choose-folder", chosenFolder] : [])];
  const child = spawn(HARNESS, args, {
    env: { ...process.env, XDG_DATA_HOME: path.join(home, "share"), HOME: home },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = [];
  const waiters = [];
  const eventHandlers = new Set();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const parsed = JSON.parse(line);
    lines.push(parsed);
    if ("event" in parsed) for (const handler of eventHandlers) handler(parsed.event, parsed.payload);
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
    pid: child.pid,
    // Events reach the page the way the desktop delivers them: through the transport's dispatch.
    onEvent(handler) {
      eventHandlers.add(handler);
      return () => eventHandlers.delete(handler);
    },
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

// Screenshots of printed lines, drawn by the browser: dark text on white as a window would show it.
// A window's page on the harness, before it is loaded: its internals point at the harness's
// commands and files, every event the harness sends reaches the page, and page errors are noted.
// Routes the test adds before `page.goto(harness.url)` see every call.
export async function openOnHarness(browser, harness, label = "main") {
  const context = await newContext(browser);
  await context.addInitScript(
    ([url, name]) => {
      window.__TAVRINE__ = { label: name, platform: "linux", ipcBase: `${url}/ipc`, assetBase: `${url}/asset` };
    },
    [harness.url, label],
  );
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const stop = harness.onEvent((name, payload) => {
    page.evaluate(([n, p]) => window.__TAVRINE__?.dispatch?.(n, p), [name, payload]).catch(() => {});
  });
  context.on("close", stop);
  return { context, page, errors };
}

export const SHOTS = [
  ["Screenshot 2024-01-05 at 10.00.00.png", ["Invoice 4471", "Total due 120 EUR"]],
  ["Screenshot 2024-01-06 at 11.00.00.png", ["Meeting notes", "Discuss roadmap"]],
  ["Screenshot 2024-01-07 at 12.00.00.png", ["Weather forecast", "Sunny afternoon"]],
];

// Draws each [name, lines] of `shots` into `folder`, in the geometry `layout` gives: the canvas
// size, the font size in pixels, the left edge, the first line's baseline and the line step.
export async function drawShots(
  browser,
  folder,
  shots = SHOTS,
  { width = 900, height = 260, size = 40, left = 40, top = 90, step = 80 } = {},
) {
  const context = await newContext(browser);
  const page = await context.newPage();
  for (const [name, lines] of shots) {
    const data = await page.evaluate(
      ([text, w, h, px, x, y, dy]) => {
        const canvas = document.createElement("canvas");
        canvas.width = w;
        canvas.height = h;
        const g = canvas.getContext("2d");
        g.fillStyle = "#fff";
        g.fillRect(0, 0, w, h);
        g.fillStyle = "#000";
        g.font = `${px}px DejaVu Sans, sans-serif`;
        text.forEach((line, i) => g.fillText(line, x, y + i * dy));
        return canvas.toDataURL("image/png").split(",")[1];
      },
      [lines, width, height, size, left, top, step],
    );
    await writeFile(path.join(folder, name), Buffer.from(data, "base64"));
  }
  await context.close();
}
