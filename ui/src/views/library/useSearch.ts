// The grid's results: one search per burst of typing (the shared debounced search), pages of 80
// appended at the end, and only the newest search's answer ever applied. A further page belongs to
// the search whose answer the grid shows: none is asked while a newer search is pending, and one
// that arrives after another search started is dropped. While the grid is not shown it holds no
// items.

import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";

import { buildSearchRequest, PAGE_SIZE, type SearchFilters } from "../../shell/search";
import { invoke } from "../../shell/transport";
import type { SearchItem, SearchMode, SearchRequest } from "../../shell/types";
import { readAnswer, useDebouncedSearch } from "../useDebouncedSearch";
import { scopeKey, type Scope } from "./logic";

// Typing waits this long for the next key before it searches; an empty query searches at once.
export const TYPING_DELAY_MS = 140;

export interface SearchHook {
  items: SearchItem[];
  // Whether the shown search's text lookup stopped at its bound: more items match than it ranks.
  capped: boolean;
  setItems: Dispatch<SetStateAction<SearchItem[]>>;
  busy: boolean;
  hasMore: boolean;
  loadMore: () => void;
  reload: () => void;
}

// The search whose answer the grid shows: its number and the request that was sent for it.
interface ShownSearch {
  number: number;
  request: SearchRequest;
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
  const loading = useRef(false);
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
  const search = useDebouncedSearch({
    enabled,
    request: buildSearchRequest(query, mode, scope, { from, to, sort }, 0, PAGE_SIZE),
    signature: JSON.stringify([query, mode, scopeKey(scope), from, to, sort]),
    delayMs: query !== "" ? TYPING_DELAY_MS : 0,
    onAnswer: (list, _signature, cut) => {
      // An answer that arrives once the grid is gone is not kept.
      const request = search.sent();
      if (!enabledRef.current || !request) return;
      shown.current = { number: search.latest(), request };
      setItems(list);
      setCapped(cut);
      setHasMore(list.length === PAGE_SIZE);
    },
    onError,
  });
  const { latest } = search;

  // Leaving the grid (for a tidy-up view) lets go of its items; coming back searches afresh.
  useEffect(() => {
    if (enabled) return;
    shown.current = null;
    setItems([]);
    setCapped(false);
    setHasMore(false);
  }, [enabled]);

  const loadMore = useCallback(() => {
    const base = shown.current;
    if (!hasMoreRef.current || loading.current || !base || base.number !== latest()) return;
    loading.current = true;
    const request = { ...base.request, offset: itemsRef.current.length };
    invoke("search", { request })
      .then(
        (answer) => {
          if (shown.current !== base || base.number !== latest()) return;
          const page = readAnswer(answer).items;
          setItems((list) => {
            // Sets the size of the page, not of the list: a set of every shown id made for each
            // page is garbage that grows with the list and brings long collections while paging.
            const pageIds = new Set(page.map((item) => item.id));
            const seen = new Set<number>();
            for (const item of list) if (pageIds.has(item.id)) seen.add(item.id);
            const fresh = page.filter((item) => !seen.has(item.id) && seen.add(item.id));
            return fresh.length > 0 ? [...list, ...fresh] : list;
          });
          setHasMore(page.length === PAGE_SIZE);
        },
        (error) => {
          if (shown.current === base && base.number === latest()) errorRef.current(error);
        },
      )
      .finally(() => {
        loading.current = false;
      });
  }, [latest]);

  return { items, capped, setItems, busy: search.busy, hasMore, loadMore, reload: search.reload };
}
