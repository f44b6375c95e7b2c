// The grid's results: one search per burst of typing, pages of 80 appended at the end, and only the
// newest search's answer ever applied.

import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";

import { buildSearchRequest, PAGE_SIZE, queryRefusal, type SearchFilters } from "../../shell/search";
import { invoke } from "../../shell/transport";
import type { SearchItem, SearchMode, SearchRequest } from "../../shell/types";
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
  const [busy, setBusy] = useState(false);
  const [hasMore, setHasMore] = useState(false);
  const [reloads, setReloads] = useState(0);
  const generation = useRef(0);
  const loading = useRef(false);
  const lastRequest = useRef<SearchRequest | null>(null);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const hasMoreRef = useRef(hasMore);
  hasMoreRef.current = hasMore;
  const errorRef = useRef(onError);
  errorRef.current = onError;

  const key = scopeKey(scope);
  const { from, to, sort } = filters;

  useEffect(() => {
    if (!enabled) return;
    const noted = ++generation.current;
    setBusy(true);
    const request = buildSearchRequest(query, mode, scope, { from, to, sort }, 0, PAGE_SIZE);
    const timer = window.setTimeout(
      () => {
        // A query past the bounds is refused here with the command's own words, without a call.
        const refused = queryRefusal(query);
        if (refused !== null) {
          errorRef.current(refused);
          setBusy(false);
          return;
        }
        lastRequest.current = request;
        invoke("search", { request }).then(
          (answer) => {
            if (noted !== generation.current) return;
            const list = Array.isArray(answer) ? answer : [];
            setItems(list);
            setHasMore(list.length === PAGE_SIZE);
            setBusy(false);
          },
          (error) => {
            if (noted !== generation.current) return;
            errorRef.current(error);
            setBusy(false);
          },
        );
      },
      query !== "" ? TYPING_DELAY_MS : 0,
    );
    return () => window.clearTimeout(timer);
    // The scope and filters are compared by content (key, from, to, sort), not by identity.
  }, [enabled, query, mode, key, from, to, sort, reloads]);

  const loadMore = useCallback(() => {
    const base = lastRequest.current;
    if (!hasMoreRef.current || loading.current || !base) return;
    loading.current = true;
    const noted = generation.current;
    const request = { ...base, offset: itemsRef.current.length };
    invoke("search", { request })
      .then(
        (answer) => {
          if (noted !== generation.current) return;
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
  }, []);

  const reload = useCallback(() => setReloads((n) => n + 1), []);

  return { items, setItems, busy, hasMore, loadMore, reload };
}
