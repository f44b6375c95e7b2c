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
export const SHOTS = [
  ["Screenshot 2024-01-05 at 10.00.00.png", ["Invoice 4471", "Total due 120 EUR"]],
  ["Screenshot 2024-01-06 at 11.00.00.png", ["Meeting notes", "Discuss roadmap"]],
  ["Screenshot 2024-01-07 at 12.00.00.png", ["Weather forecast", "Sunny afternoon"]],
];

export async function drawShots(browser, folder) {
  const context = await newContext(browser);
  const page = await context.newPage();
  for (const [name, lines] of SHOTS) {
    const data = await page.evaluate((text) => {
      const canvas = document.createElement("canvas");
      canvas.width = 900;
      canvas.height = 260;
      const g = canvas.getContext("2d");
      g.fillStyle = "#fff";
      g.fillRect(0, 0, 900, 260);
      g.fillStyle = "#000";
      g.font = "40px DejaVu Sans, sans-serif";
      text.forEach((line, i) => g.fillText(line, 40, 90 + i * 80));
      return canvas.toDataURL("image/png").split(",")[1];
    }, lines);
    await writeFile(path.join(folder, name), Buffer.from(data, "base64"));
  }
  await context.close();
}
