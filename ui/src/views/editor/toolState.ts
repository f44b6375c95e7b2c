// The capture editor's tool state as a pure reducer: the tool, colour and size, the markup with its
// undo history, the selected shape and the pointer gesture under way. Every change is an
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
  // The pointer gesture under way, or none. The markup itself never changes during one: what it
  // would make is only shown, and becomes markup when the gesture ends.
  drag: Drag | null;
}

export type Drag =
  // A drawing tool or the crop dragged out from `start`; `last` is where the pointer was last seen.
  | { kind: "draw"; start: Point; last: Point }
  // The Select tool moving the shape at `index`, which the press found as `original`.
  | { kind: "move"; start: Point; last: Point; index: number; original: Shape };

export const EMPTY_DOC: Snapshot = { shapes: [], crop: null };

export const INITIAL_TOOL_STATE: ToolState = {
  tool: "rect",
  colour: COLOURS[0],
  size: "m",
  doc: EMPTY_DOC,
  history: EMPTY_HISTORY,
  selected: -1,
  drag: null,
};

export type ToolAction =
  // A new capture: no markup, no history, nothing selected or under way; the tool, colour and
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
  // A press of a drawing tool or the crop: a shape or crop is dragged out from here.
  | { type: "press"; at: Point }
  // A press of the Select tool on the shape at `index` (-1: none): it is selected and follows the
  // pointer.
  | { type: "pick"; at: Point; index: number }
  // The pointer moved during a gesture.
  | { type: "drag"; to: Point }
  // The gesture ends and its result is committed: at the release point, or, without one (a
  // cancelled pointer), where the pointer was last seen.
  | { type: "release"; at?: Point }
  // Escape during a gesture: the shape or crop in progress is dropped, a moved shape stays where
  // it was; nothing is committed.
  | { type: "cancel-drag" }
  // A key that acts beyond the markup (a copy, a save): only the gesture under way ends first.
  | { type: "end-drag" };

// Commits a new markup as one undo step.
function applyDoc(state: ToolState, next: Snapshot): ToolState {
  const step = commit(state.history, state.doc, next);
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

function withShape(shapes: readonly Shape[], index: number, shape: Shape): Shape[] {
  const next = shapes.slice();
  next[index] = shape;
  return next;
}

// A move's shape where the pointer has taken it; none when the move no longer names its shape.
function moved(doc: Snapshot, drag: Extract<Drag, { kind: "move" }>): Shape[] | null {
  if (drag.index < 0 || drag.index >= doc.shapes.length) return null;
  return withShape(doc.shapes, drag.index, moveShape(drag.original, drag.last.x - drag.start.x, drag.last.y - drag.start.y));
}

// What the screen shows: the markup with a shape being moved at its new place and a shape being
// dragged out on top, and the crop being dragged out. An export shows only the committed markup.
export function shownMarkup(state: ToolState): { shapes: Shape[]; crop: Box | null } {
  const { drag, doc } = state;
  if (!drag) return { shapes: doc.shapes, crop: null };
  if (drag.kind === "move") return { shapes: moved(doc, drag) ?? doc.shapes, crop: null };
  if (state.tool === "crop") return { shapes: doc.shapes, crop: normalize(drag.start, drag.last) };
  const shape = shapeTo(state, drag.start, drag.last);
  return { shapes: shape ? [...doc.shapes, shape] : doc.shapes, crop: null };
}

// Ends the gesture under way by committing what it made, as its release would: a move that went
// somewhere, a shape or crop large enough to keep. Each is one undo step; anything else adds none.
function endDrag(state: ToolState): ToolState {
  const { drag } = state;
  if (!drag) return state;
  const ended = { ...state, drag: null };
  if (drag.kind === "move") {
    const shapes = moved(state.doc, drag);
    const still = drag.last.x === drag.start.x && drag.last.y === drag.start.y;
    return shapes && !still ? applyDoc(ended, { ...state.doc, shapes }) : ended;
  }
  if (state.tool === "crop") {
    const crop = normalize(drag.start, drag.last);
    return keepsCrop(crop) ? applyDoc(ended, { ...state.doc, crop }) : ended;
  }
  const shape = shapeTo(state, drag.start, drag.last);
  return shape && keepsShape(shape) ? applyDoc(ended, { ...state.doc, shapes: [...state.doc.shapes, shape] }) : ended;
}

export function toolReducer(state: ToolState, action: ToolAction): ToolState {
  switch (action.type) {
    case "reset":
      return { ...state, doc: EMPTY_DOC, history: EMPTY_HISTORY, drag: null, selected: -1 };
    case "drag":
      return state.drag ? { ...state, drag: { ...state.drag, last: action.to } } : state;
    case "release":
      if (!state.drag) return state;
      return endDrag(action.at ? { ...state, drag: { ...state.drag, last: action.at } } : state);
    case "cancel-drag":
      return { ...state, drag: null };
    default:
      // Whatever else happens, a key, a button or a new press, comes after the gesture under way
      // has ended as its release would have ended it, so it acts on the committed markup and the
      // gesture's own commit keeps its undo step. A release that follows finds nothing to end.
      return act(endDrag(state), action);
  }
}

function act(state: ToolState, action: ToolAction): ToolState {
  switch (action.type) {
    case "tool":
      return { ...state, tool: action.tool };
    case "colour":
      return { ...state, colour: action.colour };
    case "pick-colour": {
      const picked = { ...state, colour: action.colour };
      const shape = state.doc.shapes[state.selected];
      if (state.selected < 0 || !shape || !hasColour(shape)) return picked;
      return applyDoc(picked, { ...state.doc, shapes: withShape(state.doc.shapes, state.selected, { ...shape, color: action.colour }) });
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
    case "press":
      return { ...state, drag: { kind: "draw", start: action.at, last: action.at } };
    case "pick": {
      const { at, index } = action;
      const original = state.doc.shapes[index];
      const drag: Drag | null = original ? { kind: "move", start: at, last: at, index, original } : null;
      return { ...state, selected: original ? index : -1, drag };
    }
    case "end-drag":
    case "reset":
    case "drag":
    case "release":
    case "cancel-drag":
      return state;
  }
}
