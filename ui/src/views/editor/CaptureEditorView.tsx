// The capture editor window: loads the capture that waits in the editor, lets the user crop and
// mark it up, and sends the edited PNG to native code to be copied, saved, dragged or read as text.
// Markup is page state only; nothing reaches native code until an action exports the image.

import { Check, CircleAlert } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import type { DragEvent as ReactDragEvent, PointerEvent as ReactPointerEvent } from "react";

import { errorText } from "../../shell/format";
import { useShellEvent, useTheme } from "../../shell/hooks";
import { invoke, invokeWithHeaders } from "../../shell/transport";
import type { Settings } from "../../shell/types";
import { EditorFooter, type Busy, type SaveAction } from "./EditorFooter";
import { EditorToolbar } from "./EditorToolbar";
import { COLOURS, hitTest, textPx, toolForKey, toolForSetting, unitOf, type Point, type Shape } from "./markup";
import { exportPng, renderCropOverlay, renderScene } from "./render";
import { TextField, type TextEntry } from "./TextField";
import { INITIAL_TOOL_STATE, toolReducer } from "./toolState";
import "../../components/controls.css";
import "./editor.css";

interface PendingCapture {
  path: string;
  width: number;
  height: number;
}

interface Toast {
  id: number;
  text: string;
  error: boolean;
}

interface Gesture {
  start: Point;
  last: Point;
  moved: boolean;
  index: number; // Select: the picked shape
  original: Shape | null;
}

const SUCCESS_TOAST_MS = 2200;

const isMod = (e: KeyboardEvent) => e.metaKey || e.ctrlKey;

export function CaptureEditorView() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [capture, setCapture] = useState<PendingCapture | null>(null);
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  const [location, setLocation] = useState("");
  const [tools, dispatch] = useReducer(toolReducer, INITIAL_TOOL_STATE);
  const { tool, colour, size, doc, history, progress, cropProgress, selected } = tools;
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
  const live = useRef({ tools, entry, image, capture, settings });
  live.current = { tools, entry, image, capture, settings };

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
      dispatch({ type: "tool", tool: toolForSetting(loaded?.capture_tool) });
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
      dispatch({ type: "reset" });
      setEntry(null);
      setToast(null);
      setSavedPath(null);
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

  // The drag handle's save serves every drag until the next edit, and every edit (undo and redo
  // included) makes a new history.
  useLayoutEffect(() => {
    dragSave.current = null;
  }, [history]);

  const undo = useCallback(() => dispatch({ type: "undo" }), []);
  const redo = useCallback(() => dispatch({ type: "redo" }), []);

  // ---- actions ----

  const exportImage = useCallback(async (): Promise<Blob> => {
    const { image: img } = live.current;
    const current = live.current.tools.doc;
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

  const pickColour = useCallback((value: string) => dispatch({ type: "pick-colour", colour: value }), []);

  // Whether a shape was selected to delete, so the key that asked is taken.
  const deleteSelected = useCallback(() => {
    const { selected: index, doc: current } = live.current.tools;
    if (index < 0 || index >= current.shapes.length) return false;
    dispatch({ type: "delete-selected" });
    return true;
  }, []);

  // ---- text entry ----

  const commitText = useCallback((id: number) => {
    const open = live.current.entry;
    if (!open || open.id !== id) return;
    setEntry(null);
    const text = open.value.trim();
    if (text === "") return;
    dispatch({ type: "place-text", at: open.at, text });
  }, []);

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
        const now = live.current.tools;
        const g = gesture.current;
        const moving = g !== null && g.index >= 0 && g.original !== null;
        // A drag under way ends here, so its release commits nothing: a shape or crop being drawn
        // is dropped, a shape being moved goes back; the selection stays.
        if (moving || (g && now.tool !== "select") || now.progress || now.cropProgress) {
          if (moving) dispatch({ type: "cancel-move", index: g.index, original: g.original! });
          dispatch({ type: "cancel-drag" });
          gesture.current = null;
        } else if (now.selected >= 0) dispatch({ type: "select", index: -1 });
        else close();
        return;
      }
      if (e.altKey) return;
      const picked = toolForKey(key);
      if (picked) {
        dispatch({ type: "tool", tool: picked });
        return;
      }
      if (/^[1-8]$/.test(key)) dispatch({ type: "colour", colour: COLOURS[Number(key) - 1] });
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
    if (tool === "text") {
      const stage = stageRef.current!.getBoundingClientRect();
      const shown = e.currentTarget.getBoundingClientRect();
      const image = { left: shown.left - stage.left, right: shown.right - stage.left };
      setEntry({ id: ++entryId.current, at: p, screen: { x: e.clientX - stage.left, y: e.clientY - stage.top }, image, value: "" });
      return;
    }
    if (tool === "number") {
      dispatch({ type: "place-number", at: p });
      return;
    }
    e.currentTarget.setPointerCapture?.(e.pointerId);
    if (tool === "select") {
      const { shapes } = live.current.tools.doc;
      const index = hitTest(shapes, p, unit);
      dispatch({ type: "select", index });
      gesture.current = { start: p, last: p, moved: false, index, original: index >= 0 ? shapes[index] : null };
      return;
    }
    gesture.current = { start: p, last: p, moved: false, index: -1, original: null };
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
      dispatch({ type: "move", index: g.index, original: g.original, dx, dy });
    } else dispatch({ type: "drag", start: g.start, to: p });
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
    if (tool === "select") {
      if (g.index < 0 || !g.original || (!g.moved && p.x === g.start.x && p.y === g.start.y)) return;
      dispatch({ type: "drop", index: g.index, original: g.original, dx: p.x - g.start.x, dy: p.y - g.start.y });
      return;
    }
    dispatch({ type: "release", start: g.start, to: p });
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

  const cursor = tool === "select" ? "default" : tool === "text" ? "text" : "crosshair";

  return (
    <div className="editor" data-view="editor">
      <EditorToolbar
        tool={tool}
        colour={colour}
        size={size}
        canUndo={history.undo.length > 0}
        canRedo={history.redo.length > 0}
        onTool={(id) => dispatch({ type: "tool", tool: id })}
        onColour={pickColour}
        onSize={(s) => dispatch({ type: "size", size: s })}
        onUndo={undo}
        onRedo={redo}
      />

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

      <EditorFooter
        location={location}
        savedPath={savedPath}
        busy={busy}
        canDrag={!!image}
        onReveal={reveal}
        onText={() => void runText(false)}
        onCopy={() => void runSave("copy")}
        onSave={() => void runSave("save")}
        onDragPress={() => void startDragSave()}
        onDragStart={onDragStart}
        onDone={close}
      />
    </div>
  );
}

// How much smaller the canvas is shown than its natural size.
function screenScale(canvas: HTMLCanvasElement | null): number {
  if (!canvas || canvas.width === 0) return 1;
  return canvas.getBoundingClientRect().width / canvas.width;
}
