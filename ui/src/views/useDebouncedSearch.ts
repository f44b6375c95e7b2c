// The search that both the library window and the quick panel run as the user types: each change
// of what is searched (or a reload) waits out the typing delay, then sends one `search` request.
// Every search is numbered when it starts, and an answer that arrives after a newer search started
// is dropped, so a slow earlier answer never replaces a newer one.

import { useCallback, useEffect, useRef, useState } from "react";

import { queryRefusal } from "../shell/search";
import { invoke } from "../shell/transport";
import type { SearchAnswer, SearchItem, SearchRequest } from "../shell/types";

export interface DebouncedSearchOptions {
  // While false no search starts (an answer to one already sent is still applied).
  enabled: boolean;
  request: SearchRequest;
  // What the search is for, as text: a new signature starts a new search, an equal one does not.
  signature: string;
  // How long the search waits for the next change before it is sent.
  delayMs: number;
  // The newest search's items (an answer without a list of items counts as none), with its
  // signature and whether its text lookup stopped at its bound.
  onAnswer: (items: SearchItem[], signature: string, capped: boolean) => void;
  onError: (error: unknown) => void;
}

export interface DebouncedSearch {
  // From the start of a search until its answer or error is applied.
  busy: boolean;
  // Starts the same search again.
  reload: () => void;
  // The number of the newest search started; work noted under an older number is stale.
  latest: () => number;
  // The newest request actually sent, or null before the first.
  sent: () => SearchRequest | null;
}

// A search's answer as the views use it: an answer without a list of items counts as none.
export function readAnswer(answer: SearchAnswer | null | undefined): SearchAnswer {
  const items = answer && Array.isArray(answer.items) ? answer.items : [];
  return { items, capped: answer?.capped === true };
}

export function useDebouncedSearch(options: DebouncedSearchOptions): DebouncedSearch {
  const { enabled, request, signature, delayMs } = options;
  const [busy, setBusy] = useState(false);
  const [reloads, setReloads] = useState(0);
  const number = useRef(0);
  const lastSent = useRef<SearchRequest | null>(null);
  // The handlers are read when an answer arrives, so the newest ones always apply it.
  const handlers = useRef(options);
  handlers.current = options;

  useEffect(() => {
    if (!enabled) return;
    const noted = ++number.current;
    setBusy(true);
    const timer = window.setTimeout(() => {
      // A query past the bounds is refused here with the command's own words, without a call.
      const refused = queryRefusal(request.query);
      if (refused !== null) {
        handlers.current.onError(refused);
        setBusy(false);
        return;
      }
      lastSent.current = request;
      invoke("search", { request }).then(
        (answer) => {
          if (noted !== number.current) return;
          const { items, capped } = readAnswer(answer);
          handlers.current.onAnswer(items, signature, capped);
          setBusy(false);
        },
        (error) => {
          if (noted !== number.current) return;
          handlers.current.onError(error);
          setBusy(false);
        },
      );
    }, delayMs);
    return () => window.clearTimeout(timer);
    // The request and the delay follow from the signature, which is what decides a new search.
  }, [enabled, signature, reloads]);

  const reload = useCallback(() => setReloads((n) => n + 1), []);
  const latest = useCallback(() => number.current, []);
  const sent = useCallback(() => lastSent.current, []);
  return { busy, reload, latest, sent };
}
