// The library window: its frame, where the library stands (counts, indexing, models, folders) and
// the banners. Browsing and search fill the content column in a later version.

import { AlertTriangle, Download, Folder, FolderX, LayoutGrid, X } from "lucide-react";
import type { ReactNode } from "react";

import { ALL_ITEMS } from "../shell/constants";
import { baseName, errorText } from "../shell/format";
import { useShellEvent, useTheme } from "../shell/hooks";
import { useLibraryData, type LibraryDataHook } from "../shell/library";
import { inShell, invokeCommand } from "../shell/transport";
import type { Folder as LibraryFolder, Status } from "../shell/types";
import { SettingsLauncher } from "./settings/SettingsLauncher";

const count = (n: number) => n.toLocaleString();

export function LibraryWindow() {
  const data = useLibraryData();
  const { settings, setError } = data;
  useTheme(settings?.theme, settings?.accent, settings?.surface);
  useShellEvent<string>("capture-error", (text) => setError(String(text)));

  if (!inShell) return <BrowserNote />;
  if (!settings)
    return (
      <div className="loading" aria-busy="true">
        <div className="spinner" role="progressbar" aria-label="Loading" />
        {data.error && (
          <div className="loading-banner">
            <ErrorBanner text={data.error} onDismiss={() => setError("")} />
          </div>
        )}
      </div>
    );
  return <LibraryFrame data={data} />;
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

function indexingText(status: Status): string {
  if (status.paused) return "Indexing paused";
  if (status.pending > 0) return `Indexing · ${count(status.pending)} left`;
  return "Up to date";
}

function LibraryFrame({ data }: { data: LibraryDataHook }) {
  const { status, folders, error, setError, refresh } = data;
  const startModelDownload = () => {
    invokeCommand("download_models")
      .then(() => refresh())
      .catch((e) => setError(errorText(e)));
  };
  const running = status.pending > 0 && !status.paused;
  const total = status.indexed + status.pending;
  const share = Math.max(2, (status.indexed / Math.max(1, total)) * 100);
  return (
    <div className="library" data-indexed={status.indexed}>
      <aside className="sidebar">
        <div className="sidebar-top" />
        <nav aria-label="Library" className="sidebar-nav">
          <SidebarGroup title="Library">
            <div className="sidebar-row active" aria-current="true">
              <LayoutGrid size={16} aria-hidden="true" />
              <span className="row-label">{ALL_ITEMS.label}</span>
              <span className="row-count">{count(status.indexed)}</span>
            </div>
          </SidebarGroup>
          <SidebarGroup title="Folders">
            {folders.length === 0 ? (
              <div className="sidebar-row muted">No folders yet</div>
            ) : (
              folders.map((folder) => (
                <div className="sidebar-row" key={folder.path} title={folder.path}>
                  {folder.available ? (
                    <Folder size={16} aria-hidden="true" />
                  ) : (
                    <FolderX size={16} aria-hidden="true" />
                  )}
                  <span className="row-label">{baseName(folder.path)}</span>
                </div>
              ))
            )}
          </SidebarGroup>
        </nav>
        <footer className="sidebar-footer">
          <span
            className={`state-dot ${status.active ? "active" : status.paused ? "paused" : "idle"}`}
            aria-hidden="true"
          />
          <span data-testid="indexing-state">{indexingText(status)}</span>
        </footer>
      </aside>
      <main className="content">
        <header className="toolbar">
          <h1 className="toolbar-title">{ALL_ITEMS.label}</h1>
          {data.version && <span className="toolbar-version">Version {data.version}</span>}
          <SettingsLauncher data={data} />
        </header>
        {running && (
          <div className="indexing-strip" aria-live="polite">
            <div className="progress">
              <div className="progress-fill" style={{ width: `${share}%` }} />
            </div>
            <span>
              Reading your images · {count(status.indexed)} of {count(total)}
            </span>
          </div>
        )}
        <div className="banners">
          {error && <ErrorBanner text={error} onDismiss={() => setError("")} />}
          {!status.models_ready && (
            <div className="banner" data-testid="models-banner">
              <p className="banner-text">
                <strong>Visual search needs a one-time download.</strong> About 155 MB. Text search already works.
              </p>
              {status.model_progress > 0 && status.model_progress < 1 ? (
                <div
                  className="progress"
                  role="progressbar"
                  aria-label="Model download"
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={Math.round(status.model_progress * 100)}
                >
                  <div className="progress-fill" style={{ width: `${status.model_progress * 100}%` }} />
                </div>
              ) : (
                <button type="button" className="tool-button primary" onClick={startModelDownload}>
                  <Download size={14} aria-hidden="true" /> Download
                </button>
              )}
            </div>
          )}
        </div>
        <LibraryOverview status={status} folders={folders} />
      </main>
    </div>
  );
}

function SidebarGroup({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="sidebar-group">
      <h2 className="sidebar-heading">{title}</h2>
      {children}
    </section>
  );
}

function ErrorBanner({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <div className="banner danger" role="alert">
      <AlertTriangle size={16} aria-hidden="true" />
      <p className="banner-text" data-testid="error-text">
        {text}
      </p>
      <button type="button" className="icon-button" aria-label="Dismiss" title="Dismiss" onClick={onDismiss}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

function modelsState(status: Status): [string, string] {
  if (status.models_ready) return ["Ready", "Visual search is on"];
  if (status.model_progress > 0 && status.model_progress < 1)
    return [`${Math.round(status.model_progress * 100)} %`, "Downloading"];
  return ["Missing", "Needed for visual search"];
}

function LibraryOverview({ status, folders }: { status: Status; folders: LibraryFolder[] }) {
  const indexing = status.paused ? "Paused" : status.active || status.pending > 0 ? "Running" : "Idle";
  const [models, modelsDetail] = modelsState(status);
  return (
    <section className="overview" aria-label="Library status">
      <div className="stat-grid">
        <Stat label="Items indexed" value={count(status.indexed)} detail="Images and PDF pages" testId="stat-indexed" />
        <Stat label="Queued" value={count(status.pending)} detail="Waiting to be read" testId="stat-pending" />
        <Stat
          label="Failed"
          value={count(status.failed)}
          detail="Could not be read"
          testId="stat-failed"
          tone={status.failed > 0 ? "danger" : ""}
        />
        <Stat label="Indexing" value={indexing} detail={indexingText(status)} testId="stat-indexing" />
        <Stat label="Recognition models" value={models} detail={modelsDetail} testId="stat-models" />
      </div>
      {status.message && (
        <p className="status-message" data-testid="status-message">
          {status.message}
        </p>
      )}
      <div className="card">
        <h2 className="card-title">Library folders</h2>
        {folders.length === 0 ? (
          <p className="card-empty">
            No folders yet. The folders you add are watched, and their images and PDF pages are indexed in the
            background.
          </p>
        ) : (
          <ul className="folder-list" data-testid="folder-list">
            {folders.map((folder) => (
              <li key={folder.path} className={folder.available ? "" : "unavailable"}>
                {folder.available ? (
                  <Folder size={16} aria-hidden="true" />
                ) : (
                  <FolderX size={16} aria-hidden="true" />
                )}
                <span className="folder-name">{baseName(folder.path)}</span>
                <span className="folder-path">{folder.path}</span>
                {!folder.available && <span className="tag">Not available</span>}
              </li>
            ))}
          </ul>
        )}
      </div>
      <p className="overview-note">Browsing and searching your images are not part of this version yet.</p>
    </section>
  );
}

interface StatProps {
  label: string;
  value: string;
  testId: string;
  detail?: string;
  tone?: string;
}

function Stat({ label, value, testId, detail, tone = "" }: StatProps) {
  return (
    <div className={`stat ${tone}`}>
      <span className="stat-label">{label}</span>
      <span className="stat-value" data-testid={testId}>
        {value}
      </span>
      {detail && <span className="stat-detail">{detail}</span>}
    </div>
  );
}
