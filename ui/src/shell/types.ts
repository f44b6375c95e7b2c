// The records the page exchanges with native code, in the JSON forms the commands answer.

export type ThemePreference = "light" | "dark" | "system";

export interface Settings {
  version: number;
  automatic_updates: boolean;
  theme: ThemePreference;
  accent: string;
  surface: string;
  paused: boolean;
  battery_saver: boolean;
  cache_mb: number;
  shortcut: string;
  capture_shortcut: string;
  capture_folder: string | null;
  copy_on_capture: boolean;
  capture_tool: string;
  launch_at_login: boolean;
  onboarded: boolean;
  ocr_languages: string[];
  usage_pings: boolean;
}

export interface Status {
  indexed: number;
  pending: number;
  failed: number;
  paused: boolean;
  models_ready: boolean;
  active: boolean;
  message: string;
  model_progress: number;
}

export interface Folder {
  path: string;
  available: boolean;
}

export interface Collection {
  id: number;
  name: string;
}

export interface Facets {
  kinds: Record<string, number>;
  categories: Record<string, number>;
  duplicates: number;
}

export interface ShortcutStatus {
  alternatives: string[];
  capture?: string;
  capture_default?: string;
  capture_registered?: boolean;
  default?: string;
  registered: boolean;
  shortcut: string;
  // Where the desktop keeps each shortcut, on a session where the desktop binds them.
  // Empty where the application holds the shortcut itself.
  place: string;
  capture_place: string;
  // False when no tray host shows the tray icon.
  tray_host: boolean;
}

export interface UpdateInfo {
  notes: string | null;
  version: string;
}

// The answer of `update_state`: the downloaded update waiting to be installed, if any.
export interface UpdateState {
  ready: UpdateInfo | null;
}

// The answer of `check_updates`: the version and notes come only with an update.
export type UpdateCheck = { available: false } | ({ available: true } & UpdateInfo);

// How far an update's download has come: bytes so far, and the announced size or null.
export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

// The recognition languages: those in use, those installed, and the computer's own.
export interface OcrLanguages {
  active: string[];
  supported: string[];
  system: string[];
}

// The capture waiting in the editor: its file and its size in pixels.
export interface PendingCapture {
  height: number;
  path: string;
  width: number;
}

// A text region's rectangle as the commands write it: [x, y, width, height] in 0..1 of the image,
// from its top-left corner.
export type Rect = [x: number, y: number, width: number, height: number];

export interface TextRegion {
  text: string;
  confidence: number;
  rect: Rect;
}

// The fields of a search result that the shared helpers read.
export interface ItemName {
  path: string;
  source: string;
  page: number;
}

// One library item as the commands describe it.
export interface SearchItem extends ItemName {
  id: number;
  thumbnail: string;
  width: number;
  height: number;
  mtime: number;
  favorite: boolean;
  tags: string[];
  match_type: string;
  score: number;
  regions: TextRegion[];
  kind: string;
  category: string;
  size: number;
  preview: string;
  text: string;
}

// The search command's answer: the requested page, and whether a text lookup stopped at its bound
// (more items match than one search ranks).
export interface SearchAnswer {
  items: SearchItem[];
  capped: boolean;
}

export interface CleanupAnswer {
  bytes: number;
  ids: number[];
  items: SearchItem[];
}

export type SearchMode = "all" | "text" | "visual";

export interface SearchRequest {
  query: string;
  mode: SearchMode;
  folder: string | null;
  after: number | null;
  before: number | null;
  favorite: boolean;
  collection: number | null;
  kind: string | null;
  category: string | null;
  sort: string | null;
  offset: number;
  limit: number;
}
