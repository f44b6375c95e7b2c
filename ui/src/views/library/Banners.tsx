// The banners under the indexing strip: an error, a ready update, a taken shortcut, missing models.

import { Download, TriangleAlert, X } from "lucide-react";

import { ProgressBar } from "../../components/ProgressBar";
import { formatShortcut } from "../../shell/format";
import type { ShortcutStatus, Status, UpdateInfo } from "../../shell/types";
import { waitingForModels } from "./logic";

export const CHANGELOG_URL = "https://tavrine.app/changelog";

export interface BannersProps {
  error: string;
  update: UpdateInfo | null;
  shortcuts: ShortcutStatus | null;
  shortcut: string;
  status: Status;
  // The last model download's failure, empty when none.
  modelError: string;
  onDismiss: () => void;
  onWhatsNew: () => void;
  onRelaunch: () => void;
  onShortcut: (shortcut: string) => void;
  onDownload: () => void;
}

export function Banners(props: BannersProps) {
  const { error, update, shortcuts, status } = props;
  // A failed download may have stopped part way: its error, not its last progress, is what is shown.
  const downloading = !props.modelError && status.model_progress > 0 && status.model_progress < 1;
  return (
    <div className="banners">
      {error && <ErrorBanner text={error} onDismiss={props.onDismiss} />}
      {update && (
        <div className="banner accent" data-testid="update-banner">
          <p className="banner-text">
            <strong>Tavrine {update.version} is ready.</strong> It installs next time you quit.{" "}
            <button type="button" className="link-button" onClick={props.onWhatsNew}>
              What’s new
            </button>
          </p>
          <button type="button" className="tool-button primary" onClick={props.onRelaunch}>
            Relaunch Now
          </button>
        </div>
      )}
      {shortcuts && !shortcuts.registered && (
        <div className="banner" data-testid="shortcut-banner">
          <p className="banner-text">
            {formatShortcut(props.shortcut)} is used by another app. Pick a quick search shortcut:
          </p>
          <div className="banner-buttons">
            {shortcuts.alternatives
              .filter((alternative) => alternative !== props.shortcut)
              .map((alternative) => (
                <button key={alternative} type="button" className="tool-button" onClick={() => props.onShortcut(alternative)}>
                  {formatShortcut(alternative)}
                </button>
              ))}
          </div>
        </div>
      )}
      {!status.models_ready && (
        <div className="banner" data-testid="models-banner">
          <p className="banner-text">
            <strong>Visual search needs a one-time download.</strong> About 155 MB.{" "}
            {/* Text search works on what is already read; images still waiting are read only after it. */}
            {waitingForModels(status) ? "Your images are read once the models are downloaded." : "Text search already works."}
            {props.modelError && (
              <span className="banner-error" role="alert" data-testid="model-error">
                The download failed: {props.modelError}
              </span>
            )}
          </p>
          {downloading ? (
            <ProgressBar value={status.model_progress} label="Model download" />
          ) : (
            <button type="button" className="tool-button primary" onClick={props.onDownload}>
              <Download size={14} aria-hidden="true" /> {props.modelError ? "Try Again" : "Download"}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

export function ErrorBanner({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <div className="banner danger" role="alert">
      <TriangleAlert size={16} aria-hidden="true" />
      <p className="banner-text" data-testid="error-text">
        {text}
      </p>
      <button type="button" className="icon-button" aria-label="Dismiss" title="Dismiss" onClick={onDismiss}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
