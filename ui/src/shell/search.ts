// The search request that the library and quick-search windows send to the `search` command.

import type { SearchMode, SearchRequest } from "./types";

export const PAGE_SIZE = 80;

// The longest query the `search` command takes, in characters and in words: far beyond what a
// person types or pastes to find a picture, and short enough that no query makes a search slow.
export const MAX_QUERY_CHARACTERS = 1000;
export const MAX_QUERY_WORDS = 64;

// Why the command would refuse the query, in its own words; null when it is within the bounds.
export function queryRefusal(query: string): string | null {
  let characters = 0;
  for (const _ of query) {
    if (++characters > MAX_QUERY_CHARACTERS) return "Search text is too long: at most 1,000 characters";
  }
  const words = query.split(/\s+/u).filter((word) => word !== "").length;
  return words > MAX_QUERY_WORDS ? "Search text has too many words: at most 64" : null;
}

// Where a search looks: the whole library, a folder, the favourites, a collection, a kind or a
// category. Only the fields of the chosen scope are set.
export interface SearchScope {
  folder?: string | null;
  favorite?: boolean;
  collection?: number | null;
  kind?: string | null;
  category?: string | null;
}

export interface SearchFilters {
  from: string; // "YYYY-MM-DD" or empty
  to: string;
  sort: string; // "date", "oldest", "name", "size" or empty
}

// A date field's value ("YYYY-MM-DD") as local time at the day's start (00:00:00) or end
// (23:59:59), in whole seconds since 1970; null when empty or unreadable.
export function dayBoundary(date: string, endOfDay: boolean): number | null {
  if (!date) return null;
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  // setFullYear keeps years below 100 as written (the constructor would read them as 19xx).
  const at = new Date(2000, 0, 1);
  at.setFullYear(year, month - 1, day);
  if (endOfDay) at.setHours(23, 59, 59, 0);
  else at.setHours(0, 0, 0, 0);
  // The Date constructor rolls 2024-02-31 over into March; such a day does not exist.
  if (at.getFullYear() !== year || at.getMonth() !== month - 1 || at.getDate() !== day) return null;
  const ms = at.getTime();
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
}

// The request, keys in the order the command's record declares them to the page.
export function buildSearchRequest(
  query: string,
  mode: SearchMode,
  scope: SearchScope,
  filters: SearchFilters,
  offset: number,
  limit: number = PAGE_SIZE,
): SearchRequest {
  return {
    query,
    mode,
    folder: scope.folder ?? null,
    after: dayBoundary(filters.from, false),
    before: dayBoundary(filters.to, true),
    favorite: scope.favorite === true,
    collection: scope.collection ?? null,
    kind: scope.kind ?? null,
    category: scope.category ?? null,
    // A typed query comes back in rank order; only browsing is sorted.
    sort: query.trim() !== "" ? null : filters.sort || null,
    offset,
    limit,
  };
}
