// Bootstrap: picks the view by the label of the window that shows the page.

import { createRoot } from "react-dom/client";

import { inShell, shellLabel } from "./shell/transport";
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

const root = document.getElementById("root");
if (root) createRoot(root).render(view);
