// The capture editor's tool state as a pure reducer: the tool, colour and size, the markup with its
// undo history, the selected shape and the shape or crop being dragged out. Every change is an
// action of one typed union, so each transition can be tested on its own.

import {
  COLOURS,
  commit,
  EMPTY_HISTORY,
  hasColour,
  keepsCrop,
  keepsShape,
  moveShape,
  nextNumber,
  normalize,
  redo,
  undo,
  type Box,
  type History,
  type Point,
  type Shape,
  type SizeId,
  type Snapshot,
  type ToolId,
} from "./markup";

export interface ToolState {
  tool: ToolId;
  colour: string;
  size: SizeId;
  doc: Snapshot;
  history: History;
  // The index of the shape the Select tool picked, -1 for none.
  selected: number;
  // The shape being dragged out, drawn but not yet part of the markup.
  progress: Shape | null;
  // The crop being dragged out.
  cropProgress: Box | null;
}

export const EMPTY_DOC: Snapshot = { shapes: [], crop: null };

export const INITIAL_TOOL_STATE: ToolState = {
  tool: "rect",
  colour: COLOURS[0],
  size: "m",
  doc: EMPTY_DOC,
  history: EMPTY_HISTORY,
  selected: -1,
  progress: null,
  cropProgress: null,
};

export type ToolAction =
  // A new capture: no markup, no history, nothing selected or in progress; the tool, colour and
  // size stay.
  | { type: "reset" }
  | { type: "tool"; tool: ToolId }
  // The colour for the next shapes (the number keys).
  | { type: "colour"; colour: string }
  // A colour picked in the toolbar: also recolours the selected shape, as one undo step.
  | { type: "pick-colour"; colour: string }
  | { type: "size"; size: SizeId }
  | { type: "select"; index: number }
  | { type: "delete-selected" }
  | { type: "undo" }
  | { type: "redo" }
  // A shape placed with one click or typed (step numbers count the markers already there).
  | { type: "place-number"; at: Point }
  | { type: "place-text"; at: Point; text: string }
  // A drag of the drawing tools or the crop from `start` to `to`, and its release.
  | { type: "drag"; start: Point; to: Point }
  | { type: "release"; start: Point; to: Point }
  // The Select tool moving a shape: drawn live while dragging, one undo step when dropped.
  | { type: "move"; index: number; original: Shape; dx: number; dy: number }
  | { type: "drop"; index: number; original: Shape; dx: number; dy: number }
  // Escape during a drag: the shape or crop in progress is dropped.
  | { type: "cancel-drag" }
  // Escape during a Select move: the shape goes back where it was, with no undo step.
  | { type: "cancel-move"; index: number; original: Shape };

// Commits a new markup; `before` is the state to return to when it differs from the one shown (a
// move that was drawn live).
function applyDoc(state: ToolState, next: Snapshot, before: Snapshot = state.doc): ToolState {
  const step = commit(state.history, before, next);
  return { ...state, history: step.history, doc: step.current };
}

// The shape being dragged out from a start to a point with the current tool; none for the tools
// that do not drag shapes out.
export function shapeTo(state: ToolState, start: Point, to: Point): Shape | null {
  const { tool, colour, size } = state;
  const box = normalize(start, to);
  if (tool === "arrow") return { t: "arrow", x1: start.x, y1: start.y, x2: to.x, y2: to.y, color: colour, size };
  if (tool === "rect") return { t: "rect", ...box, color: colour, size };
  if (tool === "highlight") return { t: "highlight", ...box, color: colour };
  if (tool === "blur") return { t: "blur", ...box };
  return null;
}

function withShape(state: ToolState, index: number, shape: Shape): Shape[] {
  const shapes = state.doc.shapes.slice();
  shapes[index] = shape;
  return shapes;
}

export function toolReducer(state: ToolState, action: ToolAction): ToolState {
  switch (action.type) {
    case "reset":
      return { ...state, doc: EMPTY_DOC, history: EMPTY_HISTORY, progress: null, cropProgress: null, selected: -1 };
    case "tool":
      return { ...state, tool: action.tool };
    case "colour":
      return { ...state, colour: action.colour };
    case "pick-colour": {
      const picked = { ...state, colour: action.colour };
      const shape = state.doc.shapes[state.selected];
      if (state.selected < 0 || !shape || !hasColour(shape)) return picked;
      return applyDoc(picked, { ...state.doc, shapes: withShape(state, state.selected, { ...shape, color: action.colour }) });
    }
    case "size":
      return { ...state, size: action.size };
    case "select":
      return { ...state, selected: action.index };
    case "delete-selected": {
      const index = state.selected;
      if (index < 0 || index >= state.doc.shapes.length) return state;
      const next = applyDoc(state, { ...state.doc, shapes: state.doc.shapes.filter((_, i) => i !== index) });
      return { ...next, selected: -1 };
    }
    case "undo": {
      const step = undo(state.history, state.doc);
      return step ? { ...state, history: step.history, doc: step.current, selected: -1 } : state;
    }
    case "redo": {
      const step = redo(state.history, state.doc);
      return step ? { ...state, history: step.history, doc: step.current } : state;
    }
    case "place-number": {
      const { at } = action;
      const shape: Shape = { t: "number", x: at.x, y: at.y, n: nextNumber(state.doc.shapes), color: state.colour, size: state.size };
      return applyDoc(state, { ...state.doc, shapes: [...state.doc.shapes, shape] });
    }
    case "place-text": {
      const { at, text } = action;
      const shape: Shape = { t: "text", x: at.x, y: at.y, text, color: state.colour, size: state.size };
      return applyDoc(state, { ...state.doc, shapes: [...state.doc.shapes, shape] });
    }
    case "drag":
      if (state.tool === "crop") return { ...state, cropProgress: normalize(action.start, action.to) };
      return { ...state, progress: shapeTo(state, action.start, action.to) };
    case "release": {
      if (state.tool === "crop") {
        const crop = normalize(action.start, action.to);
        const next = keepsCrop(crop) ? applyDoc(state, { ...state.doc, crop }) : state;
        return { ...next, cropProgress: null };
      }
      const shape = shapeTo(state, action.start, action.to);
      const next = shape && keepsShape(shape) ? applyDoc(state, { ...state.doc, shapes: [...state.doc.shapes, shape] }) : state;
      return { ...next, progress: null };
    }
    case "move": {
      const { index, original, dx, dy } = action;
      return { ...state, doc: { ...state.doc, shapes: withShape(state, index, moveShape(original, dx, dy)) } };
    }
    case "drop": {
      // One undo entry for the whole move: the shapes with the moved one at its old place.
      const { index, original, dx, dy } = action;
      const before = { ...state.doc, shapes: withShape(state, index, original) };
      return applyDoc(state, { ...state.doc, shapes: withShape(state, index, moveShape(original, dx, dy)) }, before);
    }
    case "cancel-drag":
      return { ...state, progress: null, cropProgress: null };
    case "cancel-move":
      if (action.index < 0 || action.index >= state.doc.shapes.length) return state;
      return { ...state, doc: { ...state.doc, shapes: withShape(state, action.index, action.original) } };
  }
}
