// The capture editor window. Editing comes with a later version; until then it says so plainly and
// can be closed, which discards the waiting capture.

import { Crop, X } from "lucide-react";
import { useState } from "react";

import { errorText } from "../shell/format";
import { inShell, invokeCommand } from "../shell/transport";
import { useWindowTheme } from "./useWindowTheme";

export function CaptureEditorView() {
  useWindowTheme();
  const [error, setError] = useState("");
  const close = () => {
    invokeCommand("close_editor").catch((e) => setError(errorText(e)));
  };
  return (
    <div className="editor-placeholder" data-view="editor">
      <Crop size={32} aria-hidden="true" className="placeholder-icon" />
      <h1>Capture Editor</h1>
      <p className="placeholder-text">Editing captures is not available in this version yet.</p>
      {inShell && (
        <button type="button" className="tool-button" onClick={close}>
          <X size={14} aria-hidden="true" /> Close
        </button>
      )}
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
