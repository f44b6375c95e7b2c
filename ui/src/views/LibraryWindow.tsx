// The library window: onboarding until it is done, then the frame that composes the sidebar, the
// toolbar, the grid of results, the preview sheet, the banners and toasts, the tidy-up views, the
// settings and the tour. Each concern's state and rules live in a hook of its own under library/.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { Spinner } from "../components/Spinner";
import { Toast, useToast } from "../components/toast";
import { errorText } from "../shell/format";
import { useShellEvent, useTheme } from "../shell/hooks";
import { useLibraryData, type LibraryDataHook } from "../shell/library";
import { inShell } from "../shell/transport";
import type { Settings } from "../shell/types";
import { Banners, ErrorBanner } from "./library/Banners";
import { CappedNote, EmptyState, NewPill } from "./library/GridNotes";
import { IndexingStrip } from "./library/IndexingStrip";
import {
  count,
  dropTargets,
  emptyScope,
  NO_SELECTION,
  scopeLabel,
  waitingForModels,
  WELCOME_KEY,
  writeStorage,
  type View,
} from "./library/logic";
import { ContextMenu, SelectionBar } from "./library/Menus";
import { OnboardingView } from "./library/OnboardingView";
import { PreviewSheet } from "./library/PreviewSheet";
import { ResultGrid } from "./library/ResultGrid";
import { Sidebar } from "./library/Sidebar";
import { CleanUpView, DuplicatesView } from "./library/TidyViews";
import { Toolbar } from "./library/Toolbar";
import { useBrowse } from "./library/useBrowse";
import { useItemActions } from "./library/useItemActions";
import { useLibraryCommands } from "./library/useLibraryCommands";
import { useLibraryKeys } from "./library/useLibraryKeys";
import { useNewResults } from "./library/useNewResults";
import { usePreferences } from "./library/usePreferences";
import { usePreview } from "./library/usePreview";
import { useSearch } from "./library/useSearch";
import { useSelection } from "./library/useSelection";
import { WelcomeTour } from "./library/WelcomeTour";
import type { SettingsTab } from "./settings/settings";
import { SettingsSheet, type ShortcutStates } from "./settings/SettingsSheet";

export const TOAST_MS = 2600;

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
        modelError={data.modelError}
        onDownload={data.downloadModels}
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

function LibraryFrame({ data, settings }: { data: LibraryDataHook; settings: Settings }) {
  const { status, folders, collections, facets, setError, refresh } = data;
  const [settingsTab, setSettingsTab] = useState<SettingsTab | null>(null);
  const [tour, setTour] = useState(false);
  const [toast, showToast] = useToast(TOAST_MS);
  const fail = useCallback((error: unknown) => setError(errorText(error)), [setError]);
  const failText = useCallback((text: string) => setError(text), [setError]);

  const prefs = usePreferences();
  const browse = useBrowse();
  const { view, query, mode, filters, library } = browse;
  const search = useSearch(inShell && library, query, mode, browse.scope, filters, fail);
  const { items, reload } = search;
  // A change made elsewhere (a file renamed or deleted outside the app, another window's action)
  // reloads the grid as far as it was loaded, keeping the selection.
  useShellEvent("library-changed", () => search.refresh());
  const selecting = useSelection(items);
  const { selection, setSelection, menu, setMenu } = selecting;
  const previewing = usePreview(items, setSelection, fail);
  const { preview, openPreview, closePreview, stepPreview } = previewing;
  // Return in the search field while its search is pending opens the first result once it is shown.
  const openWhenShown = useRef(false);
  // A new search starts from the top with nothing selected.
  const grid = useNewResults({
    indexed: status.indexed,
    query,
    library,
    previewOpen: preview !== null,
    reload,
    searchInputs: [query, mode, browse.viewKey, filters],
    onNewSearch: () => {
      setSelection(NO_SELECTION);
      openWhenShown.current = false;
    },
  });
  useEffect(() => {
    if (!openWhenShown.current || search.pending()) return;
    openWhenShown.current = false;
    if (items.length > 0) openPreview(Math.max(0, selecting.focusedIndex));
  }, [items, search.pending, openPreview, selecting.focusedIndex]);
  // The tile being dragged, if a drag began at one: a drop on a collection adds that tile.
  const dragged = useRef<number | null>(null);
  const actions = useItemActions({ items, setItems: search.setItems, selection, setSelection, setPreview: previewing.setPreview, view, refresh: search.refresh, fail, showToast });
  const { itemAction, toggleFavorite, bulkAction } = actions;
  const commands = useLibraryCommands({ data, settings, setView: browse.setView, reload, fail, showToast });
  const { chooseFolder } = commands;
  const searchRef = useRef<HTMLInputElement>(null);
  useLibraryKeys({
    ...selecting,
    ...previewing,
    ...actions,
    items,
    library,
    query,
    setQuery: browse.setQuery,
    setMode: browse.setMode,
    settingsOpen: settingsTab !== null,
    tour,
    openSettings: () => setSettingsTab("general"),
    toggleSidebar: prefs.toggleSidebar,
    searchRef,
    scrollRef: grid.scrollRef,
  });

  const chooseView = (next: View) => {
    browse.setView(next);
    closePreview();
  };

  // ---- what the content column shows ----
  // The heading names what the grid shows: the query of the results shown (not text typed since,
  // nor a query that was refused), and a collection by its current name.
  const title =
    view.type === "cleanup"
      ? "Clean Up"
      : view.type === "duplicates"
        ? "Duplicates"
        : search.shownQuery !== ""
          ? `Results for “${search.shownQuery}”`
          : scopeLabel(browse.scope, collections);
  const running = status.pending > 0 && !status.paused;
  const waiting = waitingForModels(status);
  const { run } = data;
  const menuItem = menu ? items.find((item) => item.id === menu.id) : undefined;

  const empty = useMemo(
    () => (
      <EmptyState
        query={query}
        mode={mode}
        busy={search.busy}
        running={running}
        waiting={waiting}
        done={run.total - run.pending}
        total={run.total}
        pending={status.pending}
        folders={folders.length}
        scope={emptyScope(browse.scope)}
        onAddFolder={() => void chooseFolder()}
      />
    ),
    [query, running, waiting, run, status.pending, search.busy, mode, folders.length, browse.scope, chooseFolder],
  );

  return (
    <div
      className={prefs.sidebarHidden ? "library sidebar-hidden" : "library"}
      data-indexed={status.indexed}
      onClick={() => setMenu(null)}
      onPointerDown={() => (dragged.current = null)}
    >
      <Sidebar
        view={view}
        status={status}
        facets={facets}
        collections={collections}
        folders={folders}
        onView={chooseView}
        onAddFolder={() => void chooseFolder()}
        onCreateCollection={commands.createCollection}
        onRenameCollection={commands.renameCollection}
        onDeleteCollection={commands.deleteCollection}
        onDropOnCollection={(id) => {
          const ids = dropTargets(items, selection, dragged.current);
          dragged.current = null;
          bulkAction("collect", id, ids);
        }}
        onOpenSettings={() => setSettingsTab("general")}
      />
      <main className="content">
        <Toolbar
          title={title}
          library={library}
          busy={search.busy}
          shown={items.length}
          hasMore={search.hasMore}
          capped={search.capped}
          sidebarHidden={prefs.sidebarHidden}
          query={query}
          mode={mode}
          filters={filters}
          density={prefs.density}
          captureShortcut={settings.capture_shortcut}
          searchRef={searchRef}
          onToggleSidebar={prefs.toggleSidebar}
          onQuery={browse.setQuery}
          onMode={browse.setMode}
          onFilters={browse.setFilters}
          onDensity={prefs.setDensity}
          onSearchEnter={() => {
            if (search.pending()) openWhenShown.current = true;
            else if (items.length > 0) openPreview(Math.max(0, selecting.focusedIndex));
          }}
          onCapture={commands.capture}
        />
        {running && <IndexingStrip done={run.total - run.pending} total={run.total} waiting={waiting} />}
        <Banners
          error={data.error}
          update={data.update}
          shortcuts={data.shortcuts}
          shortcut={settings.shortcut}
          status={status}
          modelError={data.modelError}
          onDismiss={() => setError("")}
          onWhatsNew={commands.whatsNew}
          onRelaunch={commands.relaunch}
          onShortcut={commands.saveShortcut}
          onDownload={commands.startModelDownload}
        />
        {view.type === "cleanup" ? (
          <CleanUpView onDone={(message) => (showToast(message), void refresh())} onError={failText} />
        ) : view.type === "duplicates" ? (
          <DuplicatesView onDone={(message) => (showToast(message), void refresh())} onError={failText} />
        ) : (
          <div className="grid-area">
            <ResultGrid
              items={items}
              density={prefs.density}
              selected={selection.selected}
              focused={selecting.focusedIndex}
              scrollRef={grid.scrollRef}
              header={<NewPill newCount={grid.newCount} onShow={grid.showNew} />}
              footer={search.capped && !search.hasMore ? <CappedNote /> : null}
              empty={empty}
              onSelect={selecting.onSelect}
              onOpen={openPreview}
              onContext={selecting.onContext}
              onFavorite={toggleFavorite}
              onDragItem={(item) => (dragged.current = item.id)}
              onEndReached={search.endReached}
              onScroll={grid.onScroll}
            />
            {selection.selected.size > 1 && (
              <SelectionBar
                selected={selection.selected.size}
                collections={collections}
                collection={browse.scopeCollection}
                onBulk={(op, value) => bulkAction(op, value)}
                onClear={selecting.unselectAll}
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
          onPreview={() => openPreview(items.indexOf(menuItem))}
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
          onChanged={search.refresh}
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
          removeFolder={commands.removeFolder}
          startModelDownload={commands.startModelDownload}
          modelError={data.modelError}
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
