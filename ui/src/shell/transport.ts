// The page's one way to native code. The host defines `window.__TAVRINE__` before any page script
// runs; what it holds decides the backend:
//   - nothing at all: the page was opened in an ordinary browser, outside the desktop app;
//   - an object without `invoke`: the real bridge, command calls as POST requests to the `ipc`
//     scheme (or to `ipcBase` when the host names another) and files through the `asset` scheme;
//   - an object with `invoke` and `assetUrl`: a stand-in that answers the calls itself (tests).
// Events arrive through `dispatch`, which this module installs on the object at load.
// Command and event names, their arguments and payloads are those of `commands.ts` and `events.ts`;
// the host object itself speaks plain names and JSON values.

import type { ArgsOf, HeadersOf, JsonCommand, NoArgs, RawArgs, RawCommand, ResultOf } from "./commands";
import type { EventName, Events } from "./events";

// A handler as the host calls it, with a payload of any shape.
export type RawEventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export type RawCall = RawArgs<Record<string, string>>;

export interface Internals {
  label?: string;
  platform?: string;
  ipcBase?: string;
  assetBase?: string;
  invoke?: (name: string, args: unknown) => Promise<unknown>;
  assetUrl?: (path: string) => string;
  listen?: (name: string, handler: RawEventHandler) => Unlisten | Promise<Unlisten>;
  dispatch?: (name: string, payload: unknown) => void;
}

declare global {
  interface Window {
    __TAVRINE__?: Internals;
  }
}

export const OUTSIDE_COMMAND_ERROR = "Open the installed Tavrine app. The browser view cannot access your library.";
export const OUTSIDE_RAW_ERROR = "Desktop app required";

function internals(): Internals | undefined {
  if (typeof window === "undefined") return undefined;
  const value = window.__TAVRINE__;
  return value && typeof value === "object" ? value : undefined;
}

// True when the page runs inside the desktop app (or a stand-in of it).
export const inShell: boolean = internals() !== undefined;

// The label of the window that shows this page, as the host reports it.
export function shellLabel(): string | undefined {
  const label = internals()?.label;
  return typeof label === "string" ? label : undefined;
}

function ipcUrl(base: Internals, name: string): string {
  const root = (base.ipcBase ?? "ipc://localhost").replace(/\/+$/, "");
  return `${root}/${encodeURIComponent(name)}`;
}

// Reads one answer of the `ipc` scheme: JSON, raw bytes, or the command's error text.
async function readAnswer(response: Response): Promise<unknown> {
  const type = (response.headers.get("Content-Type") ?? "").toLowerCase();
  if (response.ok) {
    if (type.startsWith("application/octet-stream")) return response.arrayBuffer();
    const text = await response.text();
    return text === "" ? null : JSON.parse(text);
  }
  const text = await response.text();
  // The command's own error text is the whole body; the page shows it as it stands.
  throw text !== "" ? text : `Command failed (${response.status})`;
}

// The arguments of a command: optional when the command needs none of them.
type ArgsParam<K extends JsonCommand> = NoArgs extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

// Calls a command with its argument object (an empty one when none is given) and yields its JSON
// result, or the raw bytes of a command that answers bytes; a failed command rejects with its error
// text.
export async function invoke<K extends JsonCommand>(name: K, ...given: ArgsParam<K>): Promise<ResultOf<K>> {
  const args: unknown = given[0] === undefined ? {} : given[0];
  const host = internals();
  if (!host) throw new Error(OUTSIDE_COMMAND_ERROR);
  if (typeof host.invoke === "function") return (await host.invoke(name, args)) as ResultOf<K>;
  const response = await fetch(ipcUrl(host, name), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  return (await readAnswer(response)) as ResultOf<K>;
}

// The bytes of a raw body as the web view can send them. WebKitGTK's scheme handler takes bytes
// and strings, but reading a `Blob` body there ends the whole application, so a `Blob` never
// leaves the page as one.
async function plainBytes(body: ArrayBuffer | Uint8Array | Blob): Promise<ArrayBuffer | Uint8Array> {
  if (!(body instanceof Blob)) return body;
  const read = await new Promise<ArrayBuffer>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error ?? new Error("Unable to read the image"));
    reader.readAsArrayBuffer(body);
  });
  return new Uint8Array(read);
}

// Calls a command with a raw body and extra request headers (the capture editor's PNG bodies).
export async function invokeWithHeaders<K extends RawCommand>(
  name: K,
  body: ArrayBuffer | Uint8Array | Blob,
  headers: HeadersOf<K>,
): Promise<ResultOf<K>> {
  const host = internals();
  if (!host) throw new Error(OUTSIDE_RAW_ERROR);
  if (typeof host.invoke === "function")
    return (await host.invoke(name, { body, headers } satisfies RawCall)) as ResultOf<K>;
  const response = await fetch(ipcUrl(host, name), {
    method: "POST",
    headers: { ...headers, "Content-Type": "application/octet-stream" },
    body: (await plainBytes(body)) as BodyInit,
  });
  return (await readAnswer(response)) as ResultOf<K>;
}

// The shell's folder dialog: one directory, with the dialog's title; yields the chosen path, or null
// when the user cancelled. It travels like a command, under a name that no command of the library
// uses (`choose_folder`, one of the host's commands), and the host answers it itself.
export async function chooseFolderDialog(title: string): Promise<string | null> {
  const path: unknown = await invoke("choose_folder", { title });
  return typeof path === "string" && path !== "" ? path : null;
}

// Every byte outside the unreserved set is percent-encoded, segment by segment; "/" stays.
function encodeSegment(segment: string): string {
  return encodeURIComponent(segment).replace(
    /[!'()*]/g,
    (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`,
  );
}

// How large an image is asked for: as it is, or at half its width and height (the shell makes that
// copy of thumbnails only, and sends any other file as it is).
export type AssetSize = "full" | "half";

// The asset-scheme URL of a file that native code granted; empty for no path or outside the app.
export function assetUrl(path: string, size: AssetSize = "full"): string {
  const host = internals();
  if (!host || !path) return "";
  if (typeof host.assetUrl === "function") return host.assetUrl(path);
  const root = (host.assetBase ?? "asset://localhost").replace(/\/+$/, "");
  const absolute = path.startsWith("/") ? path : `/${path}`;
  return root + absolute.split("/").map(encodeSegment).join("/") + (size === "half" ? "?size=half" : "");
}

// ---- events ----

const listeners = new Map<string, Set<RawEventHandler>>();

function deliver(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      // One view's failing handler must not keep the event from the others.
      console.error(error);
    }
  }
}

// Starts listening to a native event; resolves with the function that stops it. A stand-in's own
// `listen` is used when it has one; otherwise events come through `dispatch`. The payload is passed
// on as native code sent it, typed as the event's map says.
export async function subscribe<K extends EventName>(name: K, handler: (payload: Events[K]) => void): Promise<Unlisten> {
  const host = internals();
  if (!host) return () => {};
  const raw: RawEventHandler = (payload) => handler(payload as Events[K]);
  if (typeof host.listen === "function") return await host.listen(name, raw);
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  // `raw` is new for every call, so one handler subscribed twice is called twice.
  set.add(raw);
  return () => {
    set.delete(raw);
  };
}

// Tells the shell that the page's views listen to events now, so it delivers those it kept for
// this window while the page was loading. A stand-in delivers its events itself and is not told.
export function announceListening(): void {
  const host = internals();
  if (!host || typeof host.invoke === "function") return;
  invoke("page_listening").catch(() => {});
}

{
  const host = internals();
  if (host) host.dispatch = deliver;
}
