// The keys of each record in `types.ts`, as lists the bridge test can read at run time and compare
// with the JSON that native code writes. The type check keeps every list equal to its record's
// keys, both ways, so a field added to a record without its list (or the reverse) fails it.

import type { Assert, Equal, ExactKeys } from "./exact";
import type {
  CleanupAnswer,
  Collection,
  Facets,
  Folder,
  OcrLanguages,
  PendingCapture,
  SearchAnswer,
  SearchItem,
  SearchRequest,
  Settings,
  ShortcutStatus,
  Status,
  TextRegion,
  UpdateInfo,
  UpdateProgress,
  UpdateState,
} from "./types";

export interface Records {
  CleanupAnswer: CleanupAnswer;
  Collection: Collection;
  Facets: Facets;
  Folder: Folder;
  OcrLanguages: OcrLanguages;
  PendingCapture: PendingCapture;
  SearchAnswer: SearchAnswer;
  SearchItem: SearchItem;
  SearchRequest: SearchRequest;
  Settings: Settings;
  ShortcutStatus: ShortcutStatus;
  Status: Status;
  TextRegion: TextRegion;
  UpdateInfo: UpdateInfo;
  UpdateProgress: UpdateProgress;
  UpdateState: UpdateState;
}

export const RECORD_KEYS = {
  CleanupAnswer: ["bytes", "ids", "items"],
  Collection: ["id", "name"],
  Facets: ["kinds", "categories", "duplicates"],
  Folder: ["path", "available"],
  OcrLanguages: ["active", "supported", "system"],
  PendingCapture: ["height", "path", "width"],
  SearchAnswer: ["items", "capped"],
  SearchItem: [
    "id",
    "path",
    "thumbnail",
    "width",
    "height",
    "mtime",
    "favorite",
    "tags",
    "match_type",
    "score",
    "regions",
    "kind",
    "category",
    "page",
    "size",
    "preview",
    "source",
    "text",
  ],
  SearchRequest: [
    "query",
    "mode",
    "folder",
    "after",
    "before",
    "favorite",
    "collection",
    "kind",
    "category",
    "sort",
    "offset",
    "limit",
  ],
  Settings: [
    "version",
    "automatic_updates",
    "theme",
    "accent",
    "surface",
    "paused",
    "battery_saver",
    "cache_mb",
    "shortcut",
    "capture_shortcut",
    "capture_folder",
    "copy_on_capture",
    "capture_tool",
    "launch_at_login",
    "onboarded",
    "ocr_languages",
    "usage_pings",
  ],
  ShortcutStatus: [
    "alternatives",
    "capture",
    "capture_default",
    "capture_place",
    "capture_registered",
    "default",
    "place",
    "registered",
    "shortcut",
    "tray_host",
  ],
  Status: ["indexed", "pending", "failed", "paused", "models_ready", "active", "message", "model_progress"],
  TextRegion: ["text", "confidence", "rect"],
  UpdateInfo: ["notes", "version"],
  UpdateProgress: ["downloaded", "total"],
  UpdateState: ["ready"],
} as const;

type ListsMatch = { [K in keyof Records]: ExactKeys<Records[K], (typeof RECORD_KEYS)[K]> };

// Fails the type check when a record has no list, a list has no record, or a list and its record
// differ by a key.
export type RecordListsMatch = Assert<Equal<keyof typeof RECORD_KEYS, keyof Records>>;
export type RecordKeysMatch = Assert<Equal<ListsMatch[keyof Records], true>>;
