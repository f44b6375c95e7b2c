// The quick-search panel: searches as the user types, shows at most 24 results, previews one with
// zoom, copies its image, text or Markdown, opens or reveals it, drags it out, copies the newest
// screenshot and starts a capture. After every successful copy the panel dismisses itself.

import {
  ArrowLeft,
  Camera,
  Copy,
  ExternalLink,
  FolderOpen,
  ImageOff,
  Minus,
  Plus,
  ScanText,
  Search,
  X,
} from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

import { Keycap } from "../../components/Keycap";
import { counted, displayName, errorText, formatDate, formatShortcut, regionStyle } from "../../shell/format";
import { useShellEvent, useTheme } from "../../shell/hooks";
import { assetUrl, invoke } from "../../shell/transport";
import type { Rect, SearchMode, Settings } from "../../shell/types";
import { gridStep, type GridKey } from "../gridKeys";
import { useDebouncedSearch } from "../useDebouncedSearch";
import {
  aspectOf,
  COPY_NOTICES,
  DISMISS_AFTER_COPY_MS,
  FOCUS_FIELD_MS,
  fitted,
  focusAfterAnswer,
  NOTICE_MS,
  previewPath,
  QUICK_COLUMNS,
  QUICK_LIMIT,
  queryAfterReset,
  quickRequest,
  resultKey,
  searchDelay,
  wheelFactor,
  ZOOM_IN,
  ZOOM_MAX,
  ZOOM_MIN,
  ZOOM_OUT,
  zoomBy,
} from "./quick";
import "./quick.css";

// The fields of a search result that the panel reads.
export interface QuickItem {
  id: number;
  path: string;
  source: string;
  page: number;
  thumbnail: string;
  preview: string;
  width: number;
  height: number;
  mtime: number;
  regions: { rect: Rect }[];
  match_type: string;
}

interface Notice {
  text: string;
  error: boolean;
}

const NO_NOTICE: Notice = { text: "", error: false };
const MODES: readonly [SearchMode, string][] = [
  ["all", "All"],
  ["text", "Text"],
  ["visual", "Visual"],
];

const isMod = (e: KeyboardEvent) => e.metaKey || e.ctrlKey;

// The grid rule over the panel's results. The panel keeps a focus index even over no results (0),
// where the rule says there is nothing to focus.
function stepFocus(focus: number, key: GridKey, count: number): number {
  return Math.max(0, gridStep(key, focus, count, QUICK_COLUMNS));
}

// True while the user has text selected in the page, where Ctrl+C must copy that text as usual.
function hasSelectedText(): boolean {
  const active = document.activeElement;
  if (active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement) {
    if (active.selectionStart !== null && active.selectionStart !== active.selectionEnd) return true;
  }
  return (window.getSelection()?.toString() ?? "") !== "";
}

export function QuickSearchView() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [query, setQuery] = useState("");
  const [mode, setMode] = useState<SearchMode>("all");
  const [results, setResults] = useState<QuickItem[]>([]);
  const [focus, setFocus] = useState(0);
  const [notice, setNotice] = useState<Notice>(NO_NOTICE);
  const [preview, setPreview] = useState<QuickItem | null>(null);
  const [zoom, setZoom] = useState(1);

  const lastKey = useRef("");
  const lastIndexed = useRef(-1);
  const field = useRef<HTMLInputElement>(null);

  useTheme(settings?.theme, settings?.accent, settings?.surface);

  const loadSettings = useCallback(() => {
    invoke("settings").then(setSettings, () => {});
  }, []);
  useEffect(loadSettings, [loadSettings]);

  const focusField = useCallback(() => {
    setTimeout(() => field.current?.focus(), FOCUS_FIELD_MS);
  }, []);

  const showNotice = useCallback((text: string, error: boolean) => {
    setNotice({ text, error });
    if (!error) setTimeout(() => setNotice((n) => (n.text === text ? NO_NOTICE : n)), NOTICE_MS);
  }, []);

  // ---- search ----

  const search = useDebouncedSearch({
    enabled: true,
    request: quickRequest(query, mode),
    signature: resultKey(mode, query),
    delayMs: searchDelay(query),
    onAnswer: (answer, key) => {
      const items = answer.slice(0, QUICK_LIMIT);
      setResults(items);
      // The updater runs later, when React renders, so it must not read the refs it is about to see
      // changed: the key it compares with and the list its focus points into are taken now.
      const previousKey = lastKey.current;
      const previousItems = live.current.results;
      lastKey.current = key;
      setFocus((f) => focusAfterAnswer(previousKey, key, f, previousItems[f]?.id ?? null, items));
    },
    onError: (error) => showNotice(errorText(error), true),
  });
  const { busy, reload } = search;

  // ---- events ----

  // The field's text when the window was last hidden: what the next showing's reset empties. The
  // page is made on the window's first showing, when nothing was there before.
  const beforeShowing = useRef("");
  useEffect(() => {
    const onVisibility = () => {
      if (document.visibilityState === "hidden") beforeShowing.current = live.current.query;
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => document.removeEventListener("visibilitychange", onVisibility);
  }, []);

  useShellEvent("focus-search", () => {
    const before = beforeShowing.current;
    beforeShowing.current = "";
    setQuery((q) => queryAfterReset(q, before));
    setNotice(NO_NOTICE);
    setMode("all");
    setFocus(0);
    setPreview(null);
    reload();
    loadSettings();
    focusField();
  });
  useShellEvent("quick-query", (text) => setQuery(typeof text === "string" ? text : String(text ?? "")));
  useShellEvent("settings-changed", loadSettings);
  useShellEvent("indexing-progress", (status) => {
    const indexed = status?.indexed;
    if (typeof indexed !== "number") return;
    if (lastIndexed.current !== -1 && indexed !== lastIndexed.current) reload();
    lastIndexed.current = indexed;
  });
  useShellEvent("library-changed", () => reload());

  // ---- actions ----

  const dismiss = useCallback(() => {
    invoke("dismiss_quick_search").catch(() => {});
  }, []);

  const act = useCallback(
    (action: string, item: QuickItem | null | undefined) => {
      if (!item) return;
      invoke("image_action", { id: item.id, action, text: null }).then(
        () => {
          const copied = COPY_NOTICES[action];
          if (!action.startsWith("copy")) return;
          if (copied) showNotice(copied, false);
          setTimeout(dismiss, DISMISS_AFTER_COPY_MS);
        },
        (error) => showNotice(errorText(error), true),
      );
    },
    [dismiss, showNotice],
  );

  const copyLast = useCallback(
    (action: "copy_image" | "copy_text") => {
      invoke("last_screenshot_action", { action }).then(
        () => {
          showNotice(action === "copy_image" ? "Last screenshot copied" : "Text copied", false);
          setTimeout(dismiss, DISMISS_AFTER_COPY_MS);
        },
        (error) => showNotice(errorText(error), true),
      );
    },
    [dismiss, showNotice],
  );

  const capture = useCallback(() => {
    dismiss();
    invoke("capture_region").catch(() => {});
  }, [dismiss]);

  const openPreview = useCallback((item: QuickItem | undefined) => {
    if (!item) return;
    setPreview(item);
    setZoom(1);
    invoke("preview", { id: item.id }).then(
      (full) => {
        // The full item keeps the result's own highlight boxes and match type.
        setPreview((p) =>
          p && p.id === item.id && full ? { ...full, regions: item.regions, match_type: item.match_type } : p,
        );
      },
      () => {},
    );
  }, []);

  const closePreview = useCallback(() => {
    setPreview(null);
    focusField();
  }, [focusField]);

  // ---- keys ----

  const live = useRef({ query, results, focus, preview });
  live.current = { query, results, focus, preview };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const { query: q, results: list, focus: f, preview: shown } = live.current;
      const key = e.key;
      const mod = isMod(e);
      let handled = true;
      if (shown) {
        if (mod && (key === "=" || key === "+")) setZoom((z) => zoomBy(z, ZOOM_IN));
        else if (mod && key === "-") setZoom((z) => zoomBy(z, ZOOM_OUT));
        else if (mod && key === "0") setZoom(1);
        else if (!mod && (key === "Escape" || key === "Backspace" || key === " ")) closePreview();
        else if (!mod && (key === "ArrowRight" || key === "ArrowLeft")) {
          const next = stepFocus(f, key, list.length);
          setFocus(next);
          openPreview(list[next]);
        } else if (key === "Enter" && mod) act("open", shown);
        else if (key === "Enter" || (mod && key.toLowerCase() === "c" && !hasSelectedText()))
          act(e.shiftKey ? "copy_markdown" : "copy_image", shown);
        else if (mod && key.toLowerCase() === "t") act("copy_text", shown);
        else if (mod && key.toLowerCase() === "r") act("reveal", shown);
        else handled = false;
        // Every other key does nothing while the preview is open: it neither types into the field
        // behind it nor moves the focus. Only a copy of selected text keeps its usual meaning.
        if (handled || !(mod && key.toLowerCase() === "c")) e.preventDefault();
        return;
      }
      const focused = list[f];
      if (key === "Escape" && !mod) {
        if (q !== "") setQuery("");
        else dismiss();
      } else if ((key === "ArrowRight" || key === "ArrowLeft") && !mod) {
        // While a query is typed these keys move the caret in the field.
        if (q === "") setFocus(stepFocus(f, key, list.length));
        return;
      } else if ((key === "ArrowDown" || key === "ArrowUp") && !mod) setFocus(stepFocus(f, key, list.length));
      else if (key === "Tab" && !mod) setFocus(stepFocus(f, (e.shiftKey ? "ShiftTab" : "Tab") as GridKey, list.length));
      else if (mod && key.toLowerCase() === "c") {
        if (hasSelectedText()) return;
        act(e.shiftKey ? "copy_markdown" : "copy_image", focused);
      } else if (mod && key.toLowerCase() === "t") act("copy_text", focused);
      else if (mod && key.toLowerCase() === "r") act("reveal", focused);
      else if (mod && key === "Enter") act("open", focused);
      else if (!mod && key === "Enter") openPreview(focused);
      else if (mod && (key === "1" || key === "2" || key === "3")) setMode(MODES[Number(key) - 1][0]);
      else handled = false;
      if (handled) e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [act, closePreview, dismiss, openPreview]);

  // Keep the focused tile in view as the keys move it.
  useEffect(() => {
    document.querySelector(`[data-index="${focus}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [focus]);

  // ---- view ----

  const blank = query === "";
  const captureKeys = settings ? formatShortcut(settings.capture_shortcut) : "";

  return (
    <div className="quick" data-view="quick">
      <div className="quick-bar" data-drag-region>
        <Search size={20} aria-hidden="true" className="quick-glass" />
        <input
          ref={field}
          className="quick-input"
          type="text"
          autoFocus
          spellCheck={false}
          placeholder="Search your screenshots…"
          aria-label="Quick search"
          value={query}
          readOnly={preview !== null}
          onChange={(e) => setQuery(e.target.value)}
        />
        {busy ? (
          <span className="spinner quick-spinner" role="progressbar" aria-label="Searching" />
        ) : query !== "" ? (
          <button
            type="button"
            className="icon-button"
            aria-label="Clear"
            title="Clear"
            onClick={() => {
              setQuery("");
              field.current?.focus();
            }}
          >
            <X size={15} aria-hidden="true" />
          </button>
        ) : null}
        <div className="segmented small" role="group" aria-label="Search mode">
          {MODES.map(([id, label]) => (
            <button key={id} type="button" aria-pressed={mode === id} onClick={() => setMode(id)}>
              {label}
            </button>
          ))}
        </div>
      </div>

      {blank && (
        <div className="quick-actions">
          <button type="button" className="quick-action" onClick={() => copyLast("copy_image")}>
            <Copy size={15} aria-hidden="true" /> Copy last screenshot
          </button>
          <button type="button" className="quick-action" onClick={() => copyLast("copy_text")}>
            <ScanText size={15} aria-hidden="true" /> Copy its text
          </button>
          <button type="button" className="quick-action" onClick={capture}>
            <Camera size={15} aria-hidden="true" /> Capture
            {captureKeys && <Keycap>{captureKeys}</Keycap>}
          </button>
        </div>
      )}

      <div className="quick-meta">
        <span className="quick-count" data-testid="quick-count">
          {blank ? "Recent screenshots" : counted(results.length, "result")}
        </span>
        <span
          className={`quick-notice${notice.error ? " error" : ""}`}
          role="status"
          aria-live="polite"
          data-testid="quick-notice"
        >
          {notice.text}
        </span>
      </div>

      <div className="quick-body">
        {results.length === 0 ? (
          !busy && (
            <div className="quick-empty">
              <ImageOff size={26} aria-hidden="true" />
              <span>{blank ? "No screenshots indexed yet." : "No matches. Try one distinctive word."}</span>
            </div>
          )
        ) : (
          <div className="quick-grid" role="listbox" aria-label="Results">
            {results.map((item, index) => (
              <Tile
                key={item.id}
                item={item}
                index={index}
                focused={index === focus}
                onHover={() => setFocus(index)}
                onOpen={() => {
                  setFocus(index);
                  openPreview(item);
                }}
              />
            ))}
          </div>
        )}
      </div>

      {preview && (
        <PreviewPane
          item={preview}
          zoom={zoom}
          setZoom={setZoom}
          onBack={closePreview}
          onAction={(action) => act(action, preview)}
        />
      )}

      <footer className="quick-footer">
        {preview ? (
          <>
            <Hint keys={formatShortcut("Return")} word="copy" />
            <Hint keys={formatShortcut("Control+T")} word="copy text" />
            <Hint keys="← →" word="next" />
            <Hint keys={formatShortcut("Control++")} word="zoom" />
            <span className="quick-footer-gap" />
            <Hint keys={formatShortcut("Escape")} word="back" />
          </>
        ) : (
          <>
            <Hint keys={formatShortcut("Return")} word="preview" />
            <Hint keys={formatShortcut("Control+C")} word="copy" />
            <Hint keys={formatShortcut("Control+T")} word="copy text" />
            <Hint keys={formatShortcut("Control+Return")} word="open" />
            <Hint keys={formatShortcut("Control+R")} word="Files" />
            <span className="quick-footer-gap" />
            <Hint keys={formatShortcut("Escape")} word="close" />
          </>
        )}
      </footer>
    </div>
  );
}

function Hint({ keys, word }: { keys: string; word: string }) {
  return (
    <span className="quick-hint">
      <Keycap>{keys}</Keycap> {word}
    </span>
  );
}

function Highlights({ item }: { item: QuickItem }) {
  if (item.match_type === "visual") return null;
  return (
    <>
      {(item.regions ?? []).map((region, i) => (
        <span key={i} className="quick-highlight" style={regionStyle(region.rect)} />
      ))}
    </>
  );
}

interface TileProps {
  item: QuickItem;
  index: number;
  focused: boolean;
  onHover: () => void;
  onOpen: () => void;
}

function Tile({ item, index, focused, onHover, onOpen }: TileProps) {
  const name = displayName(item);
  const aspect = aspectOf(item);
  // The image keeps its own proportions inside the 3:2 box.
  const frame = aspect >= 1.5 ? { width: "100%", height: `${(1.5 / aspect) * 100}%` } : { height: "100%", width: `${(aspect / 1.5) * 100}%` };
  return (
    <div
      className={`quick-tile${focused ? " focused" : ""}`}
      role="option"
      aria-selected={focused}
      title={name}
      data-index={index}
      draggable
      onMouseEnter={onHover}
      onClick={onOpen}
      onDragStart={(e) => {
        e.preventDefault();
        invoke("drag_image", { id: item.id }).catch(() => {});
      }}
    >
      <div className="quick-thumb">
        <div className="quick-thumb-frame" style={frame}>
          <img src={assetUrl(item.thumbnail)} alt="" loading="lazy" draggable={false} />
          <Highlights item={item} />
        </div>
      </div>
      <div className="quick-caption">
        <span className="quick-name">{name}</span>
        <span className="quick-date">{formatDate(item.mtime)}</span>
      </div>
    </div>
  );
}

interface PreviewProps {
  item: QuickItem;
  zoom: number;
  setZoom: (update: (z: number) => number) => void;
  onBack: () => void;
  onAction: (action: string) => void;
}

function PreviewPane({ item, zoom, setZoom, onBack, onAction }: PreviewProps) {
  const stage = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState({ w: 0, h: 0 });

  useLayoutEffect(() => {
    const el = stage.current;
    if (!el) return;
    // The pane keeps 12 px free on every side.
    const measure = () => setBox({ w: Math.max(0, el.clientWidth - 24), h: Math.max(0, el.clientHeight - 24) });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // Control with the wheel zooms; the listener is not passive so the page itself does not scroll.
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (!e.ctrlKey) return;
      e.preventDefault();
      setZoom((z) => zoomBy(z, wheelFactor(e.deltaY)));
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [setZoom]);

  const size = fitted(box, aspectOf(item), zoom);
  return (
    <section className="quick-preview" aria-label={`Preview ${displayName(item)}`}>
      <div className="quick-preview-bar" data-drag-region>
        <button type="button" className="tool-button" title="Back (Esc)" onClick={onBack}>
          <ArrowLeft size={14} aria-hidden="true" /> Back
        </button>
        <span className="quick-preview-name">{displayName(item)}</span>
        <div className="quick-zoom">
          <button
            type="button"
            className="icon-button"
            title={`Zoom out (${formatShortcut("Control+-")})`}
            aria-label="Zoom out"
            disabled={zoom <= ZOOM_MIN}
            onClick={() => setZoom((z) => zoomBy(z, ZOOM_OUT))}
          >
            <Minus size={14} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="quick-zoom-level"
            title={`Fit (${formatShortcut("Control+0")})`}
            data-testid="zoom-level"
            onClick={() => setZoom(() => 1)}
          >
            {Math.round(zoom * 100)}%
          </button>
          <button
            type="button"
            className="icon-button"
            title={`Zoom in (${formatShortcut("Control++")})`}
            aria-label="Zoom in"
            disabled={zoom >= ZOOM_MAX}
            onClick={() => setZoom((z) => zoomBy(z, ZOOM_IN))}
          >
            <Plus size={14} aria-hidden="true" />
          </button>
        </div>
        <button type="button" className="tool-button" title={`Copy text (${formatShortcut("Control+T")})`} onClick={() => onAction("copy_text")}>
          <ScanText size={14} aria-hidden="true" /> Text
        </button>
        <button
          type="button"
          className="icon-button"
          title={`Show in Files (${formatShortcut("Control+R")})`}
          aria-label="Show in Files"
          onClick={() => onAction("reveal")}
        >
          <FolderOpen size={15} aria-hidden="true" />
        </button>
        <button type="button" className="icon-button" title={`Open (${formatShortcut("Control+Return")})`} aria-label="Open" onClick={() => onAction("open")}>
          <ExternalLink size={15} aria-hidden="true" />
        </button>
        <button type="button" className="tool-button primary" title={`Copy image (${formatShortcut("Return")})`} onClick={() => onAction("copy_image")}>
          <Copy size={14} aria-hidden="true" /> Copy
        </button>
      </div>
      <div className="quick-preview-stage" ref={stage}>
        <div
          className="quick-preview-frame"
          style={{ width: size.w, height: size.h }}
          onDoubleClick={() => setZoom((z) => (z === 1 ? 2 : 1))}
        >
          <img src={assetUrl(previewPath(item))} alt="" draggable={false} />
          <Highlights item={item} />
        </div>
      </div>
    </section>
  );
}
