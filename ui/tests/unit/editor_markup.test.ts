import { describe, expect, it } from "vitest";

import {
  blurBlock,
  blurGrid,
  commit,
  EMPTY_HISTORY,
  folderShortForm,
  hitTest,
  keepsCrop,
  keepsShape,
  moveShape,
  nextNumber,
  normalize,
  redo,
  shapeBounds,
  strokeWidth,
  toolForKey,
  toolForSetting,
  undo,
  unitOf,
  type History,
  type Shape,
  type Snapshot,
} from "../../src/views/editor/markup";

describe("unit and strokes", () => {
  it.each([
    [300, 2],
    [1040, 2],
    [1041, 1041 / 520],
    [2600, 5],
  ])("a %s-pixel-wide capture has the unit %s", (width, unit) => {
    expect(unitOf(width)).toBeCloseTo(unit, 10);
  });

  it("a medium rectangle on a 2600-pixel capture is 13.6 pixels wide", () => {
    expect(strokeWidth(unitOf(2600), "m")).toBeCloseTo(13.6, 10);
    expect(strokeWidth(2, "s")).toBeCloseTo(3.2, 10);
    expect(strokeWidth(2, "l")).toBeCloseTo(8.96, 10);
  });
});

describe("thresholds", () => {
  const rect = (w: number, h: number): Shape => ({ t: "rect", x: 10, y: 10, w, h, color: "#fff", size: "m" });
  const arrow = (dx: number, dy: number): Shape => ({ t: "arrow", x1: 0, y1: 0, x2: dx, y2: dy, color: "#fff", size: "m" });
  it.each<[string, Shape, boolean]>([
    ["rect 4 × 40", rect(4, 40), false],
    ["rect 40 × 4", rect(40, 4), false],
    ["rect 4.01 × 4.01", rect(4.01, 4.01), true],
    ["highlight 5 × 5", { t: "highlight", x: 0, y: 0, w: 5, h: 5, color: "#fff" }, true],
    ["blur 4 × 9", { t: "blur", x: 0, y: 0, w: 4, h: 9 }, false],
    ["arrow 6 long", arrow(6, 0), false],
    ["arrow 3-4-5 diagonal", arrow(3, 4), false],
    ["arrow 6.01 long", arrow(0, 6.01), true],
  ])("%s kept: %s", (_, shape, kept) => {
    expect(keepsShape(shape)).toBe(kept);
  });

  it.each([
    [8, 100, false],
    [100, 8, false],
    [8.5, 9, true],
  ])("a crop of %s × %s is kept: %s", (w, h, kept) => {
    expect(keepsCrop({ x: 0, y: 0, w, h })).toBe(kept);
  });

  it("normalises a drag in any direction", () => {
    expect(normalize({ x: 50, y: 10 }, { x: 20, y: 40 })).toEqual({ x: 20, y: 10, w: 30, h: 30 });
  });
});

describe("history", () => {
  const state = (n: number): Snapshot => ({ shapes: Array.from({ length: n }, (_, i) => ({ t: "blur", x: i, y: 0, w: 9, h: 9 })), crop: null });

  it("keeps at most 81 undo entries: the 82nd commit drops the oldest", () => {
    let history: History = EMPTY_HISTORY;
    let current = state(0);
    for (let i = 1; i <= 82; i++) ({ history, current } = commit(history, current, state(i)));
    expect(history.undo).toHaveLength(81);
    for (let i = 0; i < 81; i++) {
      const step = undo(history, current)!;
      ({ history, current } = step);
    }
    expect(current.shapes).toHaveLength(1);
    expect(undo(history, current)).toBeNull();
    expect(history.redo).toHaveLength(81);
  });

  it("redo replays undone states and a new commit clears them", () => {
    let { history, current } = commit(EMPTY_HISTORY, state(0), state(1));
    ({ history, current } = commit(history, current, state(2)));
    ({ history, current } = undo(history, current)!);
    ({ history, current } = undo(history, current)!);
    expect(current.shapes).toHaveLength(0);
    ({ history, current } = redo(history, current)!);
    expect(current.shapes).toHaveLength(1);
    expect(history.redo.map((s) => s.shapes.length)).toEqual([2]);
    ({ history, current } = commit(history, current, state(5)));
    expect(history.redo).toEqual([]);
    expect(redo(history, current)).toBeNull();
  });
});

describe("numbering", () => {
  it("counts the step markers present, so a deleted step is numbered again", () => {
    const marker = (n: number): Shape => ({ t: "number", x: 0, y: 0, n, color: "#fff", size: "m" });
    const three = [marker(1), { t: "blur", x: 0, y: 0, w: 9, h: 9 } as Shape, marker(2), marker(3)];
    expect(nextNumber([])).toBe(1);
    expect(nextNumber(three)).toBe(4);
    expect(nextNumber(three.filter((s) => !(s.t === "number" && s.n === 2)))).toBe(3);
  });
});

describe("bounds and hit tests", () => {
  const u = 2;
  const shapes: Shape[] = [
    { t: "rect", x: 100, y: 100, w: 200, h: 100, color: "#f00", size: "m" },
    { t: "arrow", x1: 400, y1: 300, x2: 300, y2: 250, color: "#f00", size: "m" },
    { t: "number", x: 150, y: 150, n: 1, color: "#f00", size: "m" },
    { t: "text", x: 500, y: 500, text: "Total", color: "#f00", size: "s" },
  ];

  it.each<[number, { x: number; y: number; w: number; h: number }]>([
    [1, { x: 300, y: 250, w: 100, h: 50 }],
    [2, { x: 150 - 23.8, y: 150 - 23.8, w: 47.6, h: 47.6 }],
    // r = 9·u·f = 18; estimated width 5 × 18 × 0.55.
    [3, { x: 500, y: 482, w: 49.5, h: 23.4 }],
  ])("shape %s has the box %o", (index, box) => {
    const b = shapeBounds(shapes[index], u);
    expect(b.x).toBeCloseTo(box.x, 6);
    expect(b.y).toBeCloseTo(box.y, 6);
    expect(b.w).toBeCloseTo(box.w, 6);
    expect(b.h).toBeCloseTo(box.h, 6);
  });

  it.each([
    [{ x: 150, y: 150 }, 2, "the topmost of two"],
    [{ x: 250, y: 190 }, 0, "inside the rectangle"],
    [{ x: 92.5, y: 100 }, 0, "within 4 units of its edge"],
    [{ x: 91.5, y: 100 }, -1, "just beyond the slack"],
    [{ x: 540, y: 490 }, 3, "on the estimated text"],
    [{ x: 700, y: 700 }, -1, "on empty space"],
  ])("a pick at %o finds %s (%s)", (p, index) => {
    expect(hitTest(shapes, p, u)).toBe(index);
  });

  it("moves an arrow by both its points", () => {
    expect(moveShape(shapes[1], 10, -5)).toMatchObject({ x1: 410, y1: 295, x2: 310, y2: 245 });
    expect(moveShape(shapes[0], 10, -5)).toMatchObject({ x: 110, y: 95, w: 200, h: 100 });
  });
});

describe("blur", () => {
  it.each([
    [{ w: 20, h: 20 }, 500, 10],
    [{ w: 20, h: 20 }, 1040, 12],
    [{ w: 100, h: 300 }, 1040, 40],
    [{ w: 100, h: 300 }, 5400, 60],
    [{ w: 31, h: 500 }, 100, 12],
  ])("an area of %o on a %s-pixel capture uses blocks of %s", (area, width, block) => {
    expect(blurBlock({ x: 0, y: 0, ...area }, width)).toBe(block);
  });

  it("shrinks to whole blocks, at least one", () => {
    expect(blurGrid({ x: 0, y: 0, w: 95, h: 5 }, 10)).toEqual({ w: 10, h: 1 });
    expect(blurGrid({ x: 0, y: 0, w: 0, h: 0 }, 10)).toEqual({ w: 1, h: 1 });
  });
});

describe("folder short form", () => {
  it.each([
    ["/Users/ana/Desktop", "Desktop"],
    ["/home/ana/Desktop", "Desktop"],
    ["/home/ana/Pictures/Captures", "Pictures/Captures"],
    ["/home/ana", "Home"],
    ["/home/ana/", "Home"],
    ["/Users/", "/Users/"],
    ["/home", "/home"],
    ["/media/ana/Disk", "/media/ana/Disk"],
    ["", ""],
  ])("%s is shown as %s", (path, short) => {
    expect(folderShortForm(path)).toBe(short);
  });
});

describe("tools", () => {
  it.each([
    ["rectangle", "rect"],
    ["arrow", "arrow"],
    ["highlight", "highlight"],
    ["blur", "blur"],
    ["crop", "rect"],
    ["", "rect"],
  ])("the setting %s starts with %s", (setting, tool) => {
    expect(toolForSetting(setting)).toBe(tool);
  });

  it("keys pick tools whatever their case", () => {
    expect(["v", "R", "a", "H", "b", "n", "t", "C", "x"].map(toolForKey)).toEqual([
      "select", "rect", "arrow", "highlight", "blur", "number", "text", "crop", null,
    ]);
  });
});
