import { describe, expect, it } from "vitest";

import {
  cacheLabel,
  languageHint,
  languagesInUse,
  shortcutText,
  toggleLanguage,
  updateProgressText,
  type KeyPress,
} from "../../src/views/settings/settings";

const press = (key: string, code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe("shortcut recorder text", () => {
  it.each<[string, KeyPress, string | null]>([
    ["Control+Option+K", press("k", "KeyK", { ctrlKey: true, altKey: true }), "Control+Option+K"],
    ["Option changes the character, not the letter", press("˚", "KeyK", { altKey: true, shiftKey: true }), "Option+Shift+K"],
    ["the space bar", press(" ", "Space", { altKey: true, shiftKey: true }), "Option+Shift+Space"],
    ["a digit by its position", press("@", "Digit2", { altKey: true, shiftKey: true }), "Option+Shift+2"],
    ["all four in their order", press("a", "KeyA", { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), "Control+Option+Shift+Command+A"],
    ["Super stays Command, apart from Control", press("p", "KeyP", { metaKey: true }), "Command+P"],
    ["a typed character in capitals", press("ü", "BracketLeft", { ctrlKey: true }), "Control+Ü"],
    ["a named key by its position", press("F5", "F5", { ctrlKey: true }), "Control+F5"],
    ["an arrow", press("ArrowUp", "ArrowUp", { ctrlKey: true, shiftKey: true }), "Control+Shift+ArrowUp"],
    ["a key alone", press("k", "KeyK"), null],
    ["a modifier alone", press("Control", "ControlLeft", { ctrlKey: true }), null],
    ["Shift alone", press("Shift", "ShiftLeft", { shiftKey: true }), null],
    ["Super alone", press("Meta", "MetaLeft", { metaKey: true }), null],
  ])("%s", (_, event, text) => {
    expect(shortcutText(event)).toBe(text);
  });
});

describe("cache choices", () => {
  it.each([
    [256, "256 MB"],
    [512, "512 MB"],
    [1024, "1 GB"],
    [2048, "2 GB"],
    [4096, "4 GB"],
  ])("%s is shown as %s", (mb, label) => {
    expect(cacheLabel(mb)).toBe(label);
  });
});

describe("recognition languages", () => {
  const answer = { active: ["en-US", "de-DE"], supported: ["en-US", "de-DE", "fr-FR"], system: ["de-DE"] };

  it.each([
    [[], answer, ["en-US", "de-DE"]],
    [[], null, []],
    [["fr-FR"], answer, ["fr-FR"]],
  ])("saved %j gives %j in use", (saved, a, inUse) => {
    expect(languagesInUse(saved, a)).toEqual(inUse);
  });

  it.each([
    [[], answer, "Your computer’s languages: English (United States), German (Germany)"],
    [[], null, "Your computer’s languages: English"],
    [["fr-FR"], answer, "French (France)"],
    [["xx-unknown"], null, "xx-unknown"],
  ])("saved %j gives the hint %s", (saved, a, hint) => {
    expect(languageHint(saved, a, "en-US")).toBe(hint);
  });

  it("ticking appends, unticking removes, and the last language stays", () => {
    expect(toggleLanguage(["en-US"], "fr-FR", true)).toEqual(["en-US", "fr-FR"]);
    expect(toggleLanguage(["en-US", "fr-FR"], "en-US", false)).toEqual(["fr-FR"]);
    expect(toggleLanguage(["en-US"], "en-US", false)).toBeNull();
  });
});

describe("updateProgressText", () => {
  it.each([
    [{ downloaded: 12_345_678, total: 45_600_000 }, "Downloading and verifying… 12.3 MB of 45.6 MB"],
    [{ downloaded: 512, total: null }, "Downloading and verifying… 512 bytes"],
    [{ downloaded: 0, total: 1_000 }, "Downloading and verifying… 0 KB of 1.0 KB"],
  ])("%j reads %j", (progress, text) => {
    expect(updateProgressText(progress)).toBe(text);
  });
});
