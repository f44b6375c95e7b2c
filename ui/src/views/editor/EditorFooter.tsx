// The capture editor's footer: where the capture saves (or was saved, with a way to show it in
// Files) and the actions: copy the text, copy, save, the drag handle and Done.

import { Check, GripVertical, ScanText } from "lucide-react";
import type { DragEvent as ReactDragEvent } from "react";

import { formatShortcut } from "../../shell/keys";

import { folderShortForm } from "./markup";

export type SaveAction = "copy" | "save" | "save-only";
export type Busy = SaveAction | "text" | "";

export interface EditorFooterProps {
  location: string;
  savedPath: string | null;
  busy: Busy;
  // A capture is shown, so the drag handle has something to save.
  canDrag: boolean;
  onReveal: () => void;
  onText: () => void;
  onCopy: () => void;
  onSave: () => void;
  // The handle pressed: the save starts, so the file is ready when the drag starts.
  onDragPress: () => void;
  onDragStart: (event: ReactDragEvent) => void;
  onDone: () => void;
}

export function EditorFooter(props: EditorFooterProps) {
  const { location, savedPath, busy, canDrag, onReveal, onText, onCopy, onSave, onDragPress, onDragStart, onDone } = props;
  const short = folderShortForm(location);
  const disabled = busy !== "";
  return (
    <footer className="editor-footer">
      <div className="editor-location" title={location || undefined} data-testid="editor-location">
        {savedPath ? (
          <>
            <Check size={14} aria-hidden="true" className="editor-saved-mark" />
            <span>
              {" "}
              Saved to <strong>{short}</strong>
            </span>
            <button type="button" className="link-button" onClick={onReveal}>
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
          title={`Copy text (${formatShortcut("Control+T")})`}
          disabled={disabled}
          onClick={onText}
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
          title={`Copy image (${formatShortcut("Control+C")})`}
          disabled={disabled}
          onClick={onCopy}
        >
          Copy
        </button>
        <button
          type="button"
          className="tool-button primary"
          title={`Save (${formatShortcut("Control+S")})`}
          disabled={disabled}
          onClick={onSave}
        >
          Save
        </button>
        <div
          className="tool-button editor-drag"
          title="Drag into any app"
          role="button"
          tabIndex={-1}
          draggable={canDrag}
          onMouseDown={(e) => {
            if (e.button === 0 && canDrag) onDragPress();
          }}
          onDragStart={onDragStart}
        >
          <GripVertical size={14} aria-hidden="true" /> Drag
        </div>
        <button type="button" className="tool-button" title="Done (Esc)" onClick={onDone}>
          Done
        </button>
      </div>
    </footer>
  );
}
