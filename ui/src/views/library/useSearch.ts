// The grid's results: one search per burst of typing (the shared debounced search), pages of 80
// appended at the end, and only the newest search's answer ever applied. A further page belongs to
// the search whose answer the grid shows: none is asked while a newer search is pending, and one
// that arrives after another search started is dropped. Whatever kept a page from being asked
// (a pending search, a page in flight, a dropped page), the grid's end asks again once it is gone,
// so a grid that rests at its end always loads its next page. While the grid is not shown it holds
// no items.

import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";

import { buildSearchRequest, PAGE_SIZE, type SearchFilters } from "../../shell/search";
import { invoke } from "../../shell/transport";
import type { SearchItem, SearchMode, SearchRequest } from "../../shell/types";
import { readAnswer, useDebouncedSearch } from "../useDebouncedSearch";
import { appendPage, scopeKey, type Scope } from "./logic";

// Typing waits this long for the next key before it searches; an empty query searches at once.
export const TYPING_DELAY_MS = 140;

export interface SearchHook {
  items: SearchItem[];
  // Whether the shown search's text lookup stopped at its bound: more items match than it ranks.
  capped: boolean;
  setItems: Dispatch<SetStateAction<SearchItem[]>>;
  busy: boolean;
  hasMore: boolean;
  // The query of the answer shown (not the text typed since, nor a query that was refused).
  shownQuery: string;
  // Whether the answer shown is not yet for what is searched now (the query typed, the scope, the
  // filters): read when the person acts, so that an action never lands on the previous results.
  pending: () => boolean;
  loadMore: () => void;
  // The grid says whether its rendered rows reach its end; reaching it asks for the next page.
  endReached: (reached: boolean) => void;
  reload: () => void;
  // Runs the same search again and keeps as many items as are shown now, so that what the user
  // scrolled to and selected past the first page stays listed.
  refresh: () => void;
}

// The search whose answer the grid shows: its number and the request that was sent for it.
interface ShownSearch {
  number: number;
  request: SearchRequest;
}

// A search's pages after the first, asked one after another (the command answers a window's older
// request that has not started yet with nothing), until `extent` items or a short page.
async function furtherPages(request: SearchRequest, first: SearchItem[], extent: number, current: () => boolean) {
  let list = first;
  let full = first.length === PAGE_SIZE;
  while (full && list.length < extent && current()) {
    const { items } = readAnswer(await invoke("search", { request: { ...request, offset: list.length } }));
    list = appendPage(list, items);
    full = items.length === PAGE_SIZE;
  }
  return { list, full };
}

export function useSearch(
  enabled: boolean,
  query: string,
  mode: SearchMode,
  scope: Scope,
  filters: SearchFilters,
  onError: (error: unknown) => void,
): SearchHook {
  const [items, setItems] = useState<SearchItem[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [capped, setCapped] = useState(false);
  const [shownQuery, setShownQuery] = useState("");
  // Counts the answers applied, so that the grid's end is looked at again after each.
  const [answers, setAnswers] = useState(0);
  const loading = useRef(false);
  const atEnd = useRef(false);
  // The extent a refresh keeps (the number of items shown when it was asked) and the search it
  // repeats; a different search that answers first keeps nothing.
  const keep = useRef<{ extent: number; signature: string } | null>(null);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const hasMoreRef = useRef(hasMore);
  hasMoreRef.current = hasMore;
  const errorRef = useRef(onError);
  errorRef.current = onError;
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;
  const shown = useRef<ShownSearch | null>(null);

  const { from, to, sort } = filters;
  // The scope and filters are compared by content (key, from, to, sort), not by identity.
  const signature = JSON.stringify([query, mode, scopeKey(scope), from, to, sort]);
  const signatureRef = useRef(signature);
  signatureRef.current = signature;
  // The signature of the answer shown.
  const applied = useRef<string | null>(null);
  const search = useDebouncedSearch({
    enabled,
    request: buildSearchRequest(query, mode, scope, { from, to, sort }, 0, PAGE_SIZE),
    signature,
    delayMs: query !== "" ? TYPING_DELAY_MS : 0,
    onAnswer: (list, answered, cut) => {
      // An answer that arrives once the grid is gone is not kept.
      const request = search.sent();
      if (!enabledRef.current || !request) return;
      const number = search.latest();
      const show = (shownList: SearchItem[], full: boolean) => {
        shown.current = { number, request };
        applied.current = answered;
        setItems(shownList);
        setCapped(cut);
        setHasMore(full);
        setShownQuery(request.query);
        setAnswers((n) => n + 1);
      };
      const extent = keep.current?.signature === answered ? keep.current.extent : 0;
      keep.current = null;
      if (extent <= list.length || list.length < PAGE_SIZE) {
        show(list, list.length === PAGE_SIZE);
        return;
      }
      // A refresh: the list shown stays until the same extent has been read again. No further
      // page is asked meanwhile, which would overtake these requests.
      loading.current = true;
      const current = () => number === search.latest() && enabledRef.current;
      furtherPages(request, list, extent, current)
        .then(
          ({ list: whole, full }) => current() && show(whole, full),
          (error) => {
            if (!current()) return;
            show(list, true);
            errorRef.current(error);
          },
        )
        .finally(() => {
          loading.current = false;
          setAnswers((n) => n + 1);
        });
    },
    onError,
  });
  const { latest } = search;

  // Leaving the grid (for a tidy-up view) lets go of its items; coming back searches afresh.
  useEffect(() => {
    if (enabled) return;
    shown.current = null;
    applied.current = null;
    setItems([]);
    setCapped(false);
    setHasMore(false);
    setShownQuery("");
  }, [enabled]);

  const loadMore = useCallback(() => {
    const base = shown.current;
    if (!hasMoreRef.current || loading.current || !base || base.number !== latest()) return;
    loading.current = true;
    let dropped = false;
    const request = { ...base.request, offset: itemsRef.current.length };
    invoke("search", { request })
      .then(
        (answer) => {
          if (shown.current !== base || base.number !== latest()) {
            dropped = true;
            return;
          }
          const page = readAnswer(answer).items;
          setItems((list) => appendPage(list, page));
          setHasMore(page.length === PAGE_SIZE);
        },
        (error) => {
          if (shown.current === base && base.number === latest()) errorRef.current(error);
          else dropped = true;
        },
      )
      .finally(() => {
        loading.current = false;
        // A page dropped for a newer answer leaves that answer's end to be loaded.
        if (dropped) setAnswers((n) => n + 1);
      });
  }, [latest]);

  const endReached = useCallback(
    (reached: boolean) => {
      atEnd.current = reached;
      if (reached) loadMore();
    },
    [loadMore],
  );

  // After every answer (and after a page that was dropped), a grid resting at its end asks for the
  // next page: its rows may be as many as before, so the grid itself sees no change.
  useEffect(() => {
    if (atEnd.current) loadMore();
  }, [answers, loadMore]);

  const { reload } = search;
  const refresh = useCallback(() => {
    const extent = Math.max(keep.current?.extent ?? 0, itemsRef.current.length);
    keep.current = { extent, signature: signatureRef.current };
    reload();
  }, [reload]);

  const pending = useCallback(() => applied.current !== signatureRef.current, []);

  return { items, capped, setItems, busy: search.busy, hasMore, shownQuery, pending, loadMore, endReached, reload, refresh };
}
