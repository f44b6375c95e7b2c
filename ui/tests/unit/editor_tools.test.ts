// The capture editor's tool-state reducer: each action's transition from a small fixture state.
import { describe, expect, it } from "vitest";

import { EMPTY_HISTORY, type Shape, type Snapshot } from "../../src/views/editor/markup";
import { EMPTY_DOC, INITIAL_TOOL_STATE, toolReducer, type ToolAction, type ToolState } from "../../src/views/editor/toolState";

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

// What the transition must give: the fields named, and `undoTop` for the newest undo entry.
type Expected = Partial<ToolState> & { undoTop?: Snapshot; undoCount?: number };

describe("the editor's tool state", () => {
  it.each<[string, ToolState, ToolAction, Expected]>([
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
    [
      "a drag draws the tool's shape in progress, corners in any order",
      { ...INITIAL_TOOL_STATE, tool: "highlight" },
      { type: "drag", start: { x: 50, y: 60 }, to: { x: 10, y: 20 } },
      { progress: { t: "highlight", x: 10, y: 20, w: 40, h: 40, color: RED }, doc: EMPTY_DOC },
    ],
    [
      "an arrow keeps its direction",
      { ...INITIAL_TOOL_STATE, tool: "arrow", size: "s" },
      { type: "drag", start: { x: 50, y: 60 }, to: { x: 10, y: 20 } },
      { progress: { t: "arrow", x1: 50, y1: 60, x2: 10, y2: 20, color: RED, size: "s" } },
    ],
    [
      "a crop drag draws the crop in progress",
      { ...INITIAL_TOOL_STATE, tool: "crop" },
      { type: "drag", start: { x: 0, y: 0 }, to: { x: 30, y: 20 } },
      { cropProgress: { x: 0, y: 0, w: 30, h: 20 }, progress: null },
    ],
    [
      "a released drag adds its shape",
      { ...INITIAL_TOOL_STATE, tool: "blur", progress: blur },
      { type: "release", start: { x: 100, y: 100 }, to: { x: 130, y: 130 } },
      { doc: { shapes: [blur], crop: null }, progress: null, undoTop: EMPTY_DOC, undoCount: 1 },
    ],
    [
      "a slip of the pointer adds nothing",
      { ...INITIAL_TOOL_STATE, tool: "rect", progress: rect },
      { type: "release", start: { x: 10, y: 10 }, to: { x: 13, y: 40 } },
      { doc: EMPTY_DOC, progress: null, undoCount: 0 },
    ],
    [
      "a released crop is kept as one undo step",
      { ...drawn, tool: "crop", cropProgress: { x: 0, y: 0, w: 1, h: 1 } },
      { type: "release", start: { x: 90, y: 80 }, to: { x: 10, y: 20 } },
      { doc: { ...twoShapes, crop: { x: 10, y: 20, w: 80, h: 60 } }, cropProgress: null, undoTop: twoShapes, undoCount: 3 },
    ],
    [
      "a crop too small is dropped",
      { ...drawn, tool: "crop" },
      { type: "release", start: { x: 0, y: 0 }, to: { x: 8, y: 100 } },
      { doc: twoShapes, cropProgress: null, undoCount: 2 },
    ],
    [
      "a move is drawn live without an undo step",
      { ...drawn, tool: "select", selected: 0 },
      { type: "move", index: 0, original: rect, dx: 5, dy: -5 },
      { doc: { shapes: [{ ...rect, x: 15, y: 5 }, blur], crop: null }, history: drawn.history },
    ],
    [
      "a dropped move is one undo step back to the shape's old place",
      { ...drawn, tool: "select", selected: 0, doc: { shapes: [{ ...rect, x: 15, y: 5 }, blur], crop: null } },
      { type: "drop", index: 0, original: rect, dx: 7, dy: 1 },
      { doc: { shapes: [{ ...rect, x: 17, y: 11 }, blur], crop: null }, undoTop: twoShapes, undoCount: 3 },
    ],
    [
      "Escape drops the shape and the crop in progress",
      { ...drawn, progress: rect, cropProgress: { x: 1, y: 1, w: 20, h: 20 } },
      { type: "cancel-drag" },
      { progress: null, cropProgress: null, doc: twoShapes },
    ],
    [
      "Escape during a move puts the shape back without an undo step and keeps it selected",
      { ...drawn, tool: "select", selected: 0, doc: { shapes: [{ ...rect, x: 15, y: 5 }, blur], crop: null } },
      { type: "cancel-move", index: 0, original: rect },
      { doc: twoShapes, selected: 0, history: drawn.history },
    ],
    ["a shape is selected", drawn, { type: "select", index: 1 }, { selected: 1 }],
    [
      "a new capture empties the markup and history but keeps the tool, colour and size",
      { ...drawn, tool: "crop", colour: BLUE, size: "s", selected: 1, progress: rect, cropProgress: { x: 0, y: 0, w: 9, h: 9 } },
      { type: "reset" },
      { tool: "crop", colour: BLUE, size: "s", doc: EMPTY_DOC, history: EMPTY_HISTORY, selected: -1, progress: null, cropProgress: null },
    ],
  ])("%s", (_, before, action, expected) => {
    const frozen = structuredClone(before);
    const { undoTop, undoCount, ...fields } = expected;
    const after = toolReducer(before, action);
    expect(after).toMatchObject(fields);
    if (undoTop !== undefined) expect(after.history.undo.at(-1)).toEqual(undoTop);
    if (undoCount !== undefined) expect(after.history.undo).toHaveLength(undoCount);
    // The reducer never changes the state it was given.
    expect(before).toEqual(frozen);
  });
});
