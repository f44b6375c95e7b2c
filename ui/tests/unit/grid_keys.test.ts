// The grid keys shared by the library's grid and the quick panel's results.
import { describe, expect, it } from "vitest";

import { gridStep, type GridKey } from "../../src/views/gridKeys";

describe("grid keys", () => {
  it.each<[GridKey, number, number, number, number, string]>([
    ["ArrowRight", 0, 6, 4, 1, "right moves by one"],
    ["ArrowRight", 5, 6, 4, 5, "right stops at the last"],
    ["ArrowLeft", 0, 6, 4, 0, "left stops at the first"],
    ["ArrowDown", 1, 6, 4, 5, "down moves by a row"],
    ["ArrowDown", 3, 6, 4, 5, "down from a short last row goes to the last"],
    ["ArrowDown", 2, 10, 3, 5, "the row is as wide as the columns"],
    ["ArrowUp", 5, 6, 4, 1, "up moves by a row"],
    ["ArrowUp", 2, 6, 4, 0, "up from the first row goes to the first"],
    ["Tab", 5, 6, 4, 0, "Tab wraps from the last to the first"],
    ["ShiftTab", 0, 6, 4, 5, "Shift+Tab wraps from the first to the last"],
    ["ArrowRight", -1, 10, 4, 0, "with no focus right goes to the first"],
    ["ArrowUp", -1, 10, 4, 0, "with no focus up goes to the first"],
    ["ArrowRight", 12, 10, 4, 9, "a focus beyond a shorter list comes back to its last"],
    ["ArrowRight", 3, 0, 4, -1, "no items: nothing to focus"],
    ["Tab", 0, 0, 4, -1, "no items: nothing to focus with Tab either"],
  ])("%s from %i over %i items in %i columns goes to %i (%s)", (key, index, count, columns, next) => {
    expect(gridStep(key, index, count, columns)).toBe(next);
  });
});
