// The Text tool's one-line field, laid over the canvas while the user types.

import type { KeyboardEvent as ReactKeyboardEvent } from "react";

import type { Point } from "./markup";
import { textFont } from "./render";

export interface TextEntry {
  id: number;
  at: Point; // image pixels
  screen: Point; // within the stage
  // The image's left and right edges within the stage: the field stays over the image.
  image?: { left: number; right: number };
  value: string;
}

export interface TextFieldProps {
  entry: TextEntry;
  colour: string;
  px: number;
  onChange: (value: string) => void;
  onCommit: () => void;
  onCancel: () => void;
}

// The one-line field of the Text tool, laid over the canvas with its base line at the click point.
export function TextField({ entry, colour, px, onChange, onCommit, onCancel }: TextFieldProps) {
  const size = Math.max(12, px);
  // Near the image's right edge the field moves left rather than run past the image, and keeps
  // room to type.
  const image = entry.image;
  const width = image ? Math.min(180, image.right - image.left) : undefined;
  const left = image && width !== undefined ? Math.max(image.left, Math.min(entry.screen.x, image.right - width)) : entry.screen.x;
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
      style={{
        left,
        top: entry.screen.y - size,
        color: colour,
        font: textFont(size),
        minWidth: width,
        maxWidth: image ? image.right - left : undefined,
      }}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={onKeyDown}
      onBlur={onCommit}
    />
  );
}
