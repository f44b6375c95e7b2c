// The capture editor window: loads the capture that waits in the editor, lets the user crop and
// mark it up, and sends the edited PNG to native code to be copied, saved, dragged or read as text.
// Markup is page state only; nothing reaches native code until an action exports the image.

import {
  ArrowUpRight,
  Check,
  CircleAlert,
  Crop,
  Grid2x2,
  GripVertical,
  Hash,
  Highlighter,
  MousePointer2,
  Redo2,
  ScanText,
  Square,
  Type,
  Undo2,
} from "lucide-react";
import type { LucideIcon } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type {
  CSSProperties,
  DragEvent as ReactDragEvent,
  KeyboardEvent as ReactKeyboardEvent,
  PointerEvent as ReactPointerEvent,
} from "react";

import { errorText } from "../../shell/format";
import { useShellEvent, useTheme } from "../../shell/hooks";
import { invoke, invokeWithHeaders } from "../../shell/transport";
import type { Settings } from "../../shell/types";
import {
  COLOURS,
  commit,
  EMPTY_HISTORY,
  folderShortForm,
  hasColour,
  hitTest,
  keepsCrop,
  keepsShape,
  moveShape,
  nextNumber,
  normalize,
  redo as redoStep,
  SIZES,
  textPx,
  toolForKey,
  toolForSetting,
  TOOLS,
  undo as undoStep,
  unitOf,
  type Box,
  type History,
  type Point,
  type Shape,
  type SizeId,
  type Snapshot,
  type ToolId,
} from "./markup";
import { exportPng, renderCropOverlay, renderScene, textFont } from "./render";
import "../../components/controls.css";
import "./editor.css";

interface PendingCapture {
  path: string;
  width: number;
  height: number;
}

type SaveAction = "copy" | "save" | "save-only";
type Busy = SaveAction | "text" | "";

interface Toast {
  id: number;
  text: string;
  error: boolean;
}

interface TextEntry {
  id: number;
  at: Point; // image pixels
  screen: Point; // within the stage
  value: string;
}

interface Gesture {
  start: Point;
  last: Point;
  moved: boolean;
  index: number; // Select: the picked shape
  original: Shape | null;
}

const TOOL_ICONS: Record<ToolId, LucideIcon> = {
  select: MousePointer2,
  rect: Square,
  arrow: ArrowUpRight,
  highlight: Highlighter,
  blur: Grid2x2,
  number: Hash,
  text: Type,
  crop: Crop,
};

const SUCCESS_TOAST_MS = 2200;
const EMPTY_DOC: Snapshot = { shapes: [], crop: null };

const isMod = (e: KeyboardEvent) => e.metaKey || e.ctrlKey;

export function CaptureEditorView() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [capture, setCapture] = useState<PendingCapture | null>(null);
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  const [location, setLocation] = useState("");
  const [tool, setTool] = useState<ToolId>("rect");
  const [colour, setColour] = useState(COLOURS[0]);
  const [size, setSize] = useState<SizeId>("m");
  const [doc, setDoc] = useState<Snapshot>(EMPTY_DOC);
  const [history, setHistory] = useState<History>(EMPTY_HISTORY);
  const [progress, setProgress] = useState<Shape | null>(null);
  const [cropProgress, setCropProgress] = useState<Box | null>(null);
  const [selected, setSelected] = useState(-1);
  const [entry, setEntry] = useState<TextEntry | null>(null);
  const [busy, setBusy] = useState<Busy>("");
  const [toast, setToast] = useState<Toast | null>(null);
  const [savedPath, setSavedPath] = useState<string | null>(null);

  useTheme(settings?.theme, settings?.accent, settings?.surface);

  const canvasRef = useRef<HTMLCanvasElement>(null);
  const stageRef = useRef<HTMLDivElement>(null);
  const gesture = useRef<Gesture | null>(null);
  const dragSave = useRef<Promise<string | null> | null>(null);
  const objectUrl = useRef<string | null>(null);
  const loadToken = useRef(0);
  const toastId = useRef(0);
  const entryId = useRef(0);

  // The newest state for the window's key listener and the asynchronous actions.
  const live = useRef({ doc, history, selected, entry, image, capture, settings, colour, size, progress, cropProgress });
  live.current = { doc, history, selected, entry, image, capture, settings, colour, size, progress, cropProgress };

  const unit = image ? unitOf(image.naturalWidth) : 2;

  const showToast = useCallback((text: string, error: boolean) => {
    const id = ++toastId.current;
    setToast({ id, text, error });
    if (!error)
      setTimeout(() => {
        setToast((t) => (t && t.id === id ? null : t));
      }, SUCCESS_TOAST_MS);
  }, []);

  // ---- loading ----

  const load = useCallback(async () => {
    const token = ++loadToken.current;
    try {
      const [loaded, pending, folder] = await Promise.all([
        invoke("settings"),
        invoke("pending_capture"),
        invoke("capture_location").catch(() => ""),
      ]);
      if (token !== loadToken.current) return;
      setSettings(loaded);
      setLocation(typeof folder === "string" ? folder : "");
      setTool(toolForSetting(loaded?.capture_tool));
      if (!pending) return;
      const bytes = await invoke("capture_image");
      if (token !== loadToken.current) return;
      const url = URL.createObjectURL(new Blob([bytes], { type: "image/png" }));
      if (objectUrl.current) URL.revokeObjectURL(objectUrl.current);
      objectUrl.current = url;
      const img = new Image();
      img.src = url;
      try {
        await img.decode();
      } catch {
        // An image that does not decode leaves the stage as it was.
        return;
      }
      if (token !== loadToken.current) return;
      setCapture(pending);
      setImage(img);
      setDoc(EMPTY_DOC);
      setHistory(EMPTY_HISTORY);
      setProgress(null);
      setCropProgress(null);
      setEntry(null);
      setToast(null);
      setSavedPath(null);
      setSelected(-1);
      gesture.current = null;
      dragSave.current = null;
    } catch (error) {
      if (token === loadToken.current) showToast(errorText(error), true);
    }
  }, [showToast]);

  useEffect(() => {
    void load();
  }, [load]);
  useShellEvent("editor-load", () => void load());

  // ---- history ----

  // Commits a new state; `before` is the state to return to when it differs from the one shown
  // (a move that was drawn live).
  const apply = useCallback((next: Snapshot, before?: Snapshot) => {
    const { history: h, doc: current } = live.current;
    const step = commit(h, before ?? current, next);
    setHistory(step.history);
    setDoc(step.current);
    dragSave.current = null;
  }, []);

  const undo = useCallback(() => {
    const step = undoStep(live.current.history, live.current.doc);
    if (!step) return;
    setHistory(step.history);
    setDoc(step.current);
    setSelected(-1);
    dragSave.current = null;
  }, []);

  const redo = useCallback(() => {
    const step = redoStep(live.current.history, live.current.doc);
    if (!step) return;
    setHistory(step.history);
    setDoc(step.current);
    dragSave.current = null;
  }, []);

  // ---- actions ----

  const exportImage = useCallback(async (): Promise<Blob> => {
    const { image: img, doc: current } = live.current;
    if (!img) throw new Error("Nothing to export");
    return exportPng(
      { image: img, naturalWidth: img.naturalWidth, unit: unitOf(img.naturalWidth), shapes: current.shapes },
      current.crop,
      img.naturalHeight,
    );
  }, []);

  const runSave = useCallback(
    async (action: SaveAction): Promise<string | null> => {
      setBusy(action);
      try {
        const png = await exportImage();
        const answer = await invokeWithHeaders("save_capture", png, { "x-action": action });
        const path = typeof answer === "string" ? answer : null;
        if (path) setSavedPath(path);
        const copies = live.current.settings?.copy_on_capture !== false;
        showToast(
          action === "copy" ? "Copied. Paste it anywhere." : action === "save" && copies ? "Saved and copied" : "Saved",
          false,
        );
        return path;
      } catch (error) {
        showToast(errorText(error), true);
        return null;
      } finally {
        setBusy("");
      }
    },
    [exportImage, showToast],
  );

  const runText = useCallback(
    async (markdown: boolean) => {
      setBusy("text");
      try {
        const png = await exportImage();
        await invokeWithHeaders("capture_text", png, { "x-format": markdown ? "markdown" : "plain" });
        showToast(markdown ? "Markdown copied" : "Text copied", false);
      } catch (error) {
        showToast(errorText(error), true);
      } finally {
        setBusy("");
      }
    },
    [exportImage, showToast],
  );

  const close = useCallback(() => {
    invoke("close_editor").catch(() => {});
  }, []);

  const saveAndClose = useCallback(async () => {
    if (await runSave("save")) close();
  }, [runSave, close]);

  // The drag handle saves on the press, so the file is ready when the drag starts; one save serves
  // every drag until the next edit.
  const startDragSave = useCallback(() => {
    if (!dragSave.current) dragSave.current = runSave("save-only");
    return dragSave.current;
  }, [runSave]);

  const onDragStart = useCallback(
    (event: ReactDragEvent) => {
      event.preventDefault();
      void startDragSave().then((path) => {
        if (!path) return;
        invoke("drag_capture", { path }).catch((error) => showToast(errorText(error), true));
      });
    },
    [startDragSave, showToast],
  );

  const reveal = useCallback(() => {
    if (!savedPath) return;
    invoke("reveal_capture", { path: savedPath }).catch((error) => showToast(errorText(error), true));
  }, [savedPath, showToast]);

  // ---- colours and selection ----

  const pickColour = useCallback(
    (value: string) => {
      setColour(value);
      const { selected: index, doc: current } = live.current;
      const shape = current.shapes[index];
      if (index >= 0 && shape && hasColour(shape)) {
        const shapes = current.shapes.slice();
        shapes[index] = { ...shape, color: value };
        apply({ ...current, shapes });
      }
    },
    [apply],
  );

  const deleteSelected = useCallback(() => {
    const { selected: index, doc: current } = live.current;
    if (index < 0 || index >= current.shapes.length) return false;
    apply({ ...current, shapes: current.shapes.filter((_, i) => i !== index) });
    setSelected(-1);
    return true;
  }, [apply]);

  // ---- text entry ----

  const commitText = useCallback(
    (id: number) => {
      const open = live.current.entry;
      if (!open || open.id !== id) return;
      setEntry(null);
      const text = open.value.trim();
      if (text === "") return;
      const { colour: color, size: s, doc: current } = live.current;
      apply({ ...current, shapes: [...current.shapes, { t: "text", x: open.at.x, y: open.at.y, text, color, size: s }] });
    },
    [apply],
  );

  // ---- keys ----

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (live.current.entry) return;
      const key = e.key;
      const lower = key.toLowerCase();
      if (isMod(e)) {
        let handled = true;
        if (lower === "z") {
          if (e.shiftKey) redo();
          else undo();
        } else if (lower === "c") void runSave("copy");
        else if (lower === "s") void runSave("save");
        else if (lower === "t") void runText(e.shiftKey);
        else if (key === "Enter") void saveAndClose();
        else handled = false;
        if (handled) e.preventDefault();
        return;
      }
      if (key === "Backspace" || key === "Delete") {
        if (deleteSelected()) e.preventDefault();
        return;
      }
      if (key === "Escape") {
        if (live.current.progress || live.current.cropProgress) {
          setProgress(null);
          setCropProgress(null);
          gesture.current = null;
        } else if (live.current.selected >= 0) setSelected(-1);
        else close();
        return;
      }
      if (e.altKey) return;
      const picked = toolForKey(key);
      if (picked) {
        setTool(picked);
        return;
      }
      if (/^[1-8]$/.test(key)) setColour(COLOURS[Number(key) - 1]);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [undo, redo, runSave, runText, saveAndClose, deleteSelected, close]);

  // ---- pointer ----

  const toImage = (e: ReactPointerEvent): Point => {
    const canvas = canvasRef.current!;
    const rect = canvas.getBoundingClientRect();
    return {
      x: ((e.clientX - rect.left) * canvas.width) / rect.width,
      y: ((e.clientY - rect.top) * canvas.height) / rect.height,
    };
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    if (e.button !== 0 || !image) return;
    e.preventDefault();
    const p = toImage(e);
    if (live.current.entry) commitText(live.current.entry.id);
    const { doc: current } = live.current;
    if (tool === "text") {
      const stage = stageRef.current!.getBoundingClientRect();
      setEntry({ id: ++entryId.current, at: p, screen: { x: e.clientX - stage.left, y: e.clientY - stage.top }, value: "" });
      return;
    }
    if (tool === "number") {
      const shape: Shape = { t: "number", x: p.x, y: p.y, n: nextNumber(current.shapes), color: colour, size };
      apply({ ...current, shapes: [...current.shapes, shape] });
      return;
    }
    e.currentTarget.setPointerCapture?.(e.pointerId);
    if (tool === "select") {
      const index = hitTest(current.shapes, p, unit);
      setSelected(index);
      gesture.current = { start: p, last: p, moved: false, index, original: index >= 0 ? current.shapes[index] : null };
      return;
    }
    gesture.current = { start: p, last: p, moved: false, index: -1, original: null };
  };

  // The shape being dragged out from the gesture's start to a point.
  const shapeTo = (start: Point, p: Point): Shape | null => {
    const box = normalize(start, p);
    if (tool === "arrow") return { t: "arrow", x1: start.x, y1: start.y, x2: p.x, y2: p.y, color: colour, size };
    if (tool === "rect") return { t: "rect", ...box, color: colour, size };
    if (tool === "highlight") return { t: "highlight", ...box, color: colour };
    if (tool === "blur") return { t: "blur", ...box };
    return null;
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    const g = gesture.current;
    if (!g) return;
    const p = toImage(e);
    g.last = p;
    const dx = p.x - g.start.x;
    const dy = p.y - g.start.y;
    if (dx !== 0 || dy !== 0) g.moved = true;
    if (tool === "select") {
      if (g.index < 0 || !g.original) return;
      const original = g.original;
      setDoc((d) => {
        const shapes = d.shapes.slice();
        shapes[g.index] = moveShape(original, dx, dy);
        return { ...d, shapes };
      });
    } else if (tool === "crop") setCropProgress(normalize(g.start, p));
    else setProgress(shapeTo(g.start, p));
  };

  // A release ends the gesture at its own point, so the last move is never lost; a cancel ends it
  // where the pointer was last seen.
  const onPointerUp = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    if (gesture.current) finish(toImage(e));
  };
  const onPointerCancel = () => {
    if (gesture.current) finish(gesture.current.last);
  };

  const finish = (p: Point) => {
    const g = gesture.current;
    if (!g) return;
    gesture.current = null;
    const { doc: current } = live.current;
    if (tool === "select") {
      if (g.index < 0 || !g.original || (!g.moved && p.x === g.start.x && p.y === g.start.y)) return;
      // One undo entry for the whole move: the shapes with the moved one at its old place.
      const before = current.shapes.slice();
      before[g.index] = g.original;
      const after = current.shapes.slice();
      after[g.index] = moveShape(g.original, p.x - g.start.x, p.y - g.start.y);
      apply({ ...current, shapes: after }, { ...current, shapes: before });
      return;
    }
    if (tool === "crop") {
      const crop = normalize(g.start, p);
      if (keepsCrop(crop)) apply({ ...current, crop });
      setCropProgress(null);
      return;
    }
    const shape = shapeTo(g.start, p);
    if (shape && keepsShape(shape)) apply({ ...current, shapes: [...current.shapes, shape] });
    setProgress(null);
  };

  // ---- drawing ----

  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || !image) return;
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    const w = image.naturalWidth;
    const h = image.naturalHeight;
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    ctx.clearRect(0, 0, w, h);
    const shapes = progress ? [...doc.shapes, progress] : doc.shapes;
    renderScene(ctx, { image, naturalWidth: w, unit, shapes, selected: tool === "select" ? selected : -1 });
    const overlay = cropProgress ?? (tool === "crop" ? doc.crop : null);
    if (overlay) renderCropOverlay(ctx, overlay, w, h);
  }, [image, doc, progress, cropProgress, selected, tool, unit]);

  // ---- view ----

  const short = folderShortForm(location);
  const disabled = busy !== "";
  const cursor = tool === "select" ? "default" : tool === "text" ? "text" : "crosshair";

  return (
    <div className="editor" data-view="editor">
      <header className="editor-toolbar" data-drag-region>
        <div className="editor-group" role="toolbar" aria-label="Markup tools">
          {TOOLS.map((t) => {
            const Icon = TOOL_ICONS[t.id];
            return (
              <button
                key={t.id}
                type="button"
                className="editor-tool"
                title={`${t.label} (${t.key})`}
                aria-label={t.label}
                aria-pressed={tool === t.id}
                onClick={() => setTool(t.id)}
              >
                <Icon size={16} aria-hidden="true" />
              </button>
            );
          })}
        </div>
        <span className="editor-divider" aria-hidden="true" />
        <div className="editor-group">
          {COLOURS.map((c, i) => (
            <button
              key={c}
              type="button"
              className="editor-colour"
              title={`Colour ${i + 1}`}
              aria-label={`Colour ${i + 1}`}
              aria-pressed={colour === c}
              style={{ "--dot": c } as CSSProperties}
              onClick={() => pickColour(c)}
            />
          ))}
          <div className="segmented small editor-sizes" role="group" aria-label="Stroke size">
            {SIZES.map((s) => (
              <button key={s} type="button" aria-pressed={size === s} onClick={() => setSize(s)}>
                {s.toUpperCase()}
              </button>
            ))}
          </div>
        </div>
        <span className="editor-divider" aria-hidden="true" />
        <div className="editor-group">
          <button
            type="button"
            className="editor-tool"
            title="Undo (⌘Z)"
            aria-label="Undo"
            disabled={history.undo.length === 0}
            onClick={undo}
          >
            <Undo2 size={16} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="editor-tool"
            title="Redo (⌘⇧Z)"
            aria-label="Redo"
            disabled={history.redo.length === 0}
            onClick={redo}
          >
            <Redo2 size={16} aria-hidden="true" />
          </button>
        </div>
      </header>

      <div className="editor-stage" ref={stageRef}>
        {image && capture ? (
          <canvas
            ref={canvasRef}
            className="editor-canvas"
            style={{ cursor }}
            data-shapes={doc.shapes.length}
            data-crop={doc.crop ? `${doc.crop.x},${doc.crop.y},${doc.crop.w},${doc.crop.h}` : ""}
            aria-label="Capture"
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={onPointerUp}
            onPointerCancel={onPointerCancel}
          />
        ) : (
          <div className="spinner" role="progressbar" aria-label="Loading capture" />
        )}
        {entry && (
          <TextField
            key={entry.id}
            entry={entry}
            colour={colour}
            px={textPx(unit, size) * screenScale(canvasRef.current)}
            onChange={(value) => setEntry((open) => (open && open.id === entry.id ? { ...open, value } : open))}
            onCommit={() => commitText(entry.id)}
            onCancel={() => setEntry((open) => (open && open.id === entry.id ? null : open))}
          />
        )}
      </div>

      {toast && (
        <div className={`editor-toast pop${toast.error ? " error" : ""}`} role={toast.error ? "alert" : "status"}>
          {toast.error ? <CircleAlert size={15} aria-hidden="true" /> : <Check size={15} aria-hidden="true" />}
          <span>{toast.text}</span>
        </div>
      )}

      <footer className="editor-footer">
        <div className="editor-location" title={location || undefined} data-testid="editor-location">
          {savedPath ? (
            <>
              <Check size={14} aria-hidden="true" className="editor-saved-mark" />
              <span>
                {" "}
                Saved to <strong>{short}</strong>
              </span>
              <button type="button" className="link-button" onClick={reveal}>
                Show in Files
              </button>
            </>
          ) : location ? (
            <span>
              Saves to <strong>{short}</strong> · change in Settings → Capture
            </span>
          ) : null}
        </div>
        <div className="editor-actions">
          <button
            type="button"
            className="tool-button"
            title="Copy text (⌘T)"
            disabled={disabled}
            onClick={() => void runText(false)}
          >
            {busy === "text" ? (
              <>
                <span className="spinner small" aria-hidden="true" /> Reading…
              </>
            ) : (
              <>
                <ScanText size={14} aria-hidden="true" /> Text
              </>
            )}
          </button>
          <button
            type="button"
            className="tool-button"
            title="Copy image (⌘C)"
            disabled={disabled}
            onClick={() => void runSave("copy")}
          >
            Copy
          </button>
          <button
            type="button"
            className="tool-button primary"
            title="Save (⌘S)"
            disabled={disabled}
            onClick={() => void runSave("save")}
          >
            Save
          </button>
          <div
            className="tool-button editor-drag"
            title="Drag into any app"
            role="button"
            tabIndex={-1}
            draggable={!!image}
            onMouseDown={(e) => {
              if (e.button === 0 && image) void startDragSave();
            }}
            onDragStart={onDragStart}
          >
            <GripVertical size={14} aria-hidden="true" /> Drag
          </div>
          <button type="button" className="tool-button" title="Done (Esc)" onClick={close}>
            Done
          </button>
        </div>
      </footer>
    </div>
  );
}

// How much smaller the canvas is shown than its natural size.
function screenScale(canvas: HTMLCanvasElement | null): number {
  if (!canvas || canvas.width === 0) return 1;
  return canvas.getBoundingClientRect().width / canvas.width;
}

interface TextFieldProps {
  entry: TextEntry;
  colour: string;
  px: number;
  onChange: (value: string) => void;
  onCommit: () => void;
  onCancel: () => void;
}

// The one-line field of the Text tool, laid over the canvas with its base line at the click point.
function TextField({ entry, colour, px, onChange, onCommit, onCancel }: TextFieldProps) {
  const size = Math.max(12, px);
  const onKeyDown = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    // The field's keys never reach the editor's shortcuts.
    e.stopPropagation();
    if (e.key === "Enter") {
      e.preventDefault();
      onCommit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      onCancel();
    }
  };
  return (
    <input
      type="text"
      className="editor-text-entry"
      autoFocus
      placeholder="Type, then press Return"
      aria-label="Text"
      value={entry.value}
      style={{ left: entry.screen.x, top: entry.screen.y - size, color: colour, font: textFont(size) }}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={onKeyDown}
      onBlur={onCommit}
    />
  );
}
