// The capture editor window: loads the capture that waits in the editor, lets the user crop and
// mark it up, and sends the edited PNG to native code to be copied, saved, dragged or read as text.
// Markup is page state only; nothing reaches native code until an action exports the image.

import { Check, CircleAlert } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { DragEvent as ReactDragEvent, PointerEvent as ReactPointerEvent } from "react";

import { errorText } from "../../shell/format";
import { useShellEvent, useTheme } from "../../shell/hooks";
import { invoke, invokeWithHeaders } from "../../shell/transport";
import type { Settings } from "../../shell/types";
import { EditorFooter, type Busy, type SaveAction } from "./EditorFooter";
import { EditorToolbar } from "./EditorToolbar";
import { COLOURS, hitTest, textPx, toolForKey, toolForSetting, unitOf, type Point } from "./markup";
import { exportPng, renderCropOverlay, renderScene } from "./render";
import { TextField, type TextEntry } from "./TextField";
import { INITIAL_TOOL_STATE, shownMarkup, toolReducer, type ToolAction, type ToolState } from "./toolState";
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

const SUCCESS_TOAST_MS = 2200;

const isMod = (e: KeyboardEvent) => e.metaKey || e.ctrlKey;

export function CaptureEditorView() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [capture, setCapture] = useState<PendingCapture | null>(null);
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  const [location, setLocation] = useState("");
  const [tools, setTools] = useState<ToolState>(INITIAL_TOOL_STATE);
  const { tool, colour, size, doc, history, selected } = tools;
  const [entry, setEntry] = useState<TextEntry | null>(null);
  const [busy, setBusy] = useState<Busy>("");
  const [toast, setToast] = useState<Toast | null>(null);
  const [savedPath, setSavedPath] = useState<string | null>(null);

  useTheme(settings?.theme, settings?.accent, settings?.surface);

  const canvasRef = useRef<HTMLCanvasElement>(null);
  const stageRef = useRef<HTMLDivElement>(null);
  // The newest tool state at once, without waiting for a render: a key first ends the gesture under
  // way and then acts on (or exports) the markup that this made.
  const toolsNow = useRef(tools);
  const dispatch = useCallback((action: ToolAction) => {
    toolsNow.current = toolReducer(toolsNow.current, action);
    setTools(toolsNow.current);
  }, []);
  const dragSave = useRef<Promise<string | null> | null>(null);
  const objectUrl = useRef<string | null>(null);
  const loadToken = useRef(0);
  const toastId = useRef(0);
  const entryId = useRef(0);

  // The newest state for the window's key listener and the asynchronous actions.
  const live = useRef({ entry, image, capture, settings });
  live.current = { entry, image, capture, settings };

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
      dragSave.current = null;
    } catch (error) {
      if (token === loadToken.current) showToast(errorText(error), true);
    }
  }, [showToast, dispatch]);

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

  const undo = useCallback(() => dispatch({ type: "undo" }), [dispatch]);
  const redo = useCallback(() => dispatch({ type: "redo" }), [dispatch]);

  // ---- actions ----

  const exportImage = useCallback(async (): Promise<Blob> => {
    const { image: img } = live.current;
    const current = toolsNow.current.doc;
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

  const pickColour = useCallback((value: string) => dispatch({ type: "pick-colour", colour: value }), [dispatch]);

  // ---- text entry ----

  const commitText = useCallback((id: number) => {
    const open = live.current.entry;
    if (!open || open.id !== id) return;
    setEntry(null);
    const text = open.value.trim();
    if (text === "") return;
    dispatch({ type: "place-text", at: open.at, text });
  }, [dispatch]);

  // ---- keys ----

  useEffect(() => {
    // What a key does, or null for a key the editor leaves alone.
    const actionOf = (e: KeyboardEvent): (() => void) | null => {
      const key = e.key;
      const lower = key.toLowerCase();
      if (isMod(e)) {
        if (lower === "z") return e.shiftKey ? redo : undo;
        if (lower === "c") return () => void runSave("copy");
        if (lower === "s") return () => void runSave("save");
        if (lower === "t") return () => void runText(e.shiftKey);
        if (key === "Enter") return () => void saveAndClose();
        return null;
      }
      if (key === "Backspace" || key === "Delete") {
        // Taken only with a shape selected to delete; otherwise the key keeps its usual meaning.
        const { selected: index, doc: current } = toolsNow.current;
        return index >= 0 && index < current.shapes.length ? () => dispatch({ type: "delete-selected" }) : null;
      }
      if (e.altKey) return null;
      const picked = toolForKey(key);
      if (picked) return () => dispatch({ type: "tool", tool: picked });
      if (/^[1-8]$/.test(key)) return () => dispatch({ type: "colour", colour: COLOURS[Number(key) - 1] });
      return null;
    };

    const onKey = (e: KeyboardEvent) => {
      if (live.current.entry) return;
      if (e.key === "Escape") {
        const now = toolsNow.current;
        // A gesture under way is dropped: a shape or crop being drawn goes, a shape being moved
        // stays where it was; the selection stays.
        if (now.drag) dispatch({ type: "cancel-drag" });
        else if (now.selected >= 0) dispatch({ type: "select", index: -1 });
        else close();
        return;
      }
      const run = actionOf(e);
      if (!run) return;
      // Every other key first ends a gesture under way as its release would, so what the key does
      // (an undo, a delete, another tool, a copy) meets the markup that gesture made.
      dispatch({ type: "end-drag" });
      if (isMod(e) || e.key === "Backspace" || e.key === "Delete") e.preventDefault();
      run();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [undo, redo, runSave, runText, saveAndClose, close, dispatch]);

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
    if (tool === "select") dispatch({ type: "pick", at: p, index: hitTest(toolsNow.current.doc.shapes, p, unit) });
    else dispatch({ type: "press", at: p });
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    if (toolsNow.current.drag) dispatch({ type: "drag", to: toImage(e) });
  };

  // A release ends the gesture at its own point, so the last move is never lost; a cancel ends it
  // where the pointer was last seen.
  const onPointerUp = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    if (toolsNow.current.drag) dispatch({ type: "release", at: toImage(e) });
  };
  const onPointerCancel = () => dispatch({ type: "release" });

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
    const shown = shownMarkup(tools);
    renderScene(ctx, { image, naturalWidth: w, unit, shapes: shown.shapes, selected: tool === "select" ? selected : -1 });
    const overlay = shown.crop ?? (tool === "crop" ? doc.crop : null);
    if (overlay) renderCropOverlay(ctx, overlay, w, h);
  }, [image, tools, unit]);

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
