// Moving a window by its drag regions (elements marked `data-drag-region`): a press there, off the
// controls inside it, that moves a few pixels asks the shell to move the window with the pointer.
// A press that does not move stays an ordinary click.

import { invoke } from "./transport";

// How far the pointer travels with the button held before the press counts as a drag.
export const DRAG_THRESHOLD_PX = 4;

// What a press may land on and still be the control's own, never a drag.
const CONTROLS =
  "input, textarea, select, button, a, label, [role='button'], [role='option'], [contenteditable], [draggable='true']";

// Whether a press on this element may start moving the window.
export function startsWindowDrag(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest("[data-drag-region]") !== null && target.closest(CONTROLS) === null;
}

// Listens on the page for presses on drag regions; returns the function that stops listening.
export function installWindowDrag(page: Window = window): () => void {
  let start: { x: number; y: number } | null = null;
  const onDown = (e: MouseEvent) => {
    start = e.button === 0 && startsWindowDrag(e.target) ? { x: e.screenX, y: e.screenY } : null;
    // The press belongs to the window, not to the page: it neither selects text nor takes the
    // focus from the field (a click still arrives as one).
    if (start) e.preventDefault();
  };
  const onMove = (e: MouseEvent) => {
    if (!start) return;
    if ((e.buttons & 1) === 0) {
      start = null;
      return;
    }
    if (Math.hypot(e.screenX - start.x, e.screenY - start.y) < DRAG_THRESHOLD_PX) return;
    start = null;
    invoke("begin_window_drag").catch(() => {});
  };
  const onUp = () => {
    start = null;
  };
  page.addEventListener("mousedown", onDown, true);
  page.addEventListener("mousemove", onMove, true);
  page.addEventListener("mouseup", onUp, true);
  return () => {
    page.removeEventListener("mousedown", onDown, true);
    page.removeEventListener("mousemove", onMove, true);
    page.removeEventListener("mouseup", onUp, true);
  };
}
