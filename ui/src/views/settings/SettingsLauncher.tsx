// Opens the settings sheet from the library window: a toolbar button and ⌘, (Ctrl+comma here),
// with the window's operations the sheet needs (add and remove a folder, download the models, a
// short toast). The library window owns these; this is the smallest form of them.

import { Settings as SettingsIcon } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";

import { errorText } from "../../shell/format";
import type { LibraryDataHook } from "../../shell/library";
import { invokeCommand } from "../../shell/transport";
import { chooseDirectory } from "./folderDialog";
import type { SettingsTab } from "./settings";
import { SettingsSheet, type ShortcutStates } from "./SettingsSheet";

const TOAST_MS = 2600;

export function SettingsLauncher({ data }: { data: LibraryDataHook }) {
  const [tab, setTab] = useState<SettingsTab | null>(null);
  const [toast, setToast] = useState("");
  const toastId = useRef(0);
  const { refresh, setError } = data;

  const showToast = useCallback((text: string) => {
    const id = ++toastId.current;
    setToast(text);
    setTimeout(() => {
      if (toastId.current === id) setToast("");
    }, TOAST_MS);
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key === ",") {
        e.preventDefault();
        setTab("general");
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const chooseFolder = useCallback(() => {
    chooseDirectory("Choose a folder of screenshots or images")
      .then(async (path) => {
        if (!path) return;
        await invokeCommand("add_folder", { path });
        await refresh();
        showToast("Folder added. Indexing in the background.");
      })
      .catch((e) => setError(errorText(e)));
  }, [refresh, setError, showToast]);

  const removeFolder = useCallback(
    async (path: string) => {
      await invokeCommand("remove_folder", { path });
      await refresh();
    },
    [refresh],
  );

  const startModelDownload = useCallback(() => {
    invokeCommand("download_models")
      .then(() => refresh())
      .catch((e) => setError(errorText(e)));
  }, [refresh, setError]);

  const close = useCallback(() => setTab(null), []);

  return (
    <>
      <button
        type="button"
        className="icon-button"
        aria-label="Settings"
        title="Settings (⌘,)"
        onClick={() => setTab("general")}
      >
        <SettingsIcon size={16} aria-hidden="true" />
      </button>
      {tab && data.settings && (
        <SettingsSheet
          settings={data.settings}
          tab={tab}
          status={data.status}
          folders={data.folders}
          shortcuts={data.shortcuts as ShortcutStates | null}
          update={data.update}
          version={data.version}
          saveSettings={data.saveSettings}
          onClose={close}
          onTab={setTab}
          chooseFolder={chooseFolder}
          removeFolder={removeFolder}
          startModelDownload={startModelDownload}
          showTour={close}
          showToast={showToast}
        />
      )}
      {toast && (
        <div className="settings-toast pop" role="status">
          {toast}
        </div>
      )}
    </>
  );
}
