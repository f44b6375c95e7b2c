// The arrow keys (and Tab) in a grid of results, shared by the library's grid and the quick panel's:
// a pure rule from a key and the focused index to the next focused index.

export type ArrowKey = "ArrowRight" | "ArrowLeft" | "ArrowDown" | "ArrowUp";
export type GridKey = ArrowKey | "Tab" | "ShiftTab";

export function isArrowKey(key: string): key is ArrowKey {
  return key === "ArrowRight" || key === "ArrowLeft" || key === "ArrowDown" || key === "ArrowUp";
}

// The focused index after a key in a grid of `count` items laid out in rows of `columns`. The arrows
// move by one item or one row and stop at the ends; Tab and Shift+Tab step by one and wrap around.
// With nothing focused yet (a negative index) any key goes to the first item; with no items there
// is nothing to focus, which is -1.
export function gridStep(key: GridKey, index: number, count: number, columns: number): number {
  if (count <= 0) return -1;
  if (index < 0) return 0;
  const last = count - 1;
  const clamp = (next: number) => Math.min(last, Math.max(0, next));
  switch (key) {
    case "ArrowRight":
      return clamp(index + 1);
    case "ArrowLeft":
      return clamp(index - 1);
    case "ArrowDown":
      return clamp(index + columns);
    case "ArrowUp":
      return clamp(index - columns);
    case "Tab":
      return (index + 1) % count;
    case "ShiftTab":
      return (index - 1 + count) % count;
  }
}
