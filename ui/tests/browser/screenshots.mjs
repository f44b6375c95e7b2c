// Takes screenshots of the built page with the stand-in backend, to look at as a person would:
//   node tests/browser/screenshots.mjs OUTPUT_FOLDER
import { mkdir } from "node:fs/promises";
import path from "node:path";

import { emit, fixtureLibrary, launch, newContext, servePage, withStandIn } from "./support.mjs";

const out = process.argv[2] ?? "screenshots";
await mkdir(out, { recursive: true });
const server = await servePage();
const browser = await launch();

async function shot(name, label, { colorScheme = "light", answers = fixtureLibrary(), size, then } = {}) {
  const context = await newContext(browser, { colorScheme, viewport: size ?? { width: 1240, height: 820 } });
  if (label) await withStandIn(context, label, answers);
  const page = await context.newPage();
  await page.goto(label ? server.url : `${server.url}/?window=main`);
  await page.waitForLoadState("networkidle");
  if (then) await then(page);
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(out, `${name}.png`) });
  await context.close();
}

const busy = fixtureLibrary();
Object.assign(busy.status, { pending: 318, active: true, models_ready: false, model_progress: 0.42 });
const failing = async (page) => {
  await page.locator("nav").waitFor();
  await emit(page, "capture-error", "Unable to capture the screen: maim is not installed");
};

await shot("library-light", "main", { answers: busy, then: failing });
await shot("library-dark", "main", { colorScheme: "dark", answers: busy, then: failing });
await shot("library-dark-idle", "main", { colorScheme: "dark" });
await shot("library-empty-paper", "main", {
  answers: { ...fixtureLibrary(), folders: [], settings: { ...fixtureLibrary().settings, surface: "paper", accent: "forest" } },
});
await shot("browser-note", null);
await shot("quick-dark", "quick", { colorScheme: "dark", size: { width: 720, height: 540 } });
await shot("editor", "editor", { size: { width: 900, height: 600 } });

await browser.close();
await server.close();
