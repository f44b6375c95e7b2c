// The capture editor's tool-state reducer: each action's transition from a small fixture state.
import { describe, expect, it } from "vitest";

import { EMPTY_HISTORY, type Shape, type Snapshot } from "../../src/views/editor/markup";
import {
  EMPTY_DOC,
  INITIAL_TOOL_STATE,
  shownMarkup,
  toolReducer,
  type ToolAction,
  type ToolState,
} from "../../src/views/editor/toolState";

const RED = "#ff3b30";
const BLUE = "#0a84ff";
const rect: Shape = { t: "rect", x: 10, y: 10, w: 50, h: 40, color: RED, size: "m" };
const blur: Shape = { t: "blur", x: 100, y: 100, w: 30, h: 30 };
const number1: Shape = { t: "number", x: 5, y: 5, n: 1, color: RED, size: "m" };
const twoShapes: Snapshot = { shapes: [rect, blur], crop: null };

// A capture with two shapes drawn: one undo step per shape.
const drawn: ToolState = {
  ...INITIAL_TOOL_STATE,
  doc: twoShapes,
  history: { undo: [EMPTY_DOC, { shapes: [rect], crop: null }], redo: [] },
};
// The same after one undo: the blur can be redone.
const undone: ToolState = {
  ...INITIAL_TOOL_STATE,
  doc: { shapes: [rect], crop: null },
  history: { undo: [EMPTY_DOC], redo: [twoShapes] },
};

// Gestures under way over `drawn`: the Select tool moving the rectangle by (+5, -5), and the
// Rectangle tool dragging out a new one from (200, 200) to (260, 240).
const moving: ToolState = {
  ...drawn,
  tool: "select",
  selected: 0,
  drag: { kind: "move", start: { x: 20, y: 20 }, last: { x: 25, y: 15 }, index: 0, original: rect },
};
const movedRect: Shape = { ...rect, x: 15, y: 5 };
const movedDoc: Snapshot = { shapes: [movedRect, blur], crop: null };
const drawing: ToolState = { ...drawn, drag: { kind: "draw", start: { x: 200, y: 200 }, last: { x: 260, y: 240 } } };
const newRect: Shape = { t: "rect", x: 200, y: 200, w: 60, h: 40, color: RED, size: "m" };
const withNewRect: Snapshot = { shapes: [rect, blur, newRect], crop: null };

// What the transition must give: the fields named, `shown` for what the screen shows, `undoTop`
// for the newest undo entry and `undoCount` for the length of the undo list.
type Expected = Partial<ToolState> & { shown?: ReturnType<typeof shownMarkup>; undoTop?: Snapshot; undoCount?: number };

describe("the editor's tool state", () => {
  it.each<[string, ToolState, ToolAction | ToolAction[], Expected]>([
    ["a tool is chosen", drawn, { type: "tool", tool: "arrow" }, { tool: "arrow", doc: twoShapes }],
    ["a number key sets the colour only", { ...drawn, selected: 0 }, { type: "colour", colour: BLUE }, { colour: BLUE, doc: twoShapes, undoCount: 2 }],
    [
      "a picked colour recolours the selected shape as one undo step",
      { ...drawn, selected: 0 },
      { type: "pick-colour", colour: BLUE },
      { colour: BLUE, doc: { shapes: [{ ...rect, color: BLUE }, blur], crop: null }, undoTop: twoShapes, undoCount: 3 },
    ],
    ["a picked colour leaves a blur as it is", { ...drawn, selected: 1 }, { type: "pick-colour", colour: BLUE }, { colour: BLUE, doc: twoShapes, undoCount: 2 }],
    ["a picked colour with nothing selected changes no shape", drawn, { type: "pick-colour", colour: BLUE }, { colour: BLUE, doc: twoShapes, undoCount: 2 }],
    ["a size is chosen", drawn, { type: "size", size: "l" }, { size: "l" }],
    [
      "the selected shape is deleted as one undo step",
      { ...drawn, selected: 0 },
      { type: "delete-selected" },
      { doc: { shapes: [blur], crop: null }, selected: -1, undoTop: twoShapes, undoCount: 3 },
    ],
    ["deleting with nothing selected changes nothing", drawn, { type: "delete-selected" }, { doc: twoShapes, selected: -1, undoCount: 2 }],
    ["deleting a selection past the shapes changes nothing", { ...drawn, selected: 5 }, { type: "delete-selected" }, { doc: twoShapes, selected: 5 }],
    [
      "undo steps back, keeps the redo and drops the selection",
      { ...drawn, selected: 1 },
      { type: "undo" },
      { doc: { shapes: [rect], crop: null }, history: { undo: [EMPTY_DOC], redo: [twoShapes] }, selected: -1 },
    ],
    ["undo with no history changes nothing", { ...INITIAL_TOOL_STATE, selected: 0 }, { type: "undo" }, { doc: EMPTY_DOC, selected: 0 }],
    ["redo steps forward", undone, { type: "redo" }, { doc: twoShapes, history: drawn.history }],
    ["redo with nothing undone changes nothing", drawn, { type: "redo" }, { doc: twoShapes, history: drawn.history }],
    ["choosing a size keeps the history with its redo", undone, { type: "size", size: "s" }, { size: "s", history: undone.history }],
    [
      "step numbers count the markers present",
      { ...INITIAL_TOOL_STATE, doc: { shapes: [number1, rect], crop: null } },
      { type: "place-number", at: { x: 40, y: 50 } },
      { doc: { shapes: [number1, rect, { t: "number", x: 40, y: 50, n: 2, color: RED, size: "m" }], crop: null }, undoCount: 1 },
    ],
    [
      "placed text takes the current colour and size, and empties the redo",
      { ...undone, colour: BLUE, size: "l" },
      { type: "place-text", at: { x: 3, y: 4 }, text: "Hi" },
      {
        doc: { shapes: [rect, { t: "text", x: 3, y: 4, text: "Hi", color: BLUE, size: "l" }], crop: null },
        history: { undo: [EMPTY_DOC, { shapes: [rect], crop: null }], redo: [] },
      },
    ],

    // ---- gestures ----
    [
      "a drag shows the tool's shape in progress, corners in any order, and commits nothing",
      { ...INITIAL_TOOL_STATE, tool: "highlight" },
      [{ type: "press", at: { x: 50, y: 60 } }, { type: "drag", to: { x: 10, y: 20 } }],
      { shown: { shapes: [{ t: "highlight", x: 10, y: 20, w: 40, h: 40, color: RED }], crop: null }, doc: EMPTY_DOC, undoCount: 0 },
    ],
    [
      "an arrow keeps its direction",
      { ...INITIAL_TOOL_STATE, tool: "arrow", size: "s" },
      [{ type: "press", at: { x: 50, y: 60 } }, { type: "drag", to: { x: 10, y: 20 } }],
      { shown: { shapes: [{ t: "arrow", x1: 50, y1: 60, x2: 10, y2: 20, color: RED, size: "s" }], crop: null } },
    ],
    [
      "a crop drag shows the crop in progress",
      { ...INITIAL_TOOL_STATE, tool: "crop" },
      [{ type: "press", at: { x: 0, y: 0 } }, { type: "drag", to: { x: 30, y: 20 } }],
      { shown: { shapes: [], crop: { x: 0, y: 0, w: 30, h: 20 } }, doc: EMPTY_DOC },
    ],
    [
      "a released drag adds its shape as one undo step",
      { ...INITIAL_TOOL_STATE, tool: "blur" },
      [{ type: "press", at: { x: 100, y: 100 } }, { type: "drag", to: { x: 120, y: 110 } }, { type: "release", at: { x: 130, y: 130 } }],
      { doc: { shapes: [blur], crop: null }, drag: null, undoTop: EMPTY_DOC, undoCount: 1 },
    ],
    [
      "a cancelled pointer ends the drag where it was last seen",
      { ...INITIAL_TOOL_STATE, tool: "blur" },
      [{ type: "press", at: { x: 100, y: 100 } }, { type: "drag", to: { x: 130, y: 130 } }, { type: "release" }],
      { doc: { shapes: [blur], crop: null }, drag: null, undoCount: 1 },
    ],
    [
      "a slip of the pointer adds nothing",
      { ...INITIAL_TOOL_STATE, tool: "rect" },
      [{ type: "press", at: { x: 10, y: 10 } }, { type: "release", at: { x: 13, y: 40 } }],
      { doc: EMPTY_DOC, drag: null, undoCount: 0 },
    ],
    [
      "a released crop is kept as one undo step",
      { ...drawn, tool: "crop" },
      [{ type: "press", at: { x: 90, y: 80 } }, { type: "release", at: { x: 10, y: 20 } }],
      { doc: { ...twoShapes, crop: { x: 10, y: 20, w: 80, h: 60 } }, drag: null, undoTop: twoShapes, undoCount: 3 },
    ],
    [
      "a crop too small is dropped",
      { ...drawn, tool: "crop" },
      [{ type: "press", at: { x: 0, y: 0 } }, { type: "release", at: { x: 8, y: 100 } }],
      { doc: twoShapes, drag: null, undoCount: 2 },
    ],
    [
      "a press with Select picks the shape, and a move is shown live without changing the markup",
      { ...drawn, tool: "select" },
      [{ type: "pick", at: { x: 20, y: 20 }, index: 0 }, { type: "drag", to: { x: 25, y: 15 } }],
      { selected: 0, shown: { shapes: movedDoc.shapes, crop: null }, doc: twoShapes, history: drawn.history },
    ],
    ["a press with Select on empty space clears the selection", { ...drawn, tool: "select", selected: 1 }, { type: "pick", at: { x: 900, y: 900 }, index: -1 }, { selected: -1, drag: null }],
    ["a dropped move is one undo step back to the shape's old place", moving, { type: "release", at: { x: 27, y: 21 } }, {
      doc: { shapes: [{ ...rect, x: 17, y: 11 }, blur], crop: null },
      drag: null,
      undoTop: twoShapes,
      undoCount: 3,
    }],
    ["a move that ends where it began adds no undo step", moving, { type: "release", at: { x: 20, y: 20 } }, { doc: twoShapes, drag: null, undoCount: 2 }],
    [
      "Escape drops the shape in progress",
      drawing,
      [{ type: "cancel-drag" }, { type: "release", at: { x: 300, y: 300 } }],
      { drag: null, doc: twoShapes, shown: { shapes: twoShapes.shapes, crop: null }, undoCount: 2 },
    ],
    [
      "Escape during a move leaves the shape at its place without an undo step and keeps it selected",
      moving,
      [{ type: "cancel-drag" }, { type: "drag", to: { x: 90, y: 90 } }, { type: "release", at: { x: 90, y: 90 } }],
      { doc: twoShapes, selected: 0, history: drawn.history, shown: { shapes: twoShapes.shapes, crop: null } },
    ],
    ["a shape is selected", drawn, { type: "select", index: 1 }, { selected: 1 }],
    [
      "a new capture empties the markup and history but keeps the tool, colour and size",
      { ...drawing, tool: "crop", colour: BLUE, size: "s", selected: 1 },
      { type: "reset" },
      { tool: "crop", colour: BLUE, size: "s", doc: EMPTY_DOC, history: EMPTY_HISTORY, selected: -1, drag: null },
    ],

    // ---- a key during a gesture: the gesture ends as its release would, then the key acts ----
    [
      "Delete during a move commits the move, then deletes the moved shape and no other",
      moving,
      [{ type: "delete-selected" }, { type: "drag", to: { x: 60, y: 60 } }, { type: "release", at: { x: 60, y: 60 } }],
      {
        doc: { shapes: [blur], crop: null },
        selected: -1,
        history: { undo: [...drawn.history.undo, twoShapes, movedDoc], redo: [] },
        shown: { shapes: [blur], crop: null },
      },
    ],
    [
      "undo during a move takes back the move, and Redo brings it back",
      moving,
      [{ type: "undo" }, { type: "drag", to: { x: 60, y: 60 } }, { type: "release", at: { x: 60, y: 60 } }],
      { doc: twoShapes, history: { undo: drawn.history.undo, redo: [movedDoc] }, drag: null },
    ],
    [
      "undo while drawing takes back the shape just drawn, which Redo restores",
      drawing,
      [{ type: "undo" }, { type: "release", at: { x: 300, y: 300 } }],
      { doc: twoShapes, history: { undo: drawn.history.undo, redo: [withNewRect] }, drag: null },
    ],
    [
      "a tool key while drawing commits the shape once",
      drawing,
      [{ type: "tool", tool: "select" }, { type: "drag", to: { x: 400, y: 400 } }, { type: "release", at: { x: 400, y: 400 } }],
      { tool: "select", doc: withNewRect, undoTop: twoShapes, undoCount: 3, shown: { shapes: withNewRect.shapes, crop: null } },
    ],
    [
      "C while drawing commits the shape and no crop",
      drawing,
      [{ type: "tool", tool: "crop" }, { type: "drag", to: { x: 400, y: 400 } }, { type: "release", at: { x: 400, y: 400 } }],
      { tool: "crop", doc: withNewRect, undoCount: 3, shown: { shapes: withNewRect.shapes, crop: null } },
    ],
    [
      "R during a move commits the move as one undo step and draws nothing",
      moving,
      [{ type: "tool", tool: "rect" }, { type: "drag", to: { x: 80, y: 90 } }, { type: "release", at: { x: 80, y: 90 } }],
      { tool: "rect", doc: movedDoc, undoTop: twoShapes, undoCount: 3, shown: { shapes: movedDoc.shapes, crop: null } },
    ],
    [
      "a copy or save during a drag commits it first, so the export has it",
      drawing,
      { type: "end-drag" },
      { doc: withNewRect, drag: null, undoCount: 3 },
    ],
    [
      "a colour key while drawing commits the shape in the colour it was drawn in",
      drawing,
      { type: "colour", colour: BLUE },
      { colour: BLUE, doc: withNewRect, undoCount: 3 },
    ],
  ])("%s", (_, before, actions, expected) => {
    const frozen = structuredClone(before);
    const { shown, undoTop, undoCount, ...fields } = expected;
    const after = [actions].flat().reduce(toolReducer, before);
    expect(after).toMatchObject(fields);
    if (shown !== undefined) expect(shownMarkup(after)).toEqual(shown);
    if (undoTop !== undefined) expect(after.history.undo.at(-1)).toEqual(undoTop);
    if (undoCount !== undefined) expect(after.history.undo).toHaveLength(undoCount);
    // The reducer never changes the state it was given.
    expect(before).toEqual(frozen);
  });
});
