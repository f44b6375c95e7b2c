import { describe, expect, it } from "vitest";

import {
  fitted,
  focusAfterAnswer,
  queryAfterReset,
  previewPath,
  quickRequest,
  searchDelay,
  wheelFactor,
  ZOOM_IN,
  ZOOM_OUT,
  zoomBy,
} from "../../src/views/quick/quick";

describe("zoom", () => {
  it("zooming in from 1 steps 1.25, 1.56, 1.95 … up to 6 and no further", () => {
    const steps: number[] = [];
    let zoom = 1;
    for (let i = 0; i < 10; i++) steps.push((zoom = zoomBy(zoom, ZOOM_IN)));
    expect(steps).toEqual([1.25, 1.56, 1.95, 2.44, 3.05, 3.81, 4.76, 5.95, 6, 6]);
  });

  it.each([
    [1, ZOOM_OUT, 1],
    [2, ZOOM_OUT, 1.6],
    [1.25, ZOOM_OUT, 1],
    [1, wheelFactor(-3), 1.08],
    [2, wheelFactor(4), 1.86],
    [5.9, wheelFactor(-1), 6],
  ])("%s × %s gives %s", (zoom, factor, next) => {
    expect(zoomBy(zoom, factor)).toBe(next);
  });
});

describe("request and wait", () => {
  it.each([
    ["", "screenshot", "date", 0],
    ["   ", "screenshot", "date", 110],
    ["invoice", null, null, 110],
    [" invoice ", null, null, 110],
  ])("query %j asks kind %s, sort %s after %s ms", (query, kind, sort, wait) => {
    const request = quickRequest(query, "text");
    expect(request).toMatchObject({ query, mode: "text", kind, sort, offset: 0, limit: 24, favorite: false });
    expect(searchDelay(query)).toBe(wait);
  });
});

describe("focus", () => {
  // Results by id; the focused one is id 6 at index 5 of the list before.
  const ids = (...list: number[]) => list.map((id) => ({ id }));
  it.each([
    ["all:a", "all:b", ids(1, 2, 3, 4, 5, 6, 7), 0, "a new search starts at the first"],
    ["all:a", "all:a", ids(1, 2, 3, 4, 5, 6, 7), 5, "a reload keeps the focus"],
    ["all:a", "all:a", ids(9, 1, 2, 3, 4, 5, 6), 6, "a reload follows the focused item past a new one"],
    ["all:a", "all:a", ids(1, 2, 4, 5, 6), 4, "a reload follows the focused item when one before it went"],
    ["all:a", "all:a", ids(1, 2, 3, 4, 5, 7, 8), 5, "the focused item gone, the focus keeps its place"],
    ["all:a", "all:a", ids(1, 2, 3), 2, "the focused item gone from a shorter list, its last is focused"],
    ["all:a", "all:a", ids(), 0, "an empty list focuses nothing"],
  ])("%s then %s over %j gives %s (%s)", (before, key, items, next) => {
    expect(focusAfterAnswer(before, key, 5, 6, items)).toBe(next);
  });
});

describe("the field after a showing's reset", () => {
  it.each([
    ["", "", "", "a first showing with nothing typed"],
    ["inv", "", "inv", "keys typed on a first showing stay"],
    ["old", "old", "", "the text from before the showing goes"],
    ["oldnew", "old", "new", "keys typed after the showing, before the reset, stay"],
    ["ol", "old", "", "text from before, partly erased, goes"],
  ])("%j with %j there before the showing gives %j (%s)", (query, before, after) => {
    expect(queryAfterReset(query, before)).toBe(after);
  });
});

describe("preview image", () => {
  it.each([
    ["/a/b.png", "/a/b.png"],
    ["/a/b.TIFF", "/t.jpg"],
    ["/a/b.heic", "/t.jpg"],
    ["", "/t.jpg"],
  ])("preview %s shows %s", (preview, shown) => {
    expect(previewPath({ preview, thumbnail: "/t.jpg" })).toBe(shown);
  });

  it("fits the image at its aspect ratio and widens it by the zoom", () => {
    expect(fitted({ w: 600, h: 300 }, 1.5, 1)).toEqual({ w: 450, h: 300 });
    expect(fitted({ w: 600, h: 600 }, 1.5, 2)).toEqual({ w: 1200, h: 800 });
  });
});
