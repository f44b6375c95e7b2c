// The settings sheet in headless Chromium against the stand-in: saving whole settings, failures,
// two quick changes, the language picker, the shortcut recorder, the cache and clearing.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { emit, startPageAndBrowser, stopPageAndBrowser, until } from "./support.mjs";
import { callsOf, hold, openView, pageAnswers, pendingCount, release, setFailure } from "./pages_support.mjs";

let browser;
let server;

before(async () => ({ browser, server } = await startPageAndBrowser()));
after(() => stopPageAndBrowser({ browser, server }));

// The sheet opens from the library window: its sidebar's Settings row, or Ctrl+comma.
async function openSheet(answers, { by = "row" } = {}) {
  const view = await openView(browser, server.url, "main", { answers });
  const row = view.page.getByRole("button", { name: "Settings Ctrl+,", exact: true });
  if (by === "row") {
    await row.click();
  } else {
    await row.waitFor();
    await view.page.keyboard.press("Control+Comma");
  }
  await view.page.getByRole("dialog", { name: "Settings" }).waitFor();
  return view;
}

const saved = async (page) => (await callsOf(page, "save_settings")).map((a) => a.value);
const tab = (page, name) => page.getByRole("dialog").getByRole("button", { name, exact: true }).click();

describe("settings sheet", () => {
  it("a switch saves the whole settings with one key flipped; a failure shows inline and reverts", async () => {
    const answers = pageAnswers();
    const { context, page, errors } = await openSheet(answers);
    const pause = page.getByRole("switch", { name: "Pause indexing" });
    await pause.click();
    await until(async () => (await saved(page)).length === 1, "the save");
    assert.deepEqual((await saved(page))[0], { ...answers.settings, paused: true });
    await until(async () => (await pause.getAttribute("aria-checked")) === "true", "the saved value shown");

    await setFailure(page, "save_settings", "Quick search and capture need different shortcuts");
    const battery = page.getByRole("switch", { name: "Battery saver" });
    await battery.click();
    const alert = page.getByRole("dialog").getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.textContent(), "Quick search and capture need different shortcuts");
    await until(async () => (await battery.getAttribute("aria-checked")) === "true", "the stored value back");

    // The next change starts from the stored settings and clears the error.
    await setFailure(page, "save_settings", null);
    await page.getByRole("switch", { name: "Launch at login" }).click();
    await alert.waitFor({ state: "detached" });
    const last = (await saved(page)).at(-1);
    assert.deepEqual(last, { ...answers.settings, paused: true, launch_at_login: true });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a change made while a save is in flight is saved after it, on top of what it stored", async () => {
    const answers = pageAnswers();
    const { context, page } = await openSheet(answers);
    await hold(page, "save_settings");
    const pause = page.getByRole("switch", { name: "Pause indexing" });
    const battery = page.getByRole("switch", { name: "Battery saver" });
    await pause.click();
    await battery.click();
    // Both changes show at once; the second waits for the first save's answer.
    assert.equal(await pause.getAttribute("aria-checked"), "true");
    assert.equal(await battery.getAttribute("aria-checked"), "false");
    await until(async () => (await pendingCount(page, "save_settings")) >= 1, "the first save in flight");
    assert.equal((await saved(page)).length, 1, "the second change waits");

    // The first save stores its value (the window reads it back); the second builds on it.
    const [first] = await saved(page);
    assert.deepEqual(first, { ...answers.settings, paused: true });
    await page.evaluate((v) => (window.__standin.answers.settings = v), first);
    await release(page, "save_settings", 0, null);
    await until(async () => (await saved(page)).length === 2, "the second save");
    const second = (await saved(page))[1];
    assert.deepEqual(second, { ...answers.settings, paused: true, battery_saver: false });
    await hold(page, "save_settings", false);
    await page.evaluate((v) => (window.__standin.answers.settings = v), second);
    await release(page, "save_settings", 0, null);
    await page.getByRole("switch", { name: "Launch at login" }).click();
    await until(async () => (await saved(page)).length === 3, "the third save");
    assert.deepEqual((await saved(page))[2], { ...second, launch_at_login: true });
    await context.close();
  });

  it("a failed save does not carry its value into a change made while it was in flight", async () => {
    const answers = pageAnswers();
    const { context, page } = await openSheet(answers);
    await tab(page, "Shortcuts");
    await hold(page, "save_settings");
    // The quick-search shortcut set to the capture's keys, which native code refuses.
    await page.getByRole("button", { name: "Quick search shortcut" }).click();
    await page.keyboard.press("Alt+Shift+Digit2");
    await tab(page, "General");
    await page.getByRole("switch", { name: "Pause indexing" }).click();
    await until(async () => (await pendingCount(page, "save_settings")) >= 1, "the shortcut's save");
    assert.equal((await saved(page))[0].shortcut, "Option+Shift+2");
    await release(page, "save_settings", 0, "Quick search and capture need different shortcuts", { fail: true });

    // The pause is saved on the stored settings: the refused shortcut is not in it.
    await until(async () => (await pendingCount(page, "save_settings")) === 1, "the pause's save");
    assert.deepEqual((await saved(page))[1], { ...answers.settings, paused: true });
    await page.evaluate((v) => (window.__standin.answers.settings = v), (await saved(page))[1]);
    await release(page, "save_settings", 0, null);
    const alert = page.getByRole("dialog").getByRole("alert");
    assert.equal(await alert.textContent(), "Quick search and capture need different shortcuts");
    assert.equal(await page.getByRole("switch", { name: "Pause indexing" }).getAttribute("aria-checked"), "true");
    await tab(page, "Shortcuts");
    assert.equal(await page.getByRole("button", { name: "Quick search shortcut" }).textContent(), "Alt+Shift+Space");
    await context.close();
  });

  it("the language picker matches, lists and refuses to leave no language", async () => {
    const { context, page } = await openSheet();
    const hint = page.getByTestId("languages-hint");
    await until(async () => (await hint.textContent()).includes("German"), "the languages in use");
    assert.equal(await hint.textContent(), "Your computer’s languages: English (United States), German (Germany)");

    await page.getByRole("button", { name: "Choose…" }).click();
    const picker = page.getByRole("group", { name: "Recognition languages" });
    const match = picker.getByRole("checkbox", { name: "Match my computer’s languages" });
    const french = picker.getByRole("checkbox", { name: "French (France)" });
    assert.equal(await match.isChecked(), true);
    assert.equal(await french.isDisabled(), true);

    await match.click();
    await until(async () => (await saved(page)).length === 1, "the explicit list");
    assert.deepEqual((await saved(page))[0].ocr_languages, ["en-US", "de-DE"]);
    const english = picker.getByRole("checkbox", { name: "English (United States)" });
    const german = picker.getByRole("checkbox", { name: "German (Germany)" });
    await until(async () => !(await german.isDisabled()), "the boxes enabled");
    assert.deepEqual([await english.isChecked(), await german.isChecked(), await french.isChecked()], [true, true, false]);
    assert.equal(await hint.textContent(), "English (United States), German (Germany)");

    await english.click();
    await until(async () => (await saved(page)).length === 2, "the list without English");
    assert.deepEqual((await saved(page))[1].ocr_languages, ["de-DE"]);
    await until(async () => !(await english.isChecked()), "English unticked");
    await german.click();
    assert.equal(await german.isChecked(), true, "the only language stays");
    assert.equal((await saved(page)).length, 2);
    assert.equal(await page.getByRole("button", { name: "Done" }).count(), 1);
    await context.close();
  });

  it("on a desktop that holds the shortcuts the sheet says where, or what to bind; a missing tray is named", async () => {
    const answers = pageAnswers();
    answers.shortcut_status.place = 'Alt+Shift+Space is a GNOME custom shortcut, "Tavrine Quick Search".';
    answers.shortcut_status.capture_registered = false;
    answers.shortcut_status.capture_place = "Bind Alt+Shift+2 with the command: tavrine tavrine://capture";
    answers.shortcut_status.tray_host = false;
    const { context, page } = await openSheet(answers);
    const sheet = page.getByRole("dialog");
    await sheet.getByText("the AppIndicator extension", { exact: false }).waitFor();
    await tab(page, "Shortcuts");
    const text = await sheet.textContent();
    assert.ok(text.includes('Opens the floating search bar from any app. Alt+Shift+Space is a GNOME custom shortcut, "Tavrine Quick Search".'), text);
    assert.ok(text.includes("Bind Alt+Shift+2 with the command: tavrine tavrine://capture"), text);
    assert.ok(!text.includes("Another app is using this shortcut"), text);
    await context.close();
  });

  it("the recorder saves Control+Option+K, ignores a bare key and shows a conflict", async () => {
    const answers = pageAnswers();
    answers.shortcut_status.registered = false;
    const { context, page } = await openSheet(answers, { by: "key" });
    await tab(page, "Shortcuts");
    assert.ok(await page.getByText("Another app is using this shortcut. Choose a different one.").isVisible());
    const recorder = page.getByRole("button", { name: "Quick search shortcut" });
    assert.equal(await recorder.textContent(), "Alt+Shift+Space");
    await recorder.click();
    assert.equal(await recorder.textContent(), "Press keys…");
    await page.keyboard.press("KeyK");
    await page.keyboard.press("Shift");
    assert.equal(await recorder.textContent(), "Press keys…", "a bare key keeps recording");
    assert.equal((await saved(page)).length, 0);
    await page.keyboard.press("Control+Alt+KeyK");
    await until(async () => (await saved(page)).length === 1, "the recorded shortcut");
    assert.equal((await saved(page))[0].shortcut, "Control+Option+K");
    await until(async () => (await recorder.textContent()) === "Ctrl+Alt+K", "the new shortcut shown");
    await page.getByRole("button", { name: "Reset" }).click();
    await until(async () => (await saved(page)).length === 2, "the reset");
    assert.equal((await saved(page))[1].shortcut, "Option+Shift+Space");

    // Escape while recording changes nothing and closes the sheet.
    await page.getByRole("button", { name: "Capture region shortcut" }).click();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    assert.equal((await saved(page)).length, 2);
    await context.close();
  });

  it("cache 1 GB saves 1024, a cancelled Clear calls nothing, and Use Desktop only with a folder", async () => {
    const answers = pageAnswers();
    answers.settings.capture_folder = "/home/ana/Pictures/Captures";
    const { context, page } = await openSheet(answers);
    await tab(page, "Library");
    await page.getByRole("combobox", { name: "Thumbnail cache" }).selectOption({ label: "1 GB" });
    await until(async () => (await saved(page)).length === 1, "the cache save");
    assert.equal((await saved(page))[0].cache_mb, 1024);

    const asked = [];
    page.once("dialog", (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await page.getByRole("button", { name: "Clear…" }).click();
    await until(() => asked.length === 1, "the confirmation");
    assert.equal(asked[0], "Remove Tavrine’s index, tags, collections and folder list? Your original files are kept.");
    assert.equal((await callsOf(page, "clear_local_data")).length, 0);

    await page.getByRole("button", { name: "Stop watching /media/ana/Archive/Scans" }).click();
    await until(async () => (await callsOf(page, "remove_folder")).length === 1, "the removal");
    assert.deepEqual((await callsOf(page, "remove_folder"))[0], { path: "/media/ana/Archive/Scans" });

    await tab(page, "Capture");
    assert.equal(await page.getByTestId("capture-folder").textContent(), "/home/ana/Pictures/Captures");
    await page.getByRole("button", { name: "Use Desktop" }).click();
    await until(async () => (await page.getByTestId("capture-folder").textContent()) === "Desktop", "Desktop");
    assert.equal((await saved(page)).at(-1).capture_folder, null);
    assert.equal(await page.getByRole("button", { name: "Use Desktop" }).count(), 0);
    await context.close();
  });

  it("a check without an update says so and offers no install", async () => {
    const answers = pageAnswers();
    answers.update_state = { ready: { version: "1.2.0", notes: "Faster search." } };
    const { context, page } = await openSheet(answers);
    await tab(page, "Updates");
    const message = page.getByTestId("update-message");
    assert.equal(await message.textContent(), "Tavrine 1.2.0 is available.");
    assert.ok(await page.getByRole("button", { name: "Install & Relaunch" }).isVisible());
    await page.getByRole("button", { name: "Check Now" }).click();
    await until(async () => (await message.textContent()) === "You have the latest version.", "the answer");
    assert.equal(await page.getByRole("button", { name: "Install & Relaunch" }).count(), 0);
    await page.getByRole("button", { name: "What’s new in Tavrine →" }).click();
    await until(async () => (await page.evaluate(() => window.__standin.calls.some((c) => c.name === "open_url"))), "open_url");
    assert.deepEqual(await callsOf(page, "open_url"), [{ url: "https://tavrine.app/changelog" }]);
    await context.close();
  });

  it("an install shows its download's progress until it fails", async () => {
    const answers = pageAnswers();
    answers.update_state = { ready: { version: "1.2.0", notes: null } };
    const { context, page } = await openSheet(answers);
    await tab(page, "Updates");
    const message = page.getByTestId("update-message");
    // Progress of a download that this section did not start leaves its message alone.
    await emit(page, "update-progress", { downloaded: 1000, total: null });
    assert.equal(await message.textContent(), "Tavrine 1.2.0 is available.");

    await hold(page, "install_update");
    await page.getByRole("button", { name: "Install & Relaunch" }).click();
    await until(async () => (await pendingCount(page, "install_update")) === 1, "the install");
    assert.deepEqual(await callsOf(page, "install_update"), [{ version: "1.2.0" }]);
    assert.equal(await message.textContent(), "Downloading and verifying…");
    await emit(page, "update-progress", { downloaded: 12_345_678, total: 45_600_000 });
    assert.equal(await message.textContent(), "Downloading and verifying… 12.3 MB of 45.6 MB");
    await emit(page, "update-progress", { downloaded: 20_000_000, total: null });
    assert.equal(await message.textContent(), "Downloading and verifying… 20.0 MB");

    const failure = "The available update changed. Check for updates again.";
    await release(page, "install_update", 0, failure, { fail: true });
    await until(async () => (await message.textContent()) === failure, "the failure");
    await emit(page, "update-progress", { downloaded: 30_000_000, total: null });
    assert.equal(await message.textContent(), failure);
    assert.ok(await page.getByRole("button", { name: "Install & Relaunch" }).isEnabled());
    await context.close();
  });
});
