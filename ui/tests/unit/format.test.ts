import { describe, expect, it } from "vitest";

import {
  baseName,
  displayName,
  errorText,
  formatBytes,
  formatDate,
  formatDateTime,
  regionStyle,
} from "../../src/shell/format";

describe("formatBytes", () => {
  it.each([
    [0, "0 KB"],
    [-5, "0 KB"],
    [Number.NaN, "0 KB"],
    [Number.POSITIVE_INFINITY, "0 KB"],
    [1, "1 byte"],
    [999, "999 bytes"],
    [1000, "1.0 KB"],
    [1500, "1.5 KB"],
    [12_345, "12.3 KB"],
    [99_949, "99.9 KB"],
    [123_456, "123 KB"],
    [250_000_000, "250 MB"],
    [1_234_567_890, "1.2 GB"],
    [5e12, "5.0 TB"],
    [7e15, "7000 TB"],
  ])("%s gives %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("names", () => {
  it.each([
    ["/home/ana/Pictures/shot.png", "shot.png"],
    ["C:\\Users\\ana\\shot.png", "shot.png"],
    ["/home/ana/Pictures/", "/home/ana/Pictures/"],
    ["plain", "plain"],
  ])("baseName of %s is %s", (path, name) => {
    expect(baseName(path)).toBe(name);
  });

  it("displayName prefers the source and names the page of a PDF", () => {
    expect(displayName({ path: "/d/report.pdf#page=3", source: "/d/report.pdf", page: 3 })).toBe("report.pdf · p. 3");
    expect(displayName({ path: "/d/shot.png", source: "", page: 0 })).toBe("shot.png");
  });

  it("errorText reads an error's message, else the value", () => {
    expect(errorText(new Error("Choose a folder"))).toBe("Choose a folder");
    expect(errorText("Select fewer images")).toBe("Select fewer images");
    expect(errorText({ message: "from an object" })).toBe("from an object");
    expect(errorText(42)).toBe("42");
  });
});

describe("regionStyle", () => {
  it("gives percentages of the image", () => {
    expect(regionStyle([0.1, 0.25, 0.5, 0])).toEqual({
      left: "10%",
      top: "25%",
      width: "50%",
      height: "0%",
    });
  });
});

describe("formatDate", () => {
  it("is the local date, not the UTC one", () => {
    // 2024-03-06 03:00 UTC is still 5 March in New York.
    expect(formatDate(1_709_694_000)).toBe(new Date(2024, 2, 5).toLocaleDateString(undefined, {
      year: "numeric",
      month: "short",
      day: "numeric",
    }));
    expect(formatDate(1_709_694_000)).toMatch(/5/);
  });

  // The kept formatters give what a fresh one gives, across the daylight-saving change, for dates
  // and for dates with times, in either order of first use.
  it.each([0, 1_709_694_000, 1_710_054_000, 1_710_057_600, 1_730_613_600, 4_102_444_800])("for %s", (seconds) => {
    const date = new Date(seconds * 1000);
    expect(formatDateTime(seconds)).toBe(date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }));
    expect(formatDate(seconds)).toBe(date.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" }));
  });
});
