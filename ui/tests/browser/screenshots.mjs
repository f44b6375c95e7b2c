// Takes screenshots of the built page with the stand-in backend, to look at as a person would:
//   node tests/browser/screenshots.mjs OUTPUT_FOLDER
import { mkdir } from "node:fs/promises";
import path from "node:path";

import { libraryAnswers, makeItems, withLibrary } from "./library_support.mjs";
import { emit, fixtureLibrary, launch, newContext, servePage, withStandIn } from "./support.mjs";

const out = process.argv[2] ?? "screenshots";
await mkdir(out, { recursive: true });
const server = await servePage();
const browser = await launch();

async function shot(name, label, { colorScheme = "light", answers = libraryAnswers(), size, then, library = true } = {}) {
  const context = await newContext(browser, { colorScheme, viewport: size ?? { width: 1240, height: 820 } });
  if (label && library) await withLibrary(context, label, answers);
  else if (label) await withStandIn(context, label, answers);
  const page = await context.newPage();
  page.on("dialog", (d) => d.accept());
  await page.goto(label ? server.url : `${server.url}/?window=main`);
  await page.waitForLoadState("networkidle");
  if (then) await then(page);
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(out, `${name}.png`) });
  await context.close();
}

const grid = async (page) => {
  await page.getByTestId("tile").first().waitFor();
};
const busy = libraryAnswers({ items: makeItems(60) });
Object.assign(busy.status, { pending: 318, active: true, models_ready: false, model_progress: 0 });
busy.collections = [{ id: 1, name: "Work" }, { id: 2, name: "Inspiration" }];

await shot("library-light", "main", {
  answers: busy,
  then: async (page) => {
    await grid(page);
    const tiles = page.getByTestId("tile");
    await tiles.nth(1).click();
    await tiles.nth(3).click({ modifiers: ["Shift"] });
    await emit(page, "capture-error", "Unable to capture the screen: maim is not installed");
  },
});
await shot("library-dark", "main", {
  colorScheme: "dark",
  answers: busy,
  then: async (page) => {
    await grid(page);
    await page.getByRole("textbox", { name: "Search" }).fill("invoice");
    await page.getByTestId("item-count").filter({ hasText: "items" }).waitFor();
  },
});
await shot("context-menu", "main", {
  answers: busy,
  then: async (page) => {
    await grid(page);
    await page.getByTestId("tile").nth(5).click({ button: "right" });
  },
});
for (const scheme of ["light", "dark"])
  await shot(`preview-${scheme}`, "main", {
    colorScheme: scheme,
    answers: busy,
    then: async (page) => {
      await grid(page);
      await page.getByTestId("tile").nth(2).dblclick();
      await page.getByRole("dialog").waitFor();
    },
  });
await shot("filters-small", "main", {
  then: async (page) => {
    await grid(page);
    await page.getByRole("button", { name: "Filters" }).click();
    await page.getByRole("button", { name: "S", exact: true }).click();
  },
});
const fresh = libraryAnswers({ items: [] });
Object.assign(fresh, { folders: [] });
await shot("library-empty-paper", "main", {
  answers: { ...fresh, settings: { ...fresh.settings, surface: "paper", accent: "forest" } },
});
const reading = libraryAnswers({ items: [] });
Object.assign(reading.status, { indexed: 12, pending: 40, active: true });
await shot("library-reading-dark", "main", { colorScheme: "dark", answers: reading });
const onboarding = libraryAnswers();
onboarding.settings.onboarded = false;
onboarding.status.models_ready = false;
for (const [step, clicks] of [
  [0, []],
  [1, ["Get Started"]],
  [2, ["Get Started", "Use This Folder"]],
])
  await shot(`onboarding-${step}`, "main", {
    colorScheme: step === 1 ? "dark" : "light",
    answers: onboarding,
    then: async (page) => {
      for (const name of clicks) await page.getByRole("button", { name }).click();
      if (step === 2) await emit(page, "model-download-progress", { ...onboarding.status, model_progress: 0.37 });
    },
  });
await shot("tour", "main", {
  then: async (page) => {
    await page.getByRole("button", { name: "Settings Ctrl+,", exact: true }).click();
    await page.getByRole("button", { name: "Show Tour" }).click();
    await page.getByRole("button", { name: "Show me around" }).click();
  },
});
const tidy = libraryAnswers();
tidy.cleanup = { bytes: 48200000, ids: Array.from({ length: 340 }, (_, i) => i + 1), items: makeItems(40) };
const copies = makeItems(9);
tidy.duplicates = [copies.slice(0, 3), copies.slice(3, 5), copies.slice(5, 7)];
await shot("cleanup", "main", {
  answers: tidy,
  then: async (page) => {
    await page.getByRole("button", { name: "Clean Up" }).click();
    await page.getByTestId("cleanup-tile").nth(1).click();
  },
});
await shot("duplicates-dark", "main", {
  colorScheme: "dark",
  answers: tidy,
  then: async (page) => page.getByRole("button", { name: /^Duplicates/ }).click(),
});
await shot("browser-note", null);
await shot("quick-dark", "quick", { colorScheme: "dark", size: { width: 720, height: 540 }, library: false, answers: fixtureLibrary() });

await browser.close();
await server.close();
