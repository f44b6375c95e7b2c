import { describe, expect, it } from "vitest";

import { buildSearchRequest, dayBoundary, PAGE_SIZE, queryRefusal } from "../../src/shell/search";

const noFilters = { from: "", to: "", sort: "" };

describe("dayBoundary (America/New_York)", () => {
  it.each([
    ["2024-03-05", false, 1_709_614_800],
    ["2024-03-05", true, 1_709_701_199],
    // The day daylight-saving time starts has 23 hours.
    ["2024-03-10", false, 1_710_046_800],
    ["2024-03-10", true, 1_710_129_599],
    ["2024-02-29", false, 1_709_182_800],
    ["1970-01-01", false, 18_000],
    ["", false, null],
    ["2024-02-30", false, null],
    ["2024-13-01", true, null],
    ["5 March 2024", false, null],
    ["2024-3-5", false, null],
  ] as const)("%s (end %s) is %s", (date, end, seconds) => {
    expect(dayBoundary(date, end)).toBe(seconds);
  });
});

describe("buildSearchRequest", () => {
  it("writes every key in the command's order", () => {
    const request = buildSearchRequest("invoice", "text", { folder: "/p" }, noFilters, 160);
    expect(Object.keys(request)).toEqual([
      "query",
      "mode",
      "folder",
      "after",
      "before",
      "favorite",
      "collection",
      "kind",
      "category",
      "sort",
      "offset",
      "limit",
    ]);
    expect(JSON.stringify(request)).toBe(
      '{"query":"invoice","mode":"text","folder":"/p","after":null,"before":null,"favorite":false,' +
        '"collection":null,"kind":null,"category":null,"sort":null,"offset":160,"limit":80}',
    );
    expect(PAGE_SIZE).toBe(80);
  });

  it("takes the scope and the date range", () => {
    const request = buildSearchRequest(
      "",
      "all",
      { favorite: true, collection: 7, kind: "pdf", category: "receipt" },
      { from: "2024-03-05", to: "2024-03-05", sort: "size" },
      0,
      20,
    );
    expect(request).toMatchObject({
      folder: null,
      favorite: true,
      collection: 7,
      kind: "pdf",
      category: "receipt",
      after: 1_709_614_800,
      before: 1_709_701_199,
      sort: "size",
      limit: 20,
    });
  });

  it.each([
    ["", "date", "date"],
    [" ", "oldest", "oldest"],
    ["  a ", "name", null],
    ["cat", "size", null],
    ["", "", null],
  ])("query %j with sort %j sends sort %j, the query untrimmed", (query, sort, sent) => {
    const request = buildSearchRequest(query, "all", {}, { ...noFilters, sort }, 0);
    expect(request.sort).toBe(sent);
    expect(request.query).toBe(query);
  });
});

describe("queryRefusal", () => {
  const tooLong = "Search text is too long: at most 1,000 characters";
  const tooMany = "Search text has too many words: at most 64";
  const words = (n: number) => Array.from({ length: n }, () => "alpha").join(" ");
  it.each([
    ["1000 letters", "a".repeat(1000), null],
    ["1001 letters", "a".repeat(1001), tooLong],
    ["1000 characters outside the basic plane", "\u{1F600}".repeat(1000), null],
    ["1001 characters outside the basic plane", "\u{1F600}".repeat(1001), tooLong],
    ["64 words with spaces around", `  ${words(64)} \t`, null],
    ["65 words", words(65), tooMany],
    ["an empty query", "", null],
  ])("%s", (_name, query, refusal) => {
    expect(queryRefusal(query)).toBe(refusal);
  });
});
