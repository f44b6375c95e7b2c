// The capture editor's toolbar: the markup tools, the colours and stroke sizes, and undo and redo.

import {
  ArrowUpRight,
  Crop,
  Grid2x2,
  Hash,
  Highlighter,
  MousePointer2,
  Redo2,
  Square,
  Type,
  Undo2,
} from "lucide-react";
import type { LucideIcon } from "lucide-react";
import type { CSSProperties } from "react";

import { formatShortcut } from "../../shell/keys";

import { COLOURS, SIZES, TOOLS, type SizeId, type ToolId } from "./markup";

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

export interface EditorToolbarProps {
  tool: ToolId;
  colour: string;
  size: SizeId;
  canUndo: boolean;
  canRedo: boolean;
  onTool: (tool: ToolId) => void;
  onColour: (colour: string) => void;
  onSize: (size: SizeId) => void;
  onUndo: () => void;
  onRedo: () => void;
}

export function EditorToolbar({ tool, colour, size, canUndo, canRedo, onTool, onColour, onSize, onUndo, onRedo }: EditorToolbarProps) {
  return (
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
              onClick={() => onTool(t.id)}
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
            onClick={() => onColour(c)}
          />
        ))}
        <div className="segmented small editor-sizes" role="group" aria-label="Stroke size">
          {SIZES.map((s) => (
            <button key={s} type="button" aria-pressed={size === s} onClick={() => onSize(s)}>
              {s.toUpperCase()}
            </button>
          ))}
        </div>
      </div>
      <span className="editor-divider" aria-hidden="true" />
      <div className="editor-group">
        <button type="button" className="editor-tool" title={`Undo (${formatShortcut("Control+Z")})`} aria-label="Undo" disabled={!canUndo} onClick={onUndo}>
          <Undo2 size={16} aria-hidden="true" />
        </button>
        <button type="button" className="editor-tool" title={`Redo (${formatShortcut("Control+Shift+Z")})`} aria-label="Redo" disabled={!canRedo} onClick={onRedo}>
          <Redo2 size={16} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}
