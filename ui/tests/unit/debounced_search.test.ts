// The debounced, numbered search of the library window and the quick panel: what is sent after the
// typing delay, and which answers are applied when they arrive out of order.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { SearchRequest } from "../../src/shell/types";
import { useDebouncedSearch, type DebouncedSearch } from "../../src/views/useDebouncedSearch";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const DELAY_MS = 100;

type Step =
  | ["query", string] // the user types (a new signature)
  | ["wait", number] // milliseconds pass
  | ["answer", number] // the n-th request sent (from 0) answers
  | ["fail", number] // the n-th request sent fails
  | ["reload"]
  | ["enabled", boolean];

interface Expected {
  sent: string[]; // the queries sent, in order
  applied: string[]; // the signatures whose answers were applied
  errors: string[]; // the errors passed on
  busy: boolean;
}

interface Call {
  query: string;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

function request(query: string): SearchRequest {
  return { query, mode: "all", folder: null, after: null, before: null, favorite: false, collection: null, kind: null, category: null, sort: null, offset: 0, limit: 24 };
}

let calls: Call[];
let root: Root;
let search: DebouncedSearch;
let applied: string[];
let errors: string[];

function Harness({ query, enabled }: { query: string; enabled: boolean }) {
  search = useDebouncedSearch({
    enabled,
    request: request(query),
    signature: `all:${query}`,
    delayMs: query === "" ? 0 : DELAY_MS,
    onAnswer: (_, signature) => applied.push(signature),
    onError: (error) => errors.push(String(error)),
  });
  return null;
}

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  applied = [];
  errors = [];
  window.__TAVRINE__ = {
    invoke: (name, args) => {
      expect(name).toBe("search");
      const { query } = (args as { request: SearchRequest }).request;
      return new Promise((resolve, reject) => calls.push({ query, resolve, reject }));
    },
    assetUrl: (path) => path,
  };
  root = createRoot(document.createElement("div"));
});

afterEach(() => {
  act(() => root.unmount());
  vi.useRealTimers();
  delete window.__TAVRINE__;
});

describe("the debounced search", () => {
  it.each<[string, Step[], Expected]>([
    [
      "typing within the delay sends only the last query",
      [["query", "a"], ["wait", 50], ["query", "ab"], ["wait", 99], ["query", "abc"], ["wait", 99]],
      { sent: [], applied: [], errors: [], busy: true },
    ],
    [
      "the last query is sent once the delay has passed",
      [["query", "a"], ["wait", 50], ["query", "ab"], ["wait", 100], ["answer", 0]],
      { sent: ["ab"], applied: ["all:ab"], errors: [], busy: false },
    ],
    [
      "an empty query is sent at once",
      [["query", "a"], ["wait", 10], ["query", ""], ["wait", 0], ["answer", 0]],
      { sent: [""], applied: ["all:"], errors: [], busy: false },
    ],
    [
      "an answer that arrives after a newer search started is dropped",
      [["wait", 0], ["answer", 0], ["query", "a"], ["wait", 100], ["query", "b"], ["wait", 100], ["answer", 2], ["answer", 1]],
      { sent: ["", "a", "b"], applied: ["all:", "all:b"], errors: [], busy: false },
    ],
    [
      "an older answer is dropped even while the newer one is still out",
      [["wait", 0], ["query", "a"], ["wait", 100], ["query", "b"], ["wait", 100], ["answer", 1], ["answer", 0]],
      { sent: ["", "a", "b"], applied: [], errors: [], busy: true },
    ],
    [
      "only the newest search's error is passed on",
      [["wait", 0], ["query", "a"], ["wait", 100], ["fail", 0], ["fail", 1]],
      { sent: ["", "a"], applied: [], errors: ["broken 1"], busy: false },
    ],
    [
      "a reload sends the same search again and numbers it anew",
      [["wait", 0], ["reload"], ["wait", 0], ["answer", 0], ["answer", 1]],
      { sent: ["", ""], applied: ["all:"], errors: [], busy: false },
    ],
    [
      "while disabled nothing starts, but an answer already out still applies",
      [["wait", 0], ["enabled", false], ["query", "a"], ["wait", 500], ["answer", 0]],
      { sent: [""], applied: ["all:"], errors: [], busy: false },
    ],
    [
      "enabled again, the current query is searched",
      [["enabled", false], ["query", "a"], ["wait", 500], ["enabled", true], ["wait", 100], ["answer", 0]],
      { sent: ["a"], applied: ["all:a"], errors: [], busy: false },
    ],
    [
      "a query past the bounds is refused with the command's words and never sent",
      [["wait", 0], ["answer", 0], ["query", "a".repeat(1001)], ["wait", 100]],
      { sent: [""], applied: ["all:"], errors: ["Search text is too long: at most 1,000 characters"], busy: false },
    ],
  ])("%s", async (_, steps, expected) => {
    let props = { query: "", enabled: true };
    const show = () => act(() => root.render(createElement(Harness, props)));
    show();
    for (const step of steps) {
      if (step[0] === "query") props = { ...props, query: step[1] };
      else if (step[0] === "enabled") props = { ...props, enabled: step[1] };
      if (step[0] === "query" || step[0] === "enabled") show();
      else if (step[0] === "wait") act(() => vi.advanceTimersByTime(step[1]));
      else if (step[0] === "reload") act(() => search.reload());
      else if (step[0] === "answer") await act(async () => calls[step[1]].resolve({ items: [{ id: step[1] }], capped: false }));
      else await act(async () => calls[step[1]].reject(`broken ${step[1]}`));
    }
    expect(calls.map((call) => call.query)).toEqual(expected.sent);
    expect(applied).toEqual(expected.applied);
    expect(errors).toEqual(expected.errors);
    expect(search.busy).toBe(expected.busy);
  });
});
