// The library window's data: status, settings, folders, collections, facets, the shortcut status
// and a ready update, loaded together and kept current by native events.

import { useCallback, useEffect, useRef, useState } from "react";

import { EMPTY_FACETS, EMPTY_STATUS } from "./constants";
import { errorText } from "./format";
import { useShellEvent } from "./hooks";
import { inShell, invoke } from "./transport";
import type { Collection, Facets, Folder, Settings, ShortcutStatus, Status, UpdateInfo } from "./types";

// An indexing run: from the moment jobs are queued until none is left. Its total counts every job
// queued during it. The library's item count is no base for the progress: images read again (new
// text languages, a changed file) are already counted there and are queued as well.
export interface IndexingRun {
  total: number;
  pending: number;
}

export const NO_RUN: IndexingRun = { total: 0, pending: 0 };

export function advanceRun(run: IndexingRun, pending: number): IndexingRun {
  if (pending <= 0) return NO_RUN;
  if (pending === run.pending) return run;
  return { total: run.total + Math.max(0, pending - run.pending), pending };
}

export interface LibraryData {
  status: Status;
  // The indexing run the status belongs to: images done are total - pending.
  run: IndexingRun;
  // The last model download's failure, shown wherever the window is until a new download starts.
  modelError: string;
  settings: Settings | null;
  folders: Folder[];
  collections: Collection[];
  facets: Facets;
  shortcuts: ShortcutStatus | null;
  update: UpdateInfo | null;
  version: string;
  error: string;
}

export interface LibraryDataHook extends LibraryData {
  setError: (text: string) => void;
  refresh: () => Promise<void>;
  saveSettings: (value: Settings) => Promise<void>;
  // Starts the model download; its failure becomes `modelError`, and the promise never rejects.
  downloadModels: () => Promise<void>;
}

// Progress events come up to once a second; the facet counts follow them at most this often.
export const FACETS_INTERVAL_MS = 4000;

const INITIAL: LibraryData = {
  status: EMPTY_STATUS,
  run: NO_RUN,
  modelError: "",
  settings: null,
  folders: [],
  collections: [],
  facets: EMPTY_FACETS,
  shortcuts: null,
  update: null,
  version: "",
  error: "",
};

export function useLibraryData(): LibraryDataHook {
  const [data, setData] = useState<LibraryData>(INITIAL);
  const lastFacets = useRef<number | null>(null);

  const setError = useCallback((text: string) => setData((d) => ({ ...d, error: text })), []);

  // The seven loads run together and are applied together: one failure applies none of them.
  const refresh = useCallback(async () => {
    if (!inShell) return;
    try {
      const [status, settings, folders, collections, facets, shortcuts, updateState] = await Promise.all([
        invoke("status"),
        invoke("settings"),
        invoke("folders"),
        invoke("collections"),
        invoke("facets"),
        invoke("shortcut_status"),
        invoke("update_state"),
      ]);
      setData((d) => ({
        ...d,
        status,
        run: advanceRun(d.run, status.pending),
        settings,
        folders,
        collections,
        facets,
        shortcuts,
        update: updateState?.ready ?? null,
      }));
    } catch (error) {
      setData((d) => ({ ...d, error: errorText(error) }));
    }
  }, []);

  const saveSettings = useCallback(
    async (value: Settings) => {
      await invoke("save_settings", { value });
      setData((d) => ({ ...d, settings: value }));
      await refresh();
    },
    [refresh],
  );

  useEffect(() => {
    void refresh();
    if (!inShell) return;
    let live = true;
    invoke("app_version").then(
      (version) => {
        if (live) setData((d) => ({ ...d, version: String(version) }));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [refresh]);

  const downloadModels = useCallback(async () => {
    setData((d) => ({ ...d, modelError: "" }));
    try {
      await invoke("download_models");
      await refresh();
    } catch (error) {
      setData((d) => ({ ...d, modelError: errorText(error) }));
    }
  }, [refresh]);

  useShellEvent("indexing-progress", (status) => {
    setData((d) => ({ ...d, status, run: advanceRun(d.run, status.pending) }));
    const now = Date.now();
    if (lastFacets.current !== null && now - lastFacets.current <= FACETS_INTERVAL_MS) return;
    lastFacets.current = now;
    invoke("facets").then(
      (facets) => setData((d) => ({ ...d, facets })),
      () => {},
    );
  });

  useShellEvent("model-download-progress", (payload) => {
    setData((d) => ({
      ...d,
      // Progress after a failure means a download runs again (a second press while one ran is
      // refused with an error of its own): what is shown is that download.
      modelError: "",
      status: {
        ...d.status,
        model_progress: payload.model_progress,
        // A progress report never takes back models that are already ready.
        models_ready: payload.models_ready || d.status.models_ready,
      },
    }));
  });

  useShellEvent("settings-changed", () => void refresh());
  useShellEvent("library-changed", () => void refresh());
  useShellEvent("update-ready", (update) => setData((d) => ({ ...d, update })));

  return { ...data, setError, refresh, saveSettings, downloadModels };
}
