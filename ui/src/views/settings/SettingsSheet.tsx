// The settings sheet of the library window: preferences, recognition languages, shortcuts, capture
// options, library folders and cache, clearing the library, and updates. Every change is saved at
// once through the window's save operation; there is no Apply button.

import {
  Camera,
  Download,
  Folder,
  FolderX,
  Keyboard,
  Library,
  Monitor,
  Moon,
  Palette,
  RefreshCw,
  SlidersHorizontal,
  Sun,
  X,
} from "lucide-react";
import type { LucideIcon } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { KeyboardEvent as ReactKeyboardEvent, ReactNode } from "react";

import { Keycap } from "../../components/Keycap";
import { Segmented } from "../../components/Segmented";
import { Switch } from "../../components/Switch";
import { baseName, errorText, formatShortcut } from "../../shell/format";
import { useShellEvent } from "../../shell/hooks";
import { ACCENTS, SURFACES } from "../../shell/theme";
import { invoke } from "../../shell/transport";
import type { Folder as LibraryFolder, Settings, Status, ThemePreference, UpdateInfo } from "../../shell/types";
import { chooseDirectory } from "./folderDialog";
import {
  CACHE_CHOICES,
  cacheLabel,
  CAPTURE_TOOLS,
  CHANGELOG_URL,
  DEFAULT_CAPTURE_SHORTCUT,
  DEFAULT_SHORTCUT,
  languageHint,
  languageName,
  languagesInUse,
  shortcutText,
  TABS,
  toggleLanguage,
  WINDOW_KEYS,
  updateProgressText,
  type OcrLanguages,
  type SettingsTab,
} from "./settings";
import "./settings.css";

// What `shortcut_status` reports; each key may be missing.
export interface ShortcutStates {
  registered?: boolean;
  default?: string;
  capture_registered?: boolean;
  capture_default?: string;
  // Where each shortcut lives when the desktop holds it (a Wayland session), as a sentence.
  place?: string;
  capture_place?: string;
  // False when no tray shows the tray icon.
  tray_host?: boolean;
}

export interface SettingsSheetProps {
  settings: Settings;
  tab: SettingsTab;
  status: Pick<Status, "models_ready">;
  folders: LibraryFolder[];
  shortcuts: ShortcutStates | null;
  update: UpdateInfo | null;
  version: string;
  // Saves a whole Settings value; rejects with the command's error text.
  saveSettings: (value: Settings) => Promise<void>;
  onClose: () => void;
  onTab: (tab: SettingsTab) => void;
  chooseFolder: () => void;
  // Rejects with the error text, which the sheet shows inline.
  removeFolder: (path: string) => Promise<void>;
  startModelDownload: () => void;
  // The last model download's failure, shown with the models until a new download starts.
  modelError?: string;
  showTour: () => void;
  showToast: (text: string) => void;
  // The folder dialog; the shell's own by default.
  pickFolder?: (title: string) => Promise<string | null>;
}

const TAB_ICONS: Record<SettingsTab, LucideIcon> = {
  general: SlidersHorizontal,
  appearance: Palette,
  shortcuts: Keyboard,
  capture: Camera,
  library: Library,
  updates: RefreshCw,
};

type Save = (changes: Partial<Settings>) => void;

export function SettingsSheet(props: SettingsSheetProps) {
  const { settings, tab, onClose, onTab, saveSettings } = props;
  const [error, setError] = useState("");

  // Changes are saved one at a time, each on top of the value the last successful save stored, so
  // a change made while an earlier save is in flight never carries that save's value if it fails.
  // The sheet shows the stored value with every change still waiting applied; a failed change
  // drops out of it and shows its error.
  const stored = useRef<Settings>(settings);
  const waiting = useRef<Partial<Settings>[]>([]);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const [, redraw] = useState(0);
  // The window's settings are the truth whenever no save of ours is on its way.
  if (waiting.current.length === 0) stored.current = settings;
  const current = waiting.current.reduce<Settings>((value, changes) => ({ ...value, ...changes }), stored.current);

  const save = useCallback<Save>(
    (changes) => {
      setError("");
      const entry = { ...changes };
      waiting.current = [...waiting.current, entry];
      redraw((n) => n + 1);
      queue.current = queue.current.then(async () => {
        const next = { ...stored.current, ...entry };
        try {
          await saveSettings(next);
          stored.current = next;
        } catch (e) {
          setError(errorText(e));
        }
        waiting.current = waiting.current.filter((w) => w !== entry);
        redraw((n) => n + 1);
      });
    },
    [saveSettings],
  );

  // Escape anywhere closes the sheet, also while a shortcut is being recorded.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  const label = TABS.find((t) => t.id === tab)?.label ?? "";
  return (
    <div
      className="settings-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="settings-sheet pop" role="dialog" aria-modal="true" aria-label="Settings">
        <aside className="settings-tabs">
          <h2 className="settings-title">Settings</h2>
          <nav className="settings-tab-list" aria-label="Settings sections">
            {TABS.map((t) => {
              const Icon = TAB_ICONS[t.id];
              return (
                <button
                  key={t.id}
                  type="button"
                  className="settings-tab"
                  aria-current={tab === t.id ? "page" : undefined}
                  onClick={() => onTab(t.id)}
                >
                  <Icon size={16} aria-hidden="true" />
                  {t.label}
                </button>
              );
            })}
          </nav>
          <span className="settings-version">Tavrine {props.version}</span>
        </aside>
        <section className="settings-pane">
          <header className="settings-header">
            <h3>{label}</h3>
            <button type="button" className="icon-button" aria-label="Close settings" title="Close" onClick={onClose}>
              <X size={16} aria-hidden="true" />
            </button>
          </header>
          {error && (
            <p className="settings-error" role="alert">
              {error}
            </p>
          )}
          <div className="settings-rows" key={tab}>
            {tab === "general" && <GeneralTab {...props} settings={current} stored={settings} save={save} />}
            {tab === "appearance" && <AppearanceTab settings={current} save={save} />}
            {tab === "shortcuts" && <ShortcutsTab settings={current} shortcuts={props.shortcuts} save={save} />}
            {tab === "capture" && <CaptureTab settings={current} save={save} pickFolder={props.pickFolder} />}
            {tab === "library" && <LibraryTab {...props} settings={current} save={save} setError={setError} />}
            {tab === "updates" && (
              <UpdatesTab settings={current} save={save} update={props.update} version={props.version} />
            )}
          </div>
        </section>
      </div>
    </div>
  );
}

function Row({ label, hint, children, conflict }: { label: ReactNode; hint?: ReactNode; children?: ReactNode; conflict?: boolean }) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <span className="settings-row-label">{label}</span>
        {hint && <span className={`settings-row-hint${conflict ? " conflict" : ""}`}>{hint}</span>}
      </div>
      {children && <div className="settings-row-control">{children}</div>}
    </div>
  );
}

function SwitchRow({ label, hint, value, onToggle }: { label: string; hint: string; value: boolean; onToggle: () => void }) {
  return (
    <Row label={label} hint={hint}>
      <Switch checked={value} label={label} onToggle={onToggle} />
    </Row>
  );
}

// ---- general ----

function GeneralTab({
  settings,
  stored,
  save,
  status,
  startModelDownload,
  modelError,
  showTour,
  showToast,
  shortcuts,
}: SettingsSheetProps & { stored: Settings; save: Save }) {
  const [answer, setAnswer] = useState<OcrLanguages | null>(null);
  const [open, setOpen] = useState(false);

  // Asked when the tab is shown and again whenever the window has read the settings anew.
  useEffect(() => {
    let live = true;
    invoke("ocr_languages").then(
      (a) => {
        if (live) setAnswer(a);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [stored]);

  const saved = settings.ocr_languages ?? [];
  const matching = saved.length === 0;
  const inUse = languagesInUse(saved, answer);

  return (
    <>
      {shortcuts?.tray_host === false && (
        <Row
          label="Tray icon"
          hint="No tray is running on this desktop, so the Tavrine icon is not shown. On GNOME, install and enable the AppIndicator extension (gnome-shell-extension-appindicator)."
          conflict
        />
      )}
      <SwitchRow
        label="Launch at login"
        hint="Keep quick search and capture ready from the moment you log in."
        value={settings.launch_at_login}
        onToggle={() => save({ launch_at_login: !settings.launch_at_login })}
      />
      <SwitchRow
        label="Pause indexing"
        hint="Search what is already indexed while new images wait."
        value={settings.paused}
        onToggle={() => save({ paused: !settings.paused })}
      />
      <SwitchRow
        label="Battery saver"
        hint="Index more slowly while your computer runs on battery."
        value={settings.battery_saver}
        onToggle={() => save({ battery_saver: !settings.battery_saver })}
      />
      <Row label="Text recognition" hint={<span data-testid="languages-hint">{languageHint(saved, answer)}</span>}>
        <button type="button" className="tool-button" onClick={() => setOpen((o) => !o)}>
          {open ? "Done" : "Choose…"}
        </button>
      </Row>
      {open && answer && (
        <div className="settings-languages" role="group" aria-label="Recognition languages">
          <label className="settings-check strong">
            <input
              type="checkbox"
              checked={matching}
              onChange={() => save({ ocr_languages: matching ? [...answer.active] : [] })}
            />
            Match my computer’s languages
          </label>
          <div className="settings-language-grid">
            {answer.supported.map((code) => (
              <label key={code} className={`settings-check${matching ? " disabled" : ""}`}>
                <input
                  type="checkbox"
                  disabled={matching}
                  checked={inUse.includes(code)}
                  onChange={(e) => {
                    const next = toggleLanguage(inUse, code, e.target.checked);
                    if (next) save({ ocr_languages: next });
                  }}
                />
                {languageName(code)}
              </label>
            ))}
          </div>
          <p className="settings-note">
            New images use these languages. Fewer languages read faster.{" "}
            <button
              type="button"
              className="link-button inline"
              onClick={() =>
                invoke("reindex_text").then(
                  () => showToast("Reading all text again in the background"),
                  () => {},
                )
              }
            >
              Re-read existing images
            </button>
          </p>
        </div>
      )}
      <Row label="Welcome tour" hint="A quick look at capture, quick search and the rest.">
        <button type="button" className="tool-button" onClick={showTour}>
          Show Tour
        </button>
      </Row>
      <Row
        label="Recognition models"
        hint={
          status.models_ready
            ? "Installed. Text and visual search run on this computer."
            : modelError
              ? `The download failed: ${modelError}`
              : "Needed for visual search. About 155 MB."
        }
      >
        {!status.models_ready && (
          <button type="button" className="tool-button" onClick={startModelDownload}>
            <Download size={14} aria-hidden="true" /> {modelError ? "Try Again" : "Download"}
          </button>
        )}
      </Row>
    </>
  );
}

// ---- appearance ----

const THEMES: readonly { id: ThemePreference; label: string; Icon: LucideIcon }[] = [
  { id: "system", label: "System", Icon: Monitor },
  { id: "light", label: "Light", Icon: Sun },
  { id: "dark", label: "Dark", Icon: Moon },
];

function AppearanceTab({ settings, save }: { settings: Settings; save: Save }) {
  return (
    <>
      <Row label="Appearance">
        <Segmented
          label="Appearance"
          value={settings.theme}
          onChange={(theme) => save({ theme })}
          options={THEMES.map(({ id, label, Icon }) => ({
            value: id,
            label: (
              <span className="settings-segment">
                <Icon size={13} aria-hidden="true" /> {label}
              </span>
            ),
          }))}
        />
      </Row>
      <Row label="Accent" hint="Used for selection, highlights and buttons.">
        <div className="settings-swatches" role="group" aria-label="Accent">
          {ACCENTS.map((a) => (
            <button
              key={a.id}
              type="button"
              className="settings-swatch"
              aria-label={a.label}
              title={a.label}
              aria-pressed={settings.accent === a.id}
              style={{ background: a.light }}
              onClick={() => save({ accent: a.id })}
            />
          ))}
        </div>
      </Row>
      <div className="settings-row column">
        <span className="settings-row-label">Surface</span>
        <div className="settings-surfaces" role="group" aria-label="Surface">
          {SURFACES.map((s) => (
            <button
              key={s.id}
              type="button"
              className="settings-surface"
              aria-pressed={settings.surface === s.id}
              onClick={() => save({ surface: s.id })}
            >
              <span className={`settings-surface-sample ${s.id}`} aria-hidden="true">
                <span />
                <span />
              </span>
              <span className="settings-surface-label">{s.label}</span>
              <span className="settings-surface-hint">{s.hint}</span>
            </button>
          ))}
        </div>
      </div>
    </>
  );
}

// ---- shortcuts ----

function ShortcutsTab({
  settings,
  shortcuts,
  save,
}: {
  settings: Settings;
  shortcuts: ShortcutStates | null;
  save: Save;
}) {
  return (
    <>
      <Recorder
        label="Quick search"
        hint="Opens the floating search bar from any app."
        value={settings.shortcut}
        fallback={shortcuts?.default ?? DEFAULT_SHORTCUT}
        registered={shortcuts?.registered !== false}
        place={shortcuts?.place}
        onSave={(shortcut) => save({ shortcut })}
      />
      <Recorder
        label="Capture region"
        hint="Select part of the screen, then mark it up."
        value={settings.capture_shortcut}
        fallback={shortcuts?.capture_default ?? DEFAULT_CAPTURE_SHORTCUT}
        registered={shortcuts?.capture_registered !== false}
        place={shortcuts?.capture_place}
        onSave={(capture_shortcut) => save({ capture_shortcut })}
      />
      <div className="settings-keys" aria-label="Library window keys" role="table">
        {WINDOW_KEYS.map(([action, keys]) => (
          <div key={action} className="settings-key" role="row">
            <span role="cell">{action}</span>
            <span role="cell">
              <Keycap>{keys}</Keycap>
            </span>
          </div>
        ))}
      </div>
    </>
  );
}

interface RecorderProps {
  label: string;
  hint: string;
  value: string;
  fallback: string;
  registered: boolean;
  // Where the desktop keeps the shortcut; when it could not be set there, what to bind instead.
  place?: string;
  onSave: (text: string) => void;
}

function Recorder({ label, hint, value, fallback, registered, place, onSave }: RecorderProps) {
  const [recording, setRecording] = useState(false);
  const onKeyDown = (e: ReactKeyboardEvent<HTMLButtonElement>) => {
    if (!recording) return;
    e.preventDefault();
    if (e.key === "Escape") {
      setRecording(false);
      return;
    }
    const text = shortcutText(e);
    if (!text) return;
    setRecording(false);
    onSave(text);
  };
  return (
    <Row
      label={label}
      hint={
        registered
          ? place
            ? `${hint} ${place}`
            : hint
          : place || "Another app is using this shortcut. Choose a different one."
      }
      conflict={!registered}
    >
      {value !== fallback && (
        <button type="button" className="tool-button" onClick={() => onSave(fallback)}>
          Reset
        </button>
      )}
      <button
        type="button"
        className={`settings-recorder${recording ? " recording" : ""}${registered ? "" : " conflict"}`}
        aria-label={`${label} shortcut`}
        data-recording={recording || undefined}
        onClick={() => setRecording(true)}
        onBlur={() => setRecording(false)}
        onKeyDown={onKeyDown}
      >
        {recording ? "Press keys…" : formatShortcut(value)}
      </button>
    </Row>
  );
}

// ---- capture ----

function CaptureTab({
  settings,
  save,
  pickFolder = chooseDirectory,
}: {
  settings: Settings;
  save: Save;
  pickFolder?: (title: string) => Promise<string | null>;
}) {
  const choose = () => {
    pickFolder("Choose where captures are saved").then(
      (path) => {
        if (path) save({ capture_folder: path });
      },
      () => {},
    );
  };
  return (
    <>
      <Row label="Save captures to" hint={<span data-testid="capture-folder">{settings.capture_folder ?? "Desktop"}</span>}>
        {settings.capture_folder !== null && (
          <button type="button" className="tool-button" onClick={() => save({ capture_folder: null })}>
            Use Desktop
          </button>
        )}
        <button type="button" className="tool-button" onClick={choose}>
          Choose…
        </button>
      </Row>
      <SwitchRow
        label="Copy when saving"
        hint="Saved captures also go to the clipboard, ready to paste into a chat."
        value={settings.copy_on_capture}
        onToggle={() => save({ copy_on_capture: !settings.copy_on_capture })}
      />
      <Row label="Start with">
        <select
          aria-label="Start with"
          value={settings.capture_tool}
          onChange={(e) => save({ capture_tool: e.target.value })}
        >
          {CAPTURE_TOOLS.map((t) => (
            <option key={t.id} value={t.id}>
              {t.label}
            </option>
          ))}
        </select>
      </Row>
      <p className="settings-note">Captures are saved, indexed and searchable like any other screenshot.</p>
    </>
  );
}

// ---- library ----

function LibraryTab({
  settings,
  save,
  folders,
  chooseFolder,
  removeFolder,
  setError,
}: SettingsSheetProps & { save: Save; setError: (text: string) => void }) {
  const remove = (path: string) => {
    setError("");
    removeFolder(path).catch((e) => setError(errorText(e)));
  };
  const clear = () => {
    if (!window.confirm("Remove Tavrine’s index, tags, collections and folder list? Your original files are kept."))
      return;
    setError("");
    invoke("clear_local_data").then(
      () => window.location.reload(),
      (e) => setError(errorText(e)),
    );
  };
  const choices = CACHE_CHOICES.includes(settings.cache_mb) ? CACHE_CHOICES : [...CACHE_CHOICES, settings.cache_mb];
  return (
    <>
      <ul className="settings-folders" aria-label="Library folders">
        {folders.map((f) => (
          <li key={f.path} className={f.available ? "" : "unavailable"}>
            {f.available ? <Folder size={18} aria-hidden="true" /> : <FolderX size={18} aria-hidden="true" />}
            <div className="settings-folder-text">
              <strong>{baseName(f.path)}</strong>
              <span>{f.available ? f.path : "Unavailable · tags and collections are kept"}</span>
            </div>
            <button
              type="button"
              className="icon-button"
              aria-label={`Stop watching ${f.path}`}
              title="Stop watching"
              onClick={() => remove(f.path)}
            >
              <X size={15} aria-hidden="true" />
            </button>
          </li>
        ))}
      </ul>
      <div className="settings-add">
        <button type="button" className="tool-button" onClick={chooseFolder}>
          <Folder size={14} aria-hidden="true" /> Add Folder…
        </button>
      </div>
      <Row label="Thumbnail cache" hint="Older thumbnails are recreated when needed.">
        <select
          aria-label="Thumbnail cache"
          value={settings.cache_mb}
          onChange={(e) => save({ cache_mb: Number(e.target.value) })}
        >
          {choices.map((mb) => (
            <option key={mb} value={mb}>
              {cacheLabel(mb)}
            </option>
          ))}
        </select>
      </Row>
      <Row label="Clear library" hint="Removes the index, tags and collections. Your files are not touched.">
        <button type="button" className="tool-button danger" onClick={clear}>
          Clear…
        </button>
      </Row>
    </>
  );
}

// ---- updates ----

function UpdatesTab({
  settings,
  save,
  update,
  version,
}: {
  settings: Settings;
  save: Save;
  update: UpdateInfo | null;
  version: string;
}) {
  // The ready update starts as the one the window had when the tab opened.
  const [ready, setReady] = useState<UpdateInfo | null>(update);
  const [message, setMessage] = useState("");
  const [running, setRunning] = useState(false);
  // While this section's install runs, the download's progress is its message.
  const installing = useRef(false);
  useShellEvent("update-progress", (progress) => {
    if (installing.current) setMessage(updateProgressText(progress));
  });

  const check = () => {
    setRunning(true);
    setMessage("Checking…");
    invoke("check_updates")
      .then(
        (a) => {
          if (a?.available) {
            setReady({ version: a.version, notes: a.notes });
            setMessage("");
          } else {
            setReady(null);
            setMessage("You have the latest version.");
          }
        },
        (e) => setMessage(errorText(e)),
      )
      .finally(() => setRunning(false));
  };

  const install = () => {
    if (!ready) return;
    setRunning(true);
    setMessage("Downloading and verifying…");
    installing.current = true;
    // On success the application relaunches; only a failure comes back here.
    invoke("install_update", { version: ready.version }).catch((e) => {
      installing.current = false;
      setMessage(errorText(e));
      setRunning(false);
    });
  };

  const hint = message || (ready ? `Tavrine ${ready.version} is available.` : "");
  return (
    <>
      <SwitchRow
        label="Update automatically"
        hint="New versions download in the background and install when you relaunch or quit. Updates are signed and verified."
        value={settings.automatic_updates}
        onToggle={() => save({ automatic_updates: !settings.automatic_updates })}
      />
      <Row label={`Tavrine ${version}`} hint={hint ? <span data-testid="update-message">{hint}</span> : undefined}>
        <button type="button" className="tool-button" disabled={running} onClick={check}>
          Check Now
        </button>
        {ready && (
          <button type="button" className="tool-button primary" disabled={running} onClick={install}>
            Install &amp; Relaunch
          </button>
        )}
      </Row>
      {ready?.notes && <pre className="settings-notes">{ready.notes}</pre>}
      <p className="settings-note">
        <button
          type="button"
          className="link-button inline"
          onClick={() => invoke("open_url", { url: CHANGELOG_URL }).catch(() => {})}
        >
          What’s new in Tavrine →
        </button>
      </p>
    </>
  );
}
