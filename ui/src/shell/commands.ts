// Every command the page may call, with the arguments native code reads and the answer it writes.
// The names are the native command table's; `COMMAND_NAMES` lists them at run time for the bridge
// test, which compares them with the native side, and the type check keeps that list and the map
// equal. A command renamed on one side therefore fails the type check or the bridge test.

import type { Assert, ExactKeys } from "./exact";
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
  UpdateCheck,
  UpdateState,
} from "./types";

// A command that reads no argument.
export type NoArgs = Record<string, never>;

// A command called with a raw body (PNG bytes) and request headers in place of JSON arguments.
export interface RawArgs<Headers extends Record<string, string>> {
  body: ArrayBuffer | Uint8Array | Blob;
  headers: Headers;
}

interface Command<Args, Result> {
  args: Args;
  result: Result;
}

// An item's id, as most item commands take it.
interface ItemId {
  id: number;
}

export interface Commands {
  status: Command<NoArgs, Status>;
  settings: Command<NoArgs, Settings>;
  folders: Command<NoArgs, Folder[]>;
  screenshots_folder: Command<NoArgs, string>;
  uncollect: Command<ItemId & { collection: number }, null>;
  set_favorite: Command<ItemId & { value: boolean }, null>;
  create_collection: Command<{ name: string }, null>;
  quit: Command<NoArgs, null>;
  dismiss_quick_search: Command<NoArgs, null>;
  resize_quick_search: Command<{ expanded: boolean }, null>;
  search: Command<{ request: SearchRequest }, SearchAnswer>;
  add_folder: Command<{ path: string }, null>;
  remove_folder: Command<{ path: string }, null>;
  reindex_text: Command<NoArgs, null>;
  clear_local_data: Command<NoArgs, null>;
  retry_failed: Command<NoArgs, null>;
  // Without a folder (absent or null) onboarding ends without adding one.
  complete_onboarding: Command<{ folder?: string | null }, null>;
  ocr_languages: Command<NoArgs, OcrLanguages>;
  download_models: Command<NoArgs, null>;
  preview: Command<ItemId, SearchItem>;
  set_tags: Command<ItemId & { tags: string[] }, null>;
  collect: Command<ItemId & { collection: number }, null>;
  collections: Command<NoArgs, Collection[]>;
  collections_of: Command<ItemId, number[]>;
  delete_collection: Command<ItemId, null>;
  rename_collection: Command<ItemId & { name: string }, null>;
  facets: Command<NoArgs, Facets>;
  cleanup: Command<{ days: number }, CleanupAnswer>;
  duplicates: Command<NoArgs, SearchItem[][]>;
  // `op` is one of "trash", "archive", "tag", "forget", "collect", "uncollect", "favorite"; any
  // other text fails every item. `value` is the tag, the collection id or the favourite flag.
  // Answers how many items changed.
  bulk: Command<{ ids: number[]; op: string; value?: unknown }, number>;
  check_updates: Command<NoArgs, UpdateCheck>;
  install_update: Command<{ version: string }, null>;
  install_ready: Command<NoArgs, null>;
  update_state: Command<NoArgs, UpdateState>;
  save_settings: Command<{ value: Settings }, null>;
  shortcut_status: Command<NoArgs, ShortcutStatus>;
  open_quick_search: Command<NoArgs, null>;
  open_url: Command<{ url: string }, null>;
  app_version: Command<NoArgs, string>;
  // `action` names an item action ("open", "reveal", "copy_image", "copy_text", ...); `text` is
  // what "copy_text" copies in place of the item's own text.
  image_action: Command<ItemId & { action: string; text?: string | null }, null>;
  drag_image: Command<ItemId, null>;
  last_screenshot_action: Command<{ action: "copy_text" | "copy_markdown" | "copy_image" }, null>;
  pending_capture: Command<NoArgs, PendingCapture | null>;
  // The waiting capture's PNG bytes.
  capture_image: Command<NoArgs, ArrayBuffer>;
  capture_location: Command<NoArgs, string>;
  capture_region: Command<NoArgs, null>;
  reveal_capture: Command<{ path: string }, null>;
  close_editor: Command<NoArgs, null>;
  // The recognised text of the PNG body.
  capture_text: Command<RawArgs<{ "x-format": "plain" | "markdown" }>, string>;
  // The saved file's path, or null when the capture was only copied.
  save_capture: Command<RawArgs<{ "x-action": "copy" | "save" | "save-only" }>, string | null>;
  drag_capture: Command<{ path: string }, null>;
}

// The commands the shell answers itself, apart from the library's command table.
export interface HostCommands {
  // The folder dialog: the chosen folder, or null (or an empty text) when the user cancelled.
  choose_folder: Command<{ title: string }, string | null>;
  // The page's views listen to events now: the shell delivers the ones it kept for this window.
  page_listening: Command<NoArgs, null>;
  // Moves this window with the pointer from the press on a drag region that is still held.
  begin_window_drag: Command<NoArgs, null>;
}

export type AllCommands = Commands & HostCommands;
export type CommandName = keyof AllCommands;

// The commands called with JSON arguments, and those called with a raw body.
export type JsonCommand = {
  [K in CommandName]: AllCommands[K]["args"] extends RawArgs<Record<string, string>> ? never : K;
}[CommandName];
export type RawCommand = Exclude<CommandName, JsonCommand>;

export type ArgsOf<K extends CommandName> = AllCommands[K]["args"];
export type ResultOf<K extends CommandName> = AllCommands[K]["result"];
export type HeadersOf<K extends RawCommand> = AllCommands[K]["args"]["headers"];

// The names of the native command table, in its order.
export const COMMAND_NAMES = [
  "status",
  "settings",
  "folders",
  "screenshots_folder",
  "uncollect",
  "set_favorite",
  "create_collection",
  "quit",
  "dismiss_quick_search",
  "resize_quick_search",
  "search",
  "add_folder",
  "remove_folder",
  "reindex_text",
  "clear_local_data",
  "retry_failed",
  "complete_onboarding",
  "ocr_languages",
  "download_models",
  "preview",
  "set_tags",
  "collect",
  "collections",
  "collections_of",
  "delete_collection",
  "rename_collection",
  "facets",
  "cleanup",
  "duplicates",
  "bulk",
  "check_updates",
  "install_update",
  "install_ready",
  "update_state",
  "save_settings",
  "shortcut_status",
  "open_quick_search",
  "open_url",
  "app_version",
  "image_action",
  "drag_image",
  "last_screenshot_action",
  "pending_capture",
  "capture_image",
  "capture_location",
  "capture_region",
  "reveal_capture",
  "close_editor",
  "capture_text",
  "save_capture",
  "drag_capture",
] as const;

export const HOST_COMMAND_NAMES = ["choose_folder", "page_listening", "begin_window_drag"] as const;

// Fails the type check when a list and its map differ by a name.
export type CommandNamesMatch = Assert<ExactKeys<Commands, typeof COMMAND_NAMES>>;
export type HostCommandNamesMatch = Assert<ExactKeys<HostCommands, typeof HOST_COMMAND_NAMES>>;
