// The grid's results: one search per burst of typing (the shared debounced search), pages of 80
// appended at the end, and only the newest search's answer ever applied.

import { useCallback, useRef, useState, type Dispatch, type SetStateAction } from "react";

import { buildSearchRequest, PAGE_SIZE, type SearchFilters } from "../../shell/search";
import { invoke } from "../../shell/transport";
import type { SearchItem, SearchMode } from "../../shell/types";
import { useDebouncedSearch } from "../useDebouncedSearch";
import { scopeKey, type Scope } from "./logic";

// Typing waits this long for the next key before it searches; an empty query searches at once.
export const TYPING_DELAY_MS = 140;

export interface SearchHook {
  items: SearchItem[];
  setItems: Dispatch<SetStateAction<SearchItem[]>>;
  busy: boolean;
  hasMore: boolean;
  loadMore: () => void;
  reload: () => void;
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
  const loading = useRef(false);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const hasMoreRef = useRef(hasMore);
  hasMoreRef.current = hasMore;
  const errorRef = useRef(onError);
  errorRef.current = onError;

  const { from, to, sort } = filters;
  // The scope and filters are compared by content (key, from, to, sort), not by identity.
  const search = useDebouncedSearch({
    enabled,
    request: buildSearchRequest(query, mode, scope, { from, to, sort }, 0, PAGE_SIZE),
    signature: JSON.stringify([query, mode, scopeKey(scope), from, to, sort]),
    delayMs: query !== "" ? TYPING_DELAY_MS : 0,
    onAnswer: (list) => {
      setItems(list);
      setHasMore(list.length === PAGE_SIZE);
    },
    onError,
  });
  const { latest, sent } = search;

  const loadMore = useCallback(() => {
    const base = sent();
    if (!hasMoreRef.current || loading.current || !base) return;
    loading.current = true;
    const noted = latest();
    const request = { ...base, offset: itemsRef.current.length };
    invoke("search", { request })
      .then(
        (answer) => {
          if (noted !== latest()) return;
          const page = Array.isArray(answer) ? answer : [];
          setItems((shown) => {
            const seen = new Set(shown.map((item) => item.id));
            const fresh = page.filter((item) => !seen.has(item.id) && seen.add(item.id));
            return fresh.length > 0 ? [...shown, ...fresh] : shown;
          });
          setHasMore(page.length === PAGE_SIZE);
        },
        (error) => errorRef.current(error),
      )
      .finally(() => {
        loading.current = false;
      });
  }, [latest, sent]);

  return { items, setItems, busy: search.busy, hasMore, loadMore, reload: search.reload };
}
