import { describe, expect, it } from "vitest";

import { formatShortcut } from "../../src/shell/keys";

describe("formatShortcut", () => {
  it.each([
    // Stored global shortcuts keep their form; the screen shows the Linux names.
    ["Option+Shift+Space", "Alt+Shift+Space"],
    ["Option+Shift+2", "Alt+Shift+2"],
    ["Command+Shift+2", "Super+Shift+2"],
    ["Control+Option+K", "Ctrl+Alt+K"],
    ["ctrl+option+2", "Ctrl+Alt+2"],
    ["cmd + alt + enter", "Super+Alt+Return"],
    ["Command+f1", "Super+F1"],
    // The window's own keys, where the page's Command is Ctrl.
    ["Control+C", "Ctrl+C"],
    ["Control+Shift+C", "Ctrl+Shift+C"],
    ["Control+Delete", "Ctrl+Delete"],
    ["Control+Alt+S", "Ctrl+Alt+S"],
    ["Control+,", "Ctrl+,"],
    ["CommandOrControl+Shift+K", "Ctrl+Shift+K"],
    ["Control+Return", "Ctrl+Return"],
    ["Control++", "Ctrl++"],
    ["Control+-", "Ctrl+-"],
    ["Option+Backspace", "Alt+Backspace"],
    ["Option+ArrowUp", "Alt+Up"],
    ["Return", "Return"],
    ["Escape", "Esc"],
    ["SPACE", "Space"],
    ["+", "+"],
  ])("%s shows as %s", (accelerator, text) => {
    expect(formatShortcut(accelerator)).toBe(text);
  });
});
