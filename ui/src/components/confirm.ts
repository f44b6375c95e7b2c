// Destructive actions ask first in the web view's own confirmation dialog.

export function confirmed(question: string): boolean {
  try {
    return window.confirm(question);
  } catch {
    return false;
  }
}
