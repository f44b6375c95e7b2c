// The grid's scroll place and the images indexed while it is shown: a new search goes back to the
// top (and tells the caller, which clears the selection); newly indexed images load at once when the user is at the top of an unfiltered grid with no
// preview open, and are otherwise counted in a "new" pill that loads them when pressed.

import { useCallback, useEffect, useRef, useState, type RefObject } from "react";

// The grid counts as "at the top" this close to it: new results then load without asking.
const TOP_SLACK_PX = 24;

export interface NewResultsInput {
  indexed: number;
  query: string;
  library: boolean;
  previewOpen: boolean;
  reload: () => void;
  // The values whose change is a new search (compared one by one, as effect dependencies).
  searchInputs: readonly unknown[];
  onNewSearch: () => void;
}

export interface NewResults {
  scrollRef: RefObject<HTMLDivElement | null>;
  newCount: number;
  // Loads the counted images and scrolls smoothly to the top.
  showNew: () => void;
  onScroll: (offset: number) => void;
}

export function useNewResults(input: NewResultsInput): NewResults {
  const { indexed, query, library, previewOpen, reload, searchInputs } = input;
  const scrollRef = useRef<HTMLDivElement>(null);
  const scrollTop = useRef(0);
  const [newCount, setNewCount] = useState(0);
  const newSearch = useRef(input.onNewSearch);
  newSearch.current = input.onNewSearch;

  useEffect(() => {
    newSearch.current();
    setNewCount(0);
    scrollRef.current?.scrollTo({ top: 0 });
    scrollTop.current = 0;
  }, searchInputs);

  // The frame only mounts once the first status has been read, so a previous count of 0 is a real
  // empty library: its first indexed images load like any others instead of leaving the grid
  // saying "Nothing here yet".
  const lastIndexed = useRef(indexed);
  const newState = useRef({ query, library, preview: previewOpen });
  newState.current = { query, library, preview: previewOpen };
  useEffect(() => {
    const previous = lastIndexed.current;
    lastIndexed.current = indexed;
    const added = indexed - previous;
    const now = newState.current;
    if (added <= 0 || !now.library) return;
    if (now.query === "" && scrollTop.current < TOP_SLACK_PX && !now.preview) reload();
    else setNewCount((n) => n + added);
  }, [indexed, reload]);

  const showNew = () => {
    setNewCount(0);
    reload();
    scrollRef.current?.scrollTo({ top: 0, behavior: "smooth" });
  };
  const onScroll = useCallback((offset: number) => {
    scrollTop.current = offset;
  }, []);

  return { scrollRef, newCount, showNew, onScroll };
}
