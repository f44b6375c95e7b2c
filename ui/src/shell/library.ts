// The library window's data: status, settings, folders, collections, facets, the shortcut status
// and a ready update, loaded together and kept current by native events.

import { useCallback, useEffect, useRef, useState } from "react";

import { EMPTY_FACETS, EMPTY_STATUS } from "./constants";
import { errorText } from "./format";
import { useShellEvent } from "./hooks";
import { inShell, invoke } from "./transport";
import type { Collection, Facets, Folder, Settings, ShortcutStatus, Status, UpdateInfo } from "./types";

export interface LibraryData {
  status: Status;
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
}

// Progress events come up to once a second; the facet counts follow them at most this often.
export const FACETS_INTERVAL_MS = 4000;

const INITIAL: LibraryData = {
  status: EMPTY_STATUS,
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

  useShellEvent("indexing-progress", (status) => {
    setData((d) => ({ ...d, status }));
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

  return { ...data, setError, refresh, saveSettings };
}
