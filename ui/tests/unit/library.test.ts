import { afterEach, describe, expect, it, vi } from "vitest";

import { EMPTY_STATUS } from "../../src/shell/constants";
import {
  actionTargets,
  appendPage,
  dropTargets,
  keyTarget,
  scopeLabel,
  tagsAfterCommit,
  bulkQuestion,
  categoryRows,
  cleanupSelection,
  duplicateCopies,
  emptyHeading,
  emptyText,
  fitMedia,
  thumbnailSize,
  gridGeometry,
  highlightPath,
  libraryRows,
  keepListed,
  NO_SELECTION,
  previewSource,
  readDensity,
  readFlag,
  selectTile,
  wheelZoom,
  wrapIndex,
  type Density,
  type Selection,
} from "../../src/views/library/logic";

describe("grid geometry", () => {
  it.each<[number, Density, number, number, [number, number], number]>([
    // width, density, columns, column width, media box, row height
    [900, "medium", 4, 213, [201, 137], 193],
    [900, "small", 5, 167.2, [155, 106], 162],
    [900, "large", 2, 442, [430, 292], 348],
    [100, "medium", 1, 100, [88, 60], 116],
  ])("%i px at %s density", (width, density, columns, columnWidth, [w, h], rowHeight) => {
    const g = gridGeometry(width, density, 10);
    expect(g.columns).toBe(columns);
    expect(g.columnWidth).toBeCloseTo(columnWidth, 6);
    expect(g.media).toEqual({ width: w, height: h });
    expect(g.rowHeight).toBe(rowHeight);
    expect(g.rows).toBe(Math.ceil(10 / columns));
  });
});

describe("fitMedia", () => {
  const box = { width: 201, height: 137 };
  it.each([
    ["unknown size takes 1.4", { width: 0, height: 0 }, { width: 192, height: 137 }],
    ["wider than the box", { width: 1600, height: 800 }, { width: 201, height: 101 }],
    ["taller than the box", { width: 1200, height: 1600 }, { width: 103, height: 137 }],
    ["one side unknown", { width: 500, height: 0 }, { width: 192, height: 137 }],
  ])("%s", (_, item, stage) => {
    expect(fitMedia(item, box)).toEqual(stage);
  });
});

describe("thumbnailSize", () => {
  it.each([
    ["a medium tile on a plain screen", { width: 221, height: 150 }, 1, "half"],
    ["exactly half of 480 x 360", { width: 240, height: 180 }, 1, "half"],
    ["a wider stage", { width: 241, height: 120 }, 1, "full"],
    ["a taller stage", { width: 120, height: 181 }, 1, "full"],
    ["the same tile on a doubled screen", { width: 221, height: 150 }, 2, "full"],
    ["a small tile on a doubled screen", { width: 110, height: 80 }, 2, "half"],
    ["an unknown ratio counts as 1", { width: 221, height: 150 }, 0, "half"],
  ])("%s", (_, stage, ratio, size) => {
    expect(thumbnailSize(stage, ratio)).toBe(size);
  });
});

describe("highlightPath", () => {
  // Each subpath's outline as the box it draws (its traced middle line widened by half the 2 px
  // stroke on each side) and its corner radius.
  const boxes = (d: string) =>
    d
      .split("M")
      .filter(Boolean)
      .map((sub) => {
        const numbers = (text: string) => text.trim().split(/[ ,]+/).map(Number);
        const [x0, y0] = numbers(sub.match(/^[^a-zA-Z]+/)![0]);
        let [x, y, left, top, right, bottom, radius] = [x0, y0, x0, y0, x0, y0, 0];
        for (const [, command, args] of sub.matchAll(/([hva])([^a-zA-Z]*)/g)) {
          const n = numbers(args);
          if (command === "h") x += n[0];
          else if (command === "v") y += n[0];
          else [x, y, radius] = [x + n[5], y + n[6], n[0]];
          [left, top, right, bottom] = [Math.min(left, x), Math.min(top, y), Math.max(right, x), Math.max(bottom, y)];
        }
        return { box: [left - 1, top - 1, right + 1, bottom + 1], corner: radius > 0 ? radius + 1 : 0, closed: sub.trim().endsWith("z") };
      });

  it.each<[string, [number, number, number, number], { x: number; y: number }, number[], number]>([
    // region, stage origin between pixels, outer box [left, top, right, bottom], outer corner radius
    ["whole pixels", [0.1, 0.2, 0.5, 0.25], { x: 0, y: 0 }, [20, 20, 120, 45], 3],
    ["edges rounded to the nearest pixel", [0.1024, 0.2049, 0.4951, 0.2426], { x: 0, y: 0 }, [20, 20, 120, 45], 3],
    // The page puts a box's edge on the pixel nearest to where it falls on the screen.
    ["a stage half a pixel down", [0.1, 0.207, 0.5, 0.25], { x: 0, y: 0.5 }, [20, 20, 120, 45], 3],
    ["a stage a quarter pixel right", [0.1015, 0.2, 0.5, 0.25], { x: 0.25, y: 0 }, [21, 20, 121, 45], 3],
    ["thinner than two outlines: 4 px high, corners halved", [0.1, 0.2, 0.5, 0.01], { x: 0, y: 0 }, [20, 20, 120, 24], 2],
    ["narrower than two outlines", [0.1, 0.2, 0, 0.25], { x: 0, y: 0 }, [20, 20, 24, 45], 2],
    ["5 px high: corners shrink to half the height", [0.1, 0.2, 0.5, 0.05], { x: 0, y: 0 }, [20, 20, 120, 25], 2.5],
  ])("%s", (_, rect, origin, box, corner) => {
    const [drawn] = boxes(highlightPath([{ rect }], { width: 200, height: 100 }, origin));
    expect(drawn).toEqual({ box, corner, closed: true });
  });

  it("draws every region as a subpath of one path, and nothing without regions", () => {
    const regions = [{ rect: [0, 0, 0.5, 0.1] }, { rect: [0.25, 0.5, 0.75, 0.5] }];
    expect(boxes(highlightPath(regions, { width: 200, height: 100 })).map((b) => b.box)).toEqual([
      [0, 0, 100, 10],
      [50, 50, 200, 100],
    ]);
    expect(highlightPath([], { width: 200, height: 100 })).toBe("");
  });
});

describe("selection", () => {
  const items = Array.from({ length: 10 }, (_, i) => ({ id: 100 + i }));
  const ids = (s: Selection) => [...s.selected].map((id) => id - 100).sort((a, b) => a - b);

  it("Shift extends from the anchor both ways; the anchor stays", () => {
    let s = selectTile(NO_SELECTION, items, 3, "none");
    s = selectTile(s, items, 7, "range");
    expect(ids(s)).toEqual([3, 4, 5, 6, 7]);
    s = selectTile(s, items, 1, "range");
    expect(ids(s)).toEqual([1, 2, 3]);
    expect(s.anchor).toBe(103);
    expect(s.focused).toBe(101);
  });

  it("Command toggles and moves the anchor; a plain click selects one", () => {
    let s = selectTile(NO_SELECTION, items, 2, "toggle");
    s = selectTile(s, items, 5, "toggle");
    expect(ids(s)).toEqual([2, 5]);
    s = selectTile(s, items, 2, "toggle");
    expect(ids(s)).toEqual([5]);
    expect(s.anchor).toBe(102);
    s = selectTile(s, items, 8, "range");
    expect(ids(s)).toEqual([2, 3, 4, 5, 6, 7, 8]);
    expect(ids(selectTile(s, items, 9, "none"))).toEqual([9]);
  });

  it("Shift without an anchor selects the one tile", () => {
    expect(ids(selectTile(NO_SELECTION, items, 4, "range"))).toEqual([4]);
  });

  it("action targets: the selection in grid order, else the focused item, else none", () => {
    expect(actionTargets(items, { selected: new Set([107, 101]), focused: 103, anchor: 103 }).map((i) => i.id)).toEqual([101, 107]);
    expect(actionTargets(items, { selected: new Set(), focused: 103, anchor: null }).map((i) => i.id)).toEqual([103]);
    expect(actionTargets(items, { selected: new Set(), focused: 999, anchor: null })).toEqual([]);
    expect(actionTargets(items, NO_SELECTION)).toEqual([]);
  });

  it("the focus and the anchor stay on their items when the list changes; Shift from an anchor no longer listed selects one", () => {
    const s = selectTile(selectTile(NO_SELECTION, items, 3, "none"), items, 5, "toggle");
    const reloaded = [{ id: 99 }, ...items];
    expect(selectTile(s, reloaded, 8, "range").selected).toEqual(new Set([105, 106, 107]));
    const shortened = items.filter((item) => item.id !== 105);
    const kept = keepListed(s, shortened);
    expect(kept).toEqual({ selected: new Set([103]), focused: null, anchor: null });
    expect(ids(selectTile(kept, shortened, 7, "range"))).toEqual([8]);
    expect(keepListed(kept, shortened)).toBe(kept);
  });

  it("the keys' target: never an item the person unselected while others stay selected", () => {
    // Click 101, Ctrl-click 104, Ctrl-click 104 again: 101 selected, the focus on 104.
    let s = selectTile(NO_SELECTION, items, 1, "none");
    s = selectTile(selectTile(s, items, 4, "toggle"), items, 4, "toggle");
    expect(s.focused).toBe(104);
    expect(keyTarget(items, s)?.id).toBe(101);
    expect(keyTarget(items, { selected: new Set([106, 102]), focused: 106, anchor: 106 })?.id).toBe(106);
    expect(keyTarget(items, { selected: new Set(), focused: 104, anchor: 104 })?.id).toBe(104);
    expect(keyTarget(items, NO_SELECTION)).toBeUndefined();
  });

  it.each<[string, number[], number | null, number | null, number[]]>([
    ["a dragged tile outside the selection goes alone", [101, 102], 101, 105, [105]],
    ["a dragged tile of the selection takes the selection", [101, 102, 105], 101, 105, [101, 102, 105]],
    ["a drop without a dragged tile takes the selection", [103, 101], 101, null, [101, 103]],
    ["a drop without a dragged tile or a selection takes the focused item", [], 104, null, [104]],
  ])("a drop on a collection: %s", (_, selected, focused, dragged, added) => {
    expect(dropTargets(items, { selected: new Set(selected), focused, anchor: focused }, dragged)).toEqual(added);
  });

  it.each([
    [9, 1, 10, 0],
    [0, -1, 10, 9],
    [4, 1, 10, 5],
    [0, 1, 1, 0],
  ])("preview step from %i by %i among %i opens %i", (index, step, length, next) => {
    expect(wrapIndex(index, step, length)).toBe(next);
  });
});

describe("paging and the preview's tags", () => {
  it("a further page adds only the items not yet listed, in their order; a page of repeats keeps the list", () => {
    const list = [{ id: 1 }, { id: 2 }, { id: 3 }];
    expect(appendPage(list, [{ id: 3 }, { id: 5 }, { id: 4 }, { id: 5 }]).map((i) => i.id)).toEqual([1, 2, 3, 5, 4]);
    expect(appendPage(list, [{ id: 2 }, { id: 1 }])).toBe(list);
  });

  it.each([
    ["plumbing", "plumbing, "],
    ["plumbing, tax2024", "plumbing, tax2024, "],
    [" a ,, b , ", "a, b, "],
    ["  ", ""],
  ])("Return in the tags field leaves %j as %j", (typed, after) => {
    expect(tagsAfterCommit(typed)).toBe(after);
  });

  it("a collection's scope is named as the collection is now", () => {
    const scope = { id: "col-4", label: "Old name", collection: 4 };
    expect(scopeLabel(scope, [{ id: 4, name: "New name" }])).toBe("New name");
    expect(scopeLabel(scope, [])).toBe("Old name");
    expect(scopeLabel({ id: "all", label: "All Items" }, [{ id: 4, name: "New name" }])).toBe("All Items");
  });
});

describe("preview", () => {
  it("the wheel zoom never leaves 1 to 8", () => {
    expect(wheelZoom(1, 100000)).toBe(1);
    expect(wheelZoom(7.9, -100000)).toBe(8);
    expect(wheelZoom(2, 0)).toBe(2);
    expect(wheelZoom(1, -10)).toBeCloseTo(Math.exp(0.06), 10);
  });

  it("a mouse wheel's notch zooms by a step, however large its delta", () => {
    // Three notches as WebKitGTK (87 px), Chromium (100 px) and a line-based wheel (3 lines) send them.
    for (const [delta, mode] of [[-87, 0], [-100, 0], [-3, 1]]) {
      const three = wheelZoom(wheelZoom(wheelZoom(1, delta, mode), delta, mode), delta, mode);
      expect(three).toBeCloseTo(Math.exp(3 * 0.18), 10);
    }
    expect(wheelZoom(2, 87)).toBeCloseTo(2 / Math.exp(0.18), 10);
  });

  it.each([
    [{ preview: "/p/a.png", path: "/p/a.png", thumbnail: "/t/a.jpg" }, "/p/a.png"],
    [{ preview: "/p/scan.TIFF", path: "/p/scan.TIFF", thumbnail: "/t/s.jpg" }, "/t/s.jpg"],
    [{ preview: "/p/photo.heic", path: "/p/photo.heic", thumbnail: "/t/h.jpg" }, "/t/h.jpg"],
    [{ preview: "", path: "/p/b.webp", thumbnail: "/t/b.jpg" }, "/p/b.webp"],
  ])("%o shows %s", (item, shown) => {
    expect(previewSource(item)).toBe(shown);
  });
});

describe("Clean Up and Duplicates", () => {
  it("with 1,200 candidates and two excluded, 1,198 are selected, those beyond the tiles included", () => {
    const ids = Array.from({ length: 1200 }, (_, i) => i + 1);
    const selected = cleanupSelection(ids, new Set([5, 1100]));
    expect(selected).toHaveLength(1198);
    expect(selected).not.toContain(5);
    expect(selected).toContain(1200);
  });

  it("three groups of three give six copies and their size", () => {
    const group = (base: number) => [0, 1, 2].map((i) => ({ id: base + i, size: 1000 * (i + 1) }));
    const { copies, bytes } = duplicateCopies([group(10), group(20), group(30)]);
    expect(copies.map((c) => c.id)).toEqual([11, 12, 21, 22, 31, 32]);
    expect(bytes).toBe(3 * 5000);
  });
});

describe("sidebar rows", () => {
  const status = { ...EMPTY_STATUS, indexed: 40 };

  it("screenshots count captures too; PDF pages only while there are some", () => {
    const rows = libraryRows(status, { kinds: { screenshot: 30, capture: 4, photo: 6 }, categories: {}, duplicates: 0 });
    expect(rows.map((r) => [r.scope.label, r.count])).toEqual([
      ["All Items", 40],
      ["Screenshots", 34],
      ["Tavrine Captures", 4],
      ["Photos", 6],
      ["Favourites", 0],
    ]);
    const withPdf = libraryRows(status, { kinds: { pdf: 3 }, categories: {}, duplicates: 0 });
    expect(withPdf.map((r) => r.scope.id)).toContain("pdfs");
  });

  it("categories: labelled ones with items, largest first, ties in the facets' order", () => {
    const rows = categoryRows({
      kinds: {},
      categories: { chart: 2, code: 9, error: 2, receipt: 0, unknown: 50, photo: 3 },
      duplicates: 0,
    });
    expect(rows.map((r) => [r.scope.label, r.count])).toEqual([
      ["Code", 9],
      ["Scenes", 3],
      ["Charts", 2],
      ["Errors", 2],
    ]);
    expect(rows[0].scope).toMatchObject({ id: "cat-code", category: "code" });
  });
});

describe("texts", () => {
  it.each([
    [{ busy: true, query: "x", pending: 0, folders: 0 }, "Searching…"],
    [{ busy: false, query: "x", pending: 3, folders: 1 }, "No matches"],
    [{ busy: false, query: "", pending: 3, folders: 1 }, "Your library is being indexed"],
    [{ busy: false, query: "", pending: 0, folders: 1 }, "Nothing here yet"],
    [{ busy: false, query: "", pending: 0, folders: 0 }, "Add a folder to begin"],
  ])("empty heading of %o", (state, heading) => {
    expect(emptyHeading(state)).toBe(heading);
  });

  it.each([
    [{ query: "cat", mode: "visual", folders: 1 }, "Describe the picture differently, or try All."],
    [{ query: "cat", mode: "all", folders: 1 }, "Try one distinctive word, or switch to Visual and describe it."],
    [{ query: "", mode: "visual", folders: 1 }, "New images appear here as they are indexed."],
    [{ query: "", mode: "all", folders: 0 }, "Tavrine searches the folders you choose. Your files stay where they are."],
  ])("empty text of %o", (state, text) => {
    expect(emptyText(state)).toBe(text);
  });

  it.each([
    ["trash", 2, "Move 2 items to the Trash?"],
    ["archive", 1200, "Archive 1,200 items?"],
    ["trash", 1, null],
    ["favorite", 5, null],
  ])("bulk %s of %i asks %s", (op, n, question) => {
    expect(bulkQuestion(op, n)).toBe(question);
  });
});

describe("page preferences", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    window.localStorage.clear();
  });

  it("read their stored values, and the defaults when storage is unusable", () => {
    window.localStorage.setItem("tavrine-density", "large");
    window.localStorage.setItem("tavrine-sidebar-hidden", "1");
    expect(readDensity()).toBe("large");
    expect(readFlag("tavrine-sidebar-hidden")).toBe(true);
    window.localStorage.setItem("tavrine-density", "huge");
    expect(readDensity()).toBe("medium");
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readDensity()).toBe("medium");
    expect(readFlag("tavrine-sidebar-hidden")).toBe(false);
  });
});
