// Screenshots of the settings sheet, the quick-search panel and the capture editor with the
// stand-in, in light and dark, to look at as a person would:
//   node tests/browser/screenshots_pages.mjs OUTPUT_FOLDER
import { mkdir } from "node:fs/promises";
import path from "node:path";

import { launch, servePage } from "./support.mjs";
import { item, openView, pageAnswers, searchAnswer } from "./pages_support.mjs";

const out = process.argv[2] ?? "screenshots";
await mkdir(out, { recursive: true });
const server = await servePage();
const browser = await launch();

// Every asset is a small drawn screenshot, so tiles and previews show something real.
function drawnAssets() {
  const cache = new Map();
  window.__TAVRINE__.assetUrl = (p) => {
    if (cache.has(p)) return cache.get(p);
    const seed = [...p].reduce((a, c) => (a * 31 + c.charCodeAt(0)) >>> 0, 7);
    const canvas = document.createElement("canvas");
    canvas.width = 720;
    canvas.height = 450;
    const ctx = canvas.getContext("2d");
    const hue = seed % 360;
    ctx.fillStyle = `hsl(${hue} 30% 96%)`;
    ctx.fillRect(0, 0, 720, 450);
    ctx.fillStyle = `hsl(${hue} 45% 45%)`;
    ctx.fillRect(0, 0, 720, 44);
    ctx.fillStyle = "#fff";
    ctx.font = "bold 20px sans-serif";
    ctx.fillText(["Invoice 2024-118", "Build failed", "Team chat", "Quarterly chart"][seed % 4], 20, 29);
    ctx.fillStyle = "#c9ccd3";
    for (let i = 0; i < 9; i++) ctx.fillRect(28, 80 + i * 36, 200 + ((seed >> i) % 380), 14);
    ctx.fillStyle = `hsl(${(hue + 40) % 360} 60% 60%)`;
    ctx.fillRect(470, 90, 200, 130);
    const url = canvas.toDataURL("image/png");
    cache.set(p, url);
    return url;
  };
}

const RESULTS = [
  "Invoice March.png",
  "Build error 2025-01-14.png",
  "Team chat — launch.png",
  "Revenue chart Q4.png",
  "Receipt Lisbon.png",
  "Terminal output.png",
  "Design review.png",
  "Flight booking.png",
].map((name, i) => item(i + 1, name, i % 3 === 2 ? { match_type: "visual" } : {}));

async function shot(name, label, { colorScheme = "light", answers = pageAnswers(), size, then }) {
  const view = await openView(browser, server.url, label, {
    answers,
    context: { colorScheme, viewport: size ?? { width: 1240, height: 820 } },
  });
  await view.page.evaluate(drawnAssets);
  if (then) await then(view.page);
  await view.page.waitForTimeout(400);
  await view.page.screenshot({ path: path.join(out, `${name}.png`) });
  await view.context.close();
}

const settingsTab = (tabName, extra) => async (page) => {
  await page.getByRole("button", { name: "Settings Ctrl+,", exact: true }).click();
  if (tabName !== "General") await page.getByRole("dialog").getByRole("button", { name: tabName, exact: true }).click();
  if (extra) await extra(page);
};

for (const scheme of ["light", "dark"]) {
  const answers = { ...pageAnswers(), search: searchAnswer(RESULTS) };
  await shot(`settings-general-${scheme}`, "main", {
    colorScheme: scheme,
    answers,
    then: settingsTab("General", (p) => p.getByRole("button", { name: "Choose…" }).click()),
  });
  await shot(`settings-appearance-${scheme}`, "main", { colorScheme: scheme, answers, then: settingsTab("Appearance") });
  const conflict = pageAnswers();
  conflict.shortcut_status.registered = false;
  await shot(`settings-shortcuts-${scheme}`, "main", { colorScheme: scheme, answers: conflict, then: settingsTab("Shortcuts") });
  await shot(`settings-library-${scheme}`, "main", { colorScheme: scheme, answers, then: settingsTab("Library") });
  const update = { ...pageAnswers(), update_state: { ready: { version: "1.2.0", notes: "· Faster search on large libraries\n· The editor keeps its tool between captures\n· Fixes" } } };
  await shot(`settings-updates-${scheme}`, "main", { colorScheme: scheme, answers: update, then: settingsTab("Updates") });

  await shot(`quick-recent-${scheme}`, "quick", { colorScheme: scheme, answers, size: { width: 720, height: 540 } });
  await shot(`quick-query-${scheme}`, "quick", {
    colorScheme: scheme,
    answers,
    size: { width: 720, height: 540 },
    then: async (p) => {
      await p.getByRole("textbox", { name: "Quick search" }).fill("invoice");
      await p.waitForTimeout(300);
      await p.keyboard.press("ArrowDown");
      await p.evaluate(() => window.__TAVRINE__.dispatch("indexing-progress", null));
    },
  });
  await shot(`quick-preview-${scheme}`, "quick", {
    colorScheme: scheme,
    answers: { ...answers, preview: RESULTS[0] },
    size: { width: 720, height: 540 },
    then: async (p) => {
      await p.getByRole("option").first().waitFor();
      await p.keyboard.press("Enter");
      await p.keyboard.press("Control+Equal");
    },
  });

  await shot(`editor-${scheme}`, "editor", {
    colorScheme: scheme,
    size: { width: 1200, height: 760 },
    then: async (p) => {
      const canvas = p.getByLabel("Capture", { exact: true });
      await canvas.waitFor();
      const box = await canvas.boundingBox();
      const s = box.width / 1040;
      const dragAt = async (x, y, dx, dy) => {
        await p.mouse.move(box.x + x * s, box.y + y * s);
        await p.mouse.down();
        await p.mouse.move(box.x + (x + dx) * s, box.y + (y + dy) * s, { steps: 3 });
        await p.mouse.up();
      };
      await dragAt(70, 100, 520, 80);
      await p.keyboard.press("a");
      await dragAt(820, 330, -180, -150);
      await p.keyboard.press("h");
      await p.keyboard.press("4");
      await dragAt(70, 250, 420, 50);
      await p.keyboard.press("b");
      await dragAt(720, 100, 160, 70);
      await p.keyboard.press("n");
      await p.keyboard.press("6");
      await p.mouse.click(box.x + 940 * s, box.y + 110 * s);
      await p.mouse.click(box.x + 940 * s, box.y + 200 * s);
      await p.keyboard.press("t");
      await p.keyboard.press("1");
      await p.mouse.click(box.x + 620 * s, box.y + 470 * s);
      await p.keyboard.type("Check the total");
      await p.keyboard.press("Enter");
      await p.getByRole("button", { name: "Save", exact: true }).click();
    },
  });
}

await browser.close();
await server.close();
