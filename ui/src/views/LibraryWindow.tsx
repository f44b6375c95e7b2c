// The library window: sidebar, toolbar, search and the grid of results, the preview sheet, item and
// bulk actions, keys, banners and toasts, and the hand-overs to onboarding, the tour, the tidy-up
// views and the settings.

import { Images } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";

import { confirmed } from "../components/confirm";
import { Spinner } from "../components/Spinner";
import { Toast, useToast } from "../components/toast";
import { errorText } from "../shell/format";
import { useShellEvent, useTheme } from "../shell/hooks";
import { useLibraryData, type LibraryDataHook } from "../shell/library";
import type { SearchFilters } from "../shell/search";
import { inShell, invoke } from "../shell/transport";
import type { Collection, SearchItem, SearchMode, Settings } from "../shell/types";
import { Banners, CHANGELOG_URL, ErrorBanner } from "./library/Banners";
import { pickFolder } from "./library/folders";
import {
  actionTargets,
  bulkQuestion,
  bulkToast,
  count,
  DENSITY_KEY,
  emptyHeading,
  emptyText,
  LIBRARY_VIEW,
  moveFocus,
  NO_SELECTION,
  readDensity,
  readFlag,
  scopeKey,
  selectTile,
  SIDEBAR_KEY,
  WELCOME_KEY,
  wrapIndex,
  writeFlag,
  writeStorage,
  type Density,
  type Selection,
  type View,
} from "./library/logic";
import { ContextMenu, SelectionBar } from "./library/Menus";
import { OnboardingView } from "./library/OnboardingView";
import { PreviewSheet } from "./library/PreviewSheet";
import { ResultGrid } from "./library/ResultGrid";
import { Sidebar } from "./library/Sidebar";
import { CleanUpView, DuplicatesView } from "./library/TidyViews";
import { Toolbar } from "./library/Toolbar";
import { useSearch } from "./library/useSearch";
import { WelcomeTour } from "./library/WelcomeTour";
import type { SettingsTab } from "./settings/settings";
import { SettingsSheet, type ShortcutStates } from "./settings/SettingsSheet";

export const TOAST_MS = 2600;
// The grid counts as "at the top" this close to it: new results then load without asking.
const TOP_SLACK_PX = 24;

export function LibraryWindow() {
  const data = useLibraryData();
  const { settings, setError, refresh } = data;
  useTheme(settings?.theme, settings?.accent, settings?.surface);
  useShellEvent("capture-error", (text) => setError(String(text)));
  useShellEvent("shortcut-error", (text) => setError(String(text)));

  // Onboarding, once shown, stays until it reports done, whatever the settings say meanwhile.
  const [onboarding, setOnboarding] = useState<"unseen" | "shown" | "done">("unseen");
  const needsOnboarding = settings !== null && !settings.onboarded;
  useEffect(() => {
    if (needsOnboarding && onboarding === "unseen") setOnboarding("shown");
  }, [needsOnboarding, onboarding]);

  if (!inShell) return <BrowserNote />;
  if (!settings)
    return (
      <div className="loading" aria-busy="true">
        <Spinner />
        {data.error && (
          <div className="loading-banner">
            <ErrorBanner text={data.error} onDismiss={() => setError("")} />
          </div>
        )}
      </div>
    );
  if (onboarding === "shown" || (needsOnboarding && onboarding === "unseen"))
    return (
      <OnboardingView
        status={data.status}
        shortcut={settings.shortcut}
        captureShortcut={settings.capture_shortcut}
        onDone={() => {
          setOnboarding("done");
          void refresh();
        }}
      />
    );
  return <LibraryFrame data={data} settings={settings} />;
}

function BrowserNote() {
  return (
    <div className="browser-note">
      <img src="/icon.png" alt="" width={96} height={96} />
      <h1>Tavrine</h1>
      <p>
        This is the desktop app’s interface. Run <code>./scripts/start</code> to open it with your library.
      </p>
    </div>
  );
}

interface PreviewState {
  index: number;
  item: SearchItem;
}

const INITIAL_FILTERS: SearchFilters = { from: "", to: "", sort: "date" };

function isField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.closest("input, textarea, select, [contenteditable]:not([contenteditable=false])") !== null;
}

function selectedText(): string {
  return window.getSelection()?.toString() ?? "";
}

function LibraryFrame({ data, settings }: { data: LibraryDataHook; settings: Settings }) {
  const { status, folders, collections, facets, setError, refresh } = data;
  const [view, setView] = useState<View>(LIBRARY_VIEW);
  const [query, setQuery] = useState("");
  const [mode, setMode] = useState<SearchMode>("all");
  const [filters, setFilters] = useState<SearchFilters>(INITIAL_FILTERS);
  const [density, setDensityState] = useState<Density>(readDensity);
  const [sidebarHidden, setSidebarHidden] = useState(() => readFlag(SIDEBAR_KEY));
  const [newCount, setNewCount] = useState(0);
  const [selection, setSelection] = useState<Selection>(NO_SELECTION);
  const [preview, setPreview] = useState<PreviewState | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; index: number } | null>(null);
  const [settingsTab, setSettingsTab] = useState<SettingsTab | null>(null);
  const [tour, setTour] = useState(false);
  const [toast, showToast] = useToast(TOAST_MS);
  const scrollRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const scrollTop = useRef(0);
  const previewRequest = useRef(0);

  const fail = useCallback((error: unknown) => setError(errorText(error)), [setError]);
  const failText = useCallback((text: string) => setError(text), [setError]);

  const library = view.type === "library";
  const scope = view.type === "library" ? view.scope : LIBRARY_VIEW.scope;
  const search = useSearch(inShell && library, query, mode, scope, filters, fail);
  const { items, setItems, reload } = search;

  // ---- a new search starts from the top with nothing selected ----
  const viewKey = view.type === "library" ? `library:${scopeKey(view.scope)}` : view.type;
  useEffect(() => {
    setSelection(NO_SELECTION);
    setNewCount(0);
    scrollRef.current?.scrollTo({ top: 0 });
    scrollTop.current = 0;
  }, [query, mode, viewKey, filters]);

  // ---- new results while indexing ----
  // The frame only mounts once the first status has been read, so a previous count of 0 is a real
  // empty library: its first indexed images load like any others instead of leaving the grid
  // saying "Nothing here yet".
  const lastIndexed = useRef(status.indexed);
  const newState = useRef({ query, library, preview: preview !== null });
  newState.current = { query, library, preview: preview !== null };
  useEffect(() => {
    const previous = lastIndexed.current;
    lastIndexed.current = status.indexed;
    const added = status.indexed - previous;
    const now = newState.current;
    if (added <= 0 || !now.library) return;
    if (now.query === "" && scrollTop.current < TOP_SLACK_PX && !now.preview) reload();
    else setNewCount((n) => n + added);
  }, [status.indexed, reload]);

  const showNew = () => {
    setNewCount(0);
    reload();
    scrollRef.current?.scrollTo({ top: 0, behavior: "smooth" });
  };

  // ---- preferences ----
  const setDensity = (value: Density) => {
    setDensityState(value);
    writeStorage(DENSITY_KEY, value);
  };
  const toggleSidebar = useCallback(() => {
    setSidebarHidden((hidden) => {
      writeFlag(SIDEBAR_KEY, !hidden);
      return !hidden;
    });
  }, []);

  // ---- preview ----
  const openPreview = useCallback(
    (index: number) => {
      const item = items[index];
      if (!item) return;
      const noted = ++previewRequest.current;
      invoke("preview", { id: item.id }).then(
        (fetched) => {
          if (noted !== previewRequest.current) return;
          setSelection((s) => ({ ...s, focused: index }));
          setPreview({ index, item: { ...fetched, regions: item.regions, match_type: item.match_type } });
        },
        fail,
      );
    },
    [items, fail],
  );
  const closePreview = useCallback(() => {
    previewRequest.current++;
    setPreview(null);
  }, []);
  const stepPreview = (step: -1 | 1) => {
    if (preview) openPreview(wrapIndex(preview.index, step, items.length));
  };

  // ---- item actions ----
  const removeFromGrid = useCallback(
    (ids: readonly number[]) => {
      const gone = new Set(ids);
      setItems((list) => list.filter((item) => !gone.has(item.id)));
    },
    [setItems],
  );

  const itemAction = useCallback(
    (item: SearchItem, action: string) => {
      if (action === "trash") {
        invoke("image_action", { id: item.id, action, text: null }).then(() => {
          removeFromGrid([item.id]);
          setPreview((p) => (p && p.item.id === item.id ? null : p));
          showToast("Moved to Trash");
        }, fail);
        return;
      }
      const chosen = selectedText();
      const text = action === "copy_text" && chosen !== "" ? chosen : null;
      invoke("image_action", { id: item.id, action, text }).then(() => {
        const done: Record<string, string> = {
          copy_image: "Image copied",
          copy_text: "Text copied",
          copy_markdown: "Markdown copied",
        };
        if (done[action]) showToast(done[action]);
      }, fail);
    },
    [fail, removeFromGrid, showToast],
  );

  const toggleFavorite = useCallback(
    (item: SearchItem) => {
      const value = !item.favorite;
      invoke("set_favorite", { id: item.id, value }).then(() => {
        setItems((list) => list.map((i) => (i.id === item.id ? { ...i, favorite: value } : i)));
        setPreview((p) => (p && p.item.id === item.id ? { ...p, item: { ...p.item, favorite: value } } : p));
      }, fail);
    },
    [fail, setItems],
  );

  const bulkAction = useCallback(
    (op: string, value: unknown, given?: number[]) => {
      const ids = given ?? actionTargets(items, selection).map((item) => item.id);
      if (ids.length === 0) return;
      const question = bulkQuestion(op, ids.length);
      if (question && !confirmed(question)) return;
      const inCollection = view.type === "library" && view.scope.collection != null;
      invoke("bulk", { ids, op, value }).then((changed) => {
        showToast(bulkToast(op, Number(changed) || 0));
        if (op === "trash" || op === "archive" || (op === "uncollect" && inCollection)) {
          removeFromGrid(ids);
          setSelection(NO_SELECTION);
        } else {
          reload();
        }
      }, fail);
    },
    [items, selection, view, fail, showToast, removeFromGrid, reload],
  );

  // ---- grid events ----
  const onSelect = useCallback(
    (index: number, event: MouseEvent) => {
      setMenu(null);
      const modifier = event.shiftKey ? "range" : event.metaKey || event.ctrlKey ? "toggle" : "none";
      setSelection((s) => selectTile(s, items, index, modifier));
    },
    [items],
  );
  const onContext = useCallback(
    (index: number, event: MouseEvent) => {
      const item = items[index];
      if (!item) return;
      setSelection((s) => (s.selected.has(item.id) ? { ...s, focused: index } : { ...s, selected: new Set([item.id]), focused: index }));
      setMenu({ x: event.clientX, y: event.clientY, index });
    },
    [items],
  );

  // ---- sidebar ----
  const chooseView = (next: View) => {
    setView(next);
    closePreview();
  };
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

  // ---- banners ----
  const startModelDownload = useCallback(() => {
    invoke("download_models")
      .then(() => refresh())
      .catch(fail);
  }, [refresh, fail]);

  // ---- keys ----
  const keyState = useRef({ items, selection, preview, menu, query, settingsOpen: false, tour, itemAction, bulkAction, openPreview, stepPreview });
  keyState.current = { items, selection, preview, menu, query, settingsOpen: settingsTab !== null, tour, itemAction, bulkAction, openPreview, stepPreview };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const k = keyState.current;
      if (k.settingsOpen || k.tour) return;
      const mod = event.metaKey || event.ctrlKey;
      const key = event.key;
      const lower = key.length === 1 ? key.toLowerCase() : key;
      const inField = isField(event.target);
      const inSearch = event.target === searchRef.current;
      const handled = () => event.preventDefault();

      if (mod && event.altKey && event.code === "KeyS") {
        handled();
        toggleSidebar();
        return;
      }
      if (mod && !event.altKey && lower === "f") {
        handled();
        closePreview();
        searchRef.current?.focus();
        searchRef.current?.select();
        return;
      }
      if (mod && key === ",") {
        handled();
        setSettingsTab("general");
        return;
      }
      if (mod && (key === "1" || key === "2" || key === "3")) {
        handled();
        setMode((["all", "text", "visual"] as const)[Number(key) - 1]);
        return;
      }
      if (key === "Escape") {
        if (k.preview) closePreview();
        else if (k.menu) setMenu(null);
        else if (k.selection.selected.size > 0) setSelection((s) => ({ ...s, selected: new Set() }));
        else setQuery("");
        return;
      }
      if (k.preview && !inField && (key === "ArrowLeft" || key === "ArrowRight")) {
        handled();
        k.stepPreview(key === "ArrowLeft" ? -1 : 1);
        return;
      }
      const target = k.preview ? k.preview.item : k.items[k.selection.focused];
      if (mod && !inField) {
        if (lower === "a" && !k.preview) {
          handled();
          setSelection((s) => ({ ...s, selected: new Set(k.items.map((item) => item.id)) }));
        } else if (key === "Delete" || key === "Backspace") {
          handled();
          if (event.repeat) return;
          if (k.selection.selected.size > 1) k.bulkAction("trash", null);
          else if (target) k.itemAction(target, "trash");
        } else if (target && lower === "c" && event.shiftKey) {
          handled();
          k.itemAction(target, "copy_markdown");
        } else if (target && lower === "c") {
          // Text selected in the window is copied by the system as usual.
          if (selectedText() !== "") return;
          handled();
          k.itemAction(target, "copy_image");
        } else if (target && lower === "t") {
          handled();
          k.itemAction(target, "copy_text");
        } else if (target && lower === "r") {
          handled();
          k.itemAction(target, "reveal");
        } else if (target && key === "Enter") {
          handled();
          k.itemAction(target, "open");
        }
        return;
      }
      if ((inField && !inSearch) || k.preview) return;
      const arrows: Record<string, number> = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: 0, ArrowUp: 0 };
      if (key in arrows && (!inField || key === "ArrowDown" || key === "ArrowUp")) {
        handled();
        const columns = Number(scrollRef.current?.dataset.cols) || 4;
        const delta = key === "ArrowDown" ? columns : key === "ArrowUp" ? -columns : arrows[key];
        const next = moveFocus(k.selection.focused, delta, k.items.length);
        if (next < 0) return;
        setSelection({ selected: new Set([k.items[next].id]), focused: next, anchor: next });
        return;
      }
      if (key === " " && !inField) {
        handled();
        if (k.items.length > 0) k.openPreview(Math.max(0, k.selection.focused));
        return;
      }
      if (key === "Enter" && !inField && k.selection.focused >= 0) {
        handled();
        k.openPreview(k.selection.focused);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [toggleSidebar, closePreview]);

  // ---- what the content column shows ----
  const title =
    view.type === "cleanup" ? "Clean Up" : view.type === "duplicates" ? "Duplicates" : query !== "" ? `Results for “${query}”` : scope.label;
  const running = status.pending > 0 && !status.paused;
  const total = status.indexed + status.pending;
  const share = Math.max(2, (status.indexed / Math.max(1, total)) * 100);
  const menuItem = menu ? items[menu.index] : undefined;
  const scopeCollection = view.type === "library" ? (view.scope.collection ?? null) : null;

  const empty = useMemo(() => {
    if (query === "" && running)
      return (
        <div className="empty-state reading" data-testid="empty-state">
          <Spinner label="Reading your images" />
          <h2>Reading your images</h2>
          <p>
            {count(status.indexed)} of {count(total)} done. Images appear here as they’re ready, and you can search them straight away.
          </p>
          <div className="skeletons" aria-hidden="true">
            {Array.from({ length: 12 }, (_, i) => (
              <span key={i} className="skeleton" style={{ animationDelay: `${(i % 6) * 120}ms` }} />
            ))}
          </div>
        </div>
      );
    const state = { busy: search.busy, query, mode, pending: status.pending, folders: folders.length };
    return (
      <div className="empty-state" data-testid="empty-state">
        <Images size={34} className="empty-icon" aria-hidden="true" />
        <h2>{emptyHeading(state)}</h2>
        <p>{emptyText(state)}</p>
        {folders.length === 0 && (
          <button type="button" className="tool-button primary large" onClick={() => void chooseFolder()}>
            Add Folder…
          </button>
        )}
      </div>
    );
  }, [query, running, status.indexed, status.pending, total, search.busy, mode, folders.length, chooseFolder]);

  return (
    <div
      className={sidebarHidden ? "library sidebar-hidden" : "library"}
      data-indexed={status.indexed}
      onClick={() => setMenu(null)}
    >
      <Sidebar
        view={view}
        status={status}
        facets={facets}
        collections={collections}
        folders={folders}
        onView={chooseView}
        onAddFolder={() => void chooseFolder()}
        onCreateCollection={createCollection}
        onRenameCollection={renameCollection}
        onDeleteCollection={deleteCollection}
        onDropOnCollection={(id) => bulkAction("collect", id)}
        onOpenSettings={() => setSettingsTab("general")}
      />
      <main className="content">
        <Toolbar
          title={title}
          library={library}
          busy={search.busy}
          shown={items.length}
          hasMore={search.hasMore}
          sidebarHidden={sidebarHidden}
          query={query}
          mode={mode}
          filters={filters}
          density={density}
          captureShortcut={settings.capture_shortcut}
          searchRef={searchRef}
          onToggleSidebar={toggleSidebar}
          onQuery={setQuery}
          onMode={setMode}
          onFilters={setFilters}
          onDensity={setDensity}
          onSearchEnter={() => {
            if (items.length > 0) openPreview(Math.max(0, selection.focused));
          }}
          onCapture={() => void invoke("capture_region").catch(fail)}
        />
        {running && (
          <div className="indexing-strip" aria-live="polite">
            <div className="progress" style={{ width: 160 }}>
              <div className="progress-fill" style={{ width: `${share}%` }} />
            </div>
            <span data-testid="indexing-strip">
              Reading your images · {count(status.indexed)} of {count(total)}
            </span>
          </div>
        )}
        <Banners
          error={data.error}
          update={data.update}
          shortcuts={data.shortcuts}
          shortcut={settings.shortcut}
          status={status}
          onDismiss={() => setError("")}
          onWhatsNew={() => void invoke("open_url", { url: CHANGELOG_URL }).catch(fail)}
          onRelaunch={() => void invoke("install_ready").catch(fail)}
          onShortcut={(shortcut) => void data.saveSettings({ ...settings, shortcut }).catch(fail)}
          onDownload={startModelDownload}
        />
        {view.type === "cleanup" ? (
          <CleanUpView onDone={(message) => (showToast(message), void refresh())} onError={failText} />
        ) : view.type === "duplicates" ? (
          <DuplicatesView onDone={(message) => (showToast(message), void refresh())} onError={failText} />
        ) : (
          <div className="grid-area">
            <ResultGrid
              items={items}
              density={density}
              selected={selection.selected}
              focused={selection.focused}
              scrollRef={scrollRef}
              header={
                newCount > 0 ? (
                  <button type="button" className="new-pill pop" onClick={showNew}>
                    {count(newCount)} new · Show
                  </button>
                ) : null
              }
              empty={empty}
              onSelect={onSelect}
              onOpen={openPreview}
              onContext={onContext}
              onFavorite={toggleFavorite}
              onEndReached={search.loadMore}
              onScroll={(offset) => (scrollTop.current = offset)}
            />
            {selection.selected.size > 1 && (
              <SelectionBar
                selected={selection.selected.size}
                collections={collections}
                collection={scopeCollection}
                onBulk={(op, value) => bulkAction(op, value)}
                onClear={() => setSelection((s) => ({ ...s, selected: new Set() }))}
              />
            )}
          </div>
        )}
      </main>
      {menu && menuItem && (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          item={menuItem}
          collections={collections}
          onClose={() => setMenu(null)}
          onPreview={() => openPreview(menu.index)}
          onAction={(action) => itemAction(menuItem, action)}
          onFavorite={() => toggleFavorite(menuItem)}
          onCollect={(id) => bulkAction("collect", id)}
          onTrash={() => (selection.selected.size > 1 ? bulkAction("trash", null) : itemAction(menuItem, "trash"))}
        />
      )}
      {preview && (
        <PreviewSheet
          item={preview.item}
          highlights={preview.item.regions}
          collections={collections}
          position={`${count(preview.index + 1)} of ${count(items.length)}`}
          onClose={closePreview}
          onStep={stepPreview}
          onAction={(action) => itemAction(preview.item, action)}
          onFavorite={() => toggleFavorite(preview.item)}
          onChanged={reload}
          onError={failText}
        />
      )}
      {settingsTab !== null && (
        <SettingsSheet
          tab={settingsTab}
          settings={settings}
          status={status}
          folders={folders}
          shortcuts={data.shortcuts as ShortcutStates | null}
          update={data.update}
          version={data.version}
          saveSettings={data.saveSettings}
          onClose={() => setSettingsTab(null)}
          onTab={setSettingsTab}
          chooseFolder={() => void chooseFolder()}
          removeFolder={async (path) => {
            await invoke("remove_folder", { path });
            await refresh();
            reload();
          }}
          startModelDownload={startModelDownload}
          showTour={() => {
            setSettingsTab(null);
            setTour(true);
          }}
          showToast={showToast}
        />
      )}
      {tour && (
        <WelcomeTour
          shortcut={settings.shortcut}
          captureShortcut={settings.capture_shortcut}
          onClose={() => {
            setTour(false);
            writeStorage(WELCOME_KEY, "1");
          }}
        />
      )}
      <Toast text={toast} />
    </div>
  );
}
