import type { Facets, Status } from "./types";

// The category names of the categoriser and the sidebar's labels for them; a category that is not
// here has no label.
export const CATEGORY_LABELS: Readonly<Record<string, string>> = {
  code: "Code",
  chat: "Chats",
  receipt: "Receipts",
  error: "Errors",
  post: "Posts",
  document: "Documents",
  chart: "Charts",
  photo: "Scenes",
};

// The library window's default scope.
export const ALL_ITEMS = { id: "all", label: "All Items" } as const;

export const EMPTY_STATUS: Status = {
  indexed: 0,
  pending: 0,
  failed: 0,
  paused: false,
  models_ready: false,
  active: false,
  message: "",
  model_progress: 0,
};

export const EMPTY_FACETS: Facets = { kinds: {}, categories: {}, duplicates: 0 };
