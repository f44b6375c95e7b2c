import { describe, expect, it } from "vitest";

import { EMPTY_STATUS } from "../../src/shell/constants";
import { counted, formatBytes } from "../../src/shell/format";
import { advanceRun, NO_RUN, type IndexingRun } from "../../src/shell/library";
import { bulkQuestion, indexingDot, indexingText } from "../../src/views/library/logic";

describe("counted", () => {
  it.each([
    [0, "item", undefined, "0 items"],
    [1, "item", undefined, "1 item"],
    [2, "item", undefined, "2 items"],
    [1200, "old screenshot", undefined, "1,200 old screenshots"],
    [1, "duplicate copy", "duplicate copies", "1 duplicate copy"],
    [6, "duplicate copy", "duplicate copies", "6 duplicate copies"],
  ])("%s %s", (n, one, many, text) => {
    expect(counted(n, one, many)).toBe(text);
  });

  it("is what the sizes and questions use", () => {
    expect(formatBytes(1)).toBe("1 byte");
    expect(formatBytes(2)).toBe("2 bytes");
    expect(bulkQuestion("trash", 1200)).toBe("Move 1,200 items to the Trash?");
  });
});

describe("the footer's indexing state", () => {
  const status = { ...EMPTY_STATUS, models_ready: true };
  it.each([
    [{}, "Up to date", "idle"],
    [{ failed: 1 }, "Up to date · 1 file could not be read", "failed"],
    [{ failed: 3 }, "Up to date · 3 files could not be read", "failed"],
    [{ pending: 4, failed: 3, active: true }, "Indexing · 4 left", "active"],
    [{ pending: 4, paused: true }, "Indexing paused", "paused"],
    [{ pending: 1200, models_ready: false }, "Waiting for the models · 1,200 left", "paused"],
    [{ models_ready: false }, "Up to date", "idle"],
  ])("%o", (change, text, dot) => {
    expect(indexingText({ ...status, ...change })).toBe(text);
    expect(indexingDot({ ...status, ...change })).toBe(dot);
  });
});

describe("an indexing run", () => {
  const follow = (pendings: number[]) =>
    pendings.reduce<IndexingRun[]>((runs, pending) => [...runs, advanceRun(runs.at(-1) ?? NO_RUN, pending)], []);

  it("counts every job queued during it once, and ends when none is left", () => {
    // A re-read of 45 items, three new files found meanwhile, the end, then a new run of 2.
    expect(follow([45, 43, 46, 10, 0, 2, 1]).map((run) => [run.total - run.pending, run.total])).toEqual([
      [0, 45],
      [2, 45],
      [2, 48],
      [38, 48],
      [0, 0],
      [0, 2],
      [1, 2],
    ]);
  });
});
