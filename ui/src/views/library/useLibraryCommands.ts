// The window's commands that change the library or hand over to the desktop: adding and removing
// folders, the collections, the model download, a capture, the update and the shortcut. Each one
// refreshes what it changed and shows a failure in the error banner.

import { useCallback, type Dispatch, type SetStateAction } from "react";

import { confirmed } from "../../components/confirm";
import type { LibraryDataHook } from "../../shell/library";
import { invoke } from "../../shell/transport";
import type { Collection, Settings } from "../../shell/types";
import { CHANGELOG_URL } from "./Banners";
import { pickFolder } from "./folders";
import { LIBRARY_VIEW, type View } from "./logic";

export interface LibraryCommandsInput {
  data: LibraryDataHook;
  settings: Settings;
  setView: Dispatch<SetStateAction<View>>;
  reload: () => void;
  fail: (error: unknown) => void;
  showToast: (text: string) => void;
}

export interface LibraryCommands {
  chooseFolder: () => Promise<void>;
  removeFolder: (path: string) => Promise<void>;
  createCollection: (name: string) => void;
  renameCollection: (id: number, name: string) => void;
  deleteCollection: (collection: Collection) => void;
  startModelDownload: () => void;
  capture: () => void;
  whatsNew: () => void;
  relaunch: () => void;
  saveShortcut: (shortcut: string) => void;
}

export function useLibraryCommands({ data, settings, setView, reload, fail, showToast }: LibraryCommandsInput): LibraryCommands {
  const { refresh } = data;

  const chooseFolder = useCallback(async () => {
    try {
      const path = await pickFolder();
      if (!path) return;
      await invoke("add_folder", { path });
      await refresh();
      reload();
      showToast("Folder added. Indexing in the background.");
    } catch (error) {
      fail(error);
    }
  }, [refresh, reload, showToast, fail]);
  const removeFolder = async (path: string) => {
    await invoke("remove_folder", { path });
    await refresh();
    reload();
  };

  const createCollection = (name: string) => {
    invoke("create_collection", { name })
      .catch(fail)
      .finally(() => void refresh());
  };
  const renameCollection = (id: number, name: string) => {
    invoke("rename_collection", { id, name })
      .catch(fail)
      .finally(() => void refresh());
  };
  const deleteCollection = (collection: Collection) => {
    if (!confirmed(`Delete the collection “${collection.name}”? The images stay in your library.`)) return;
    invoke("delete_collection", { id: collection.id }).then(() => {
      setView((v) => (v.type === "library" && v.scope.collection === collection.id ? LIBRARY_VIEW : v));
      void refresh();
    }, fail);
  };

  // A failure stays with the models banner (and onboarding), which offers to try again.
  const { downloadModels } = data;
  const startModelDownload = useCallback(() => void downloadModels(), [downloadModels]);

  const capture = () => void invoke("capture_region").catch(fail);
  const whatsNew = () => void invoke("open_url", { url: CHANGELOG_URL }).catch(fail);
  const relaunch = () => void invoke("install_ready").catch(fail);
  const saveShortcut = (shortcut: string) => void data.saveSettings({ ...settings, shortcut }).catch(fail);

  return {
    chooseFolder,
    removeFolder,
    createCollection,
    renameCollection,
    deleteCollection,
    startModelDownload,
    capture,
    whatsNew,
    relaunch,
    saveShortcut,
  };
}
