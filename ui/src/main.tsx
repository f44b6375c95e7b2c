// Bootstrap: picks the view by the label of the window that shows the page.

import { useEffect, type ReactNode } from "react";
import { createRoot } from "react-dom/client";

import { announceListening, inShell, shellLabel } from "./shell/transport";
import { installWindowDrag } from "./shell/windowDrag";
import { CaptureEditorView } from "./views/editor/CaptureEditorView";
import { LibraryWindow } from "./views/LibraryWindow";
import { QuickSearchView } from "./views/quick/QuickSearchView";

function windowLabel(): string {
  if (inShell) return shellLabel() ?? "main";
  return new URLSearchParams(window.location.search).get("window") ?? "main";
}

const label = windowLabel();
document.documentElement.setAttribute("data-window", label);

const view = label === "quick" ? <QuickSearchView /> : label === "editor" ? <CaptureEditorView /> : <LibraryWindow />;

// React runs a parent's first effects after its children's, so by the time this one runs every
// view mounted with the page has subscribed to its events: the shell may deliver the kept ones.
function Listening({ children }: { children: ReactNode }) {
  useEffect(announceListening, []);
  return children;
}

installWindowDrag();
const root = document.getElementById("root");
if (root) createRoot(root).render(<Listening>{view}</Listening>);
