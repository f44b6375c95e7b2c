import { afterEach, describe, expect, it, vi } from "vitest";

import { ACCENTS, applyTheme, SURFACES } from "../../src/shell/theme";

function systemDark(dark: boolean) {
  vi.stubGlobal(
    "matchMedia",
    vi.fn((query: string) => ({
      matches: dark && query === "(prefers-color-scheme: dark)",
      media: query,
      addEventListener: () => {},
      removeEventListener: () => {},
    })),
  );
}

const root = () => document.documentElement;

afterEach(() => {
  vi.unstubAllGlobals();
  root().removeAttribute("style");
});

describe("applyTheme", () => {
  it.each([
    // theme, accent, surface, system dark, resolved, --accent, data-surface
    ["system", "ocean", "standard", true, "dark", "#6f9dff", "standard"],
    ["system", "ocean", "standard", false, "light", "#2463eb", "standard"],
    [undefined, undefined, undefined, false, "light", "#55565e", "standard"],
    [undefined, undefined, undefined, true, "dark", "#b4b5be", "standard"],
    ["dark", "rose", "paper", false, "dark", "#ff7c9f", "paper"],
    ["light", "forest", "midnight", true, "light", "#23845a", "midnight"],
    ["light", "teal", "standard", false, "light", "#55565e", "standard"],
    ["dark", "", "", false, "dark", "#b4b5be", "standard"],
  ] as const)("%s/%s/%s (system dark %s) resolves %s with accent %s", (theme, accent, surface, dark, resolved, colour, surfaceId) => {
    systemDark(dark);
    expect(applyTheme(theme, accent, surface)).toBe(resolved);
    expect(root().getAttribute("data-theme")).toBe(resolved);
    expect(root().getAttribute("data-surface")).toBe(surfaceId);
    expect(root().style.getPropertyValue("--accent")).toBe(colour);
    expect(root().style.colorScheme).toBe(resolved);
  });

  it("offers six accents and three surfaces in their order", () => {
    expect(ACCENTS.map((a) => a.id)).toEqual(["graphite", "ocean", "forest", "violet", "amber", "rose"]);
    expect(SURFACES.map((s) => s.id)).toEqual(["standard", "paper", "midnight"]);
  });
});
