// Where the settings sheet opens. The sheet itself is its own piece of work; until it is in place this
// small sheet keeps the window's hand-over working (the version and the welcome tour). It takes the
// props the settings sheet takes, so the two swap without touching the window.

import { X } from "lucide-react";
import { useEffect, useRef } from "react";

import { Backdrop } from "../../components/Backdrop";
import type { Folder, Settings, ShortcutStatus, Status, UpdateInfo } from "../../shell/types";

export interface SettingsHandOverProps {
  tab: string;
  settings: Settings;
  status: Status;
  folders: Folder[];
  shortcuts: ShortcutStatus | null;
  update: UpdateInfo | null;
  version: string;
  onSave: (value: Settings) => Promise<void>;
  onClose: () => void;
  onAddFolder: () => void;
  onRemoveFolder: (path: string) => Promise<void>;
  onDownloadModels: () => void;
  onShowTour: () => void;
  onNotice: (text: string) => void;
}

export function SettingsPlaceholder({ version, onClose, onShowTour }: SettingsHandOverProps) {
  const closeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => closeRef.current?.focus(), []);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <Backdrop onClose={onClose}>
      <div className="small-sheet pop" role="dialog" aria-modal="true" aria-label="Settings">
        <div className="small-sheet-head">
          <h2>Settings</h2>
          <button ref={closeRef} type="button" className="icon-button" aria-label="Close" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <p className="muted-text">Tavrine {version}</p>
        <button type="button" className="tool-button" onClick={onShowTour}>
          Show Tour
        </button>
      </div>
    </Backdrop>
  );
}
