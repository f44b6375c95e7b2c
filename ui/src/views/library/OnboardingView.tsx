// The first start: a welcome, the first library folder, then the model download and the shortcuts.

import { ArrowRight, Check, Download, Folder, ScanText, Search, ShieldCheck } from "lucide-react";
import { useEffect, useState } from "react";

import { Keycap } from "../../components/Keycap";
import { ProgressBar } from "../../components/ProgressBar";
import { Spinner } from "../../components/Spinner";
import { errorText, formatShortcut } from "../../shell/format";
import { invoke } from "../../shell/transport";
import type { Status } from "../../shell/types";
import { FOLDER_DIALOG_TITLE, pickFolder } from "./folders";

export interface OnboardingProps {
  status: Status;
  shortcut: string;
  captureShortcut: string;
  // The model download's failure (the window keeps it), and how to start the download again.
  modelError: string;
  onDownload: () => Promise<void>;
  onDone: () => void;
}

// The last part of the proposed path, or "Desktop" when there is none.
function lastPart(path: string): string {
  const tail = path.slice(path.lastIndexOf("/") + 1);
  return tail === "" ? "Desktop" : tail;
}

export function OnboardingView({ status, shortcut, captureShortcut, modelError, onDownload, onDone }: OnboardingProps) {
  const [step, setStep] = useState(0);
  const [proposed, setProposed] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    let live = true;
    invoke("screenshots_folder").then(
      (path) => live && setProposed(typeof path === "string" ? path : ""),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const finish = async (folder: string | null) => {
    setBusy(true);
    setError("");
    if (!status.models_ready) void onDownload();
    try {
      await invoke("complete_onboarding", { folder });
      setStep(2);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const chooseAnother = async () => {
    try {
      const path = await pickFolder(FOLDER_DIALOG_TITLE);
      if (path) await finish(path);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="onboarding" data-testid="onboarding">
      <div className="onboarding-column">
        <div className="steps" aria-hidden="true">
          {[0, 1, 2].map((k) => (
            <span key={k} className={k <= step ? "step-bar on" : "step-bar"} />
          ))}
        </div>
        {step === 0 && (
          <div className="onboarding-step pop">
            <img src="/icon.png" alt="" width={84} height={84} className="onboarding-icon" />
            <h1>Welcome to Tavrine</h1>
            <p className="lead">Every screenshot on your computer, searchable by its words or by what it shows.</p>
            <ul className="points">
              <li>
                <ScanText size={18} aria-hidden="true" /> Find screenshots by any word inside them
              </li>
              <li>
                <Search size={18} aria-hidden="true" /> Describe a photo to find it
              </li>
              <li>
                <ShieldCheck size={18} aria-hidden="true" /> Everything stays on this computer
              </li>
            </ul>
            <button type="button" className="tool-button primary large" onClick={() => setStep(1)}>
              Get Started <ArrowRight size={15} aria-hidden="true" />
            </button>
          </div>
        )}
        {step === 1 && (
          <div className="onboarding-step pop">
            <h1>Start with your screenshots</h1>
            <p className="lead">
              This is where your computer saves screenshots, so Tavrine starts here. You can change it any time.
            </p>
            <div className="folder-box">
              <Folder size={22} aria-hidden="true" />
              <div className="folder-box-text">
                <strong data-testid="proposed-name">{lastPart(proposed)}</strong>
                {proposed && <span className="folder-box-path">{proposed}</span>}
              </div>
            </div>
            {(error || modelError) && (
              <p className="inline-error" role="alert">
                {error || modelError}
              </p>
            )}
            <div className="onboarding-actions">
              <button
                type="button"
                className="tool-button primary large"
                disabled={busy || proposed === ""}
                onClick={() => void finish(proposed)}
              >
                {busy ? <Spinner small label="Working" /> : <Check size={15} aria-hidden="true" />} Use This Folder
              </button>
              <button type="button" className="tool-button large" disabled={busy} onClick={() => void chooseAnother()}>
                Choose Another…
              </button>
            </div>
            <button type="button" className="link-button" onClick={() => void finish(null)}>
              Skip for now
            </button>
          </div>
        )}
        {step === 2 && (
          <div className="onboarding-step pop">
            <h1>You’re all set</h1>
            <p className="lead">
              {status.models_ready
                ? "Tavrine is reading your images in the background. Search works as they are indexed."
                : "Tavrine reads your images once the visual search model is downloaded. Search works as they are indexed."}
            </p>
            <div className="model-box">
              <div className="model-box-text">
                {status.models_ready ? (
                  <>
                    <strong>Visual search is ready</strong>
                    <span>Runs offline on this computer.</span>
                  </>
                ) : modelError ? (
                  <>
                    <strong>The visual search model could not be downloaded</strong>
                    <span className="model-error" role="alert" data-testid="model-error">
                      {modelError}
                    </span>
                  </>
                ) : (
                  <>
                    <strong>Downloading visual search model</strong>
                    <span>{Math.round(status.model_progress * 100)}% · about 155 MB, once</span>
                  </>
                )}
              </div>
              {!status.models_ready && modelError ? (
                <button type="button" className="tool-button" onClick={() => void onDownload()}>
                  <Download size={14} aria-hidden="true" /> Try Again
                </button>
              ) : (
                <ProgressBar value={status.models_ready ? 1 : status.model_progress} label="Visual search model" />
              )}
            </div>
            <div className="hints">
              <div className="hint">
                <Keycap>{formatShortcut(shortcut)}</Keycap>
                <span>Quick search from any app</span>
              </div>
              <div className="hint">
                <Keycap>{formatShortcut(captureShortcut)}</Keycap>
                <span>Capture and mark up</span>
              </div>
            </div>
            <button type="button" className="tool-button primary large" autoFocus onClick={onDone}>
              Open Library <ArrowRight size={15} aria-hidden="true" />
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
