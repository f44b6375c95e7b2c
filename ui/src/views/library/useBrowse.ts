// What the library window browses: the view (a library scope, Clean Up or Duplicates), the query,
// the search mode and the filters, with what follows from them.

import { useState, type Dispatch, type SetStateAction } from "react";

import type { SearchFilters } from "../../shell/search";
import type { SearchMode } from "../../shell/types";
import { LIBRARY_VIEW, scopeKey, type Scope, type View } from "./logic";

const INITIAL_FILTERS: SearchFilters = { from: "", to: "", sort: "date" };

export interface Browse {
  view: View;
  setView: Dispatch<SetStateAction<View>>;
  query: string;
  setQuery: Dispatch<SetStateAction<string>>;
  mode: SearchMode;
  setMode: Dispatch<SetStateAction<SearchMode>>;
  filters: SearchFilters;
  setFilters: Dispatch<SetStateAction<SearchFilters>>;
  // A library scope is shown (not a tidy-up view).
  library: boolean;
  // The scope searched: the view's, or the whole library while a tidy-up view is shown.
  scope: Scope;
  // The view as text: two library views with the same key search alike.
  viewKey: string;
  // The collection the view shows, if it shows one.
  scopeCollection: number | null;
}

export function useBrowse(): Browse {
  const [view, setView] = useState<View>(LIBRARY_VIEW);
  const [query, setQuery] = useState("");
  const [mode, setMode] = useState<SearchMode>("all");
  const [filters, setFilters] = useState<SearchFilters>(INITIAL_FILTERS);

  const library = view.type === "library";
  const scope = view.type === "library" ? view.scope : LIBRARY_VIEW.scope;
  const viewKey = view.type === "library" ? `library:${scopeKey(view.scope)}` : view.type;
  const scopeCollection = view.type === "library" ? (view.scope.collection ?? null) : null;
  return { view, setView, query, setQuery, mode, setMode, filters, setFilters, library, scope, viewKey, scopeCollection };
}
