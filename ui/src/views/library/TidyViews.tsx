// The tidy-up views: Clean Up (old screenshots that are not favourites) and Duplicates (identical
// copies, the newest kept).

import { Archive, Check, Copy, Sparkles, Trash2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";

import { confirmed } from "../../components/confirm";
import { Segmented } from "../../components/Segmented";
import { Spinner } from "../../components/Spinner";
import { counted, displayName, errorText, formatBytes, formatDate } from "../../shell/format";
import { assetUrl, invoke } from "../../shell/transport";
import type { CleanupAnswer, SearchItem } from "../../shell/types";
import { ageLabel, CLEANUP_AGES, cleanupSelection, count, duplicateCopies } from "./logic";

export interface TidyProps {
  onDone: (message: string) => void;
  onError: (text: string) => void;
}

const AGE_OPTIONS = CLEANUP_AGES.map((days) => ({ value: days as number, label: ageLabel(days) }));

// The parent's callbacks are read through a ref, so a new one never loads the view again.
function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

// Whether the view is still shown: an answer that arrives after the person left it is dropped, and
// its failure is not reported.
function useShown() {
  const shown = useRef(false);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  return shown;
}

export function CleanUpView({ onDone, onError }: TidyProps) {
  const errorRef = useLatest(onError);
  const shown = useShown();
  const [days, setDays] = useState(30);
  // The answer on screen and the age it was loaded for. A load in progress or a failed one leaves
  // both as they are, so the lists, their age and the actions stay consistent.
  const [answer, setAnswer] = useState<CleanupAnswer | null>(null);
  const answerDays = useRef<number | null>(null);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const [excluded, setExcluded] = useState<ReadonlySet<number>>(new Set());
  const [busy, setBusy] = useState(false);
  const generation = useRef(0);

  const load = useCallback(
    (age: number) => {
      const mine = ++generation.current;
      setDays(age);
      setLoading(true);
      setFailed(false);
      invoke("cleanup", { days: age }).then(
        (result) => {
          if (!shown.current || mine !== generation.current) return;
          answerDays.current = age;
          setAnswer(result);
          // What the person took out stays out across loads, so an action never reaches an item
          // they excluded; only candidates they have not seen take the default.
          setLoading(false);
        },
        (error) => {
          if (!shown.current || mine !== generation.current) return;
          setLoading(false);
          setFailed(true);
          if (answerDays.current !== null) setDays(answerDays.current);
          errorRef.current(errorText(error));
        },
      );
    },
    [errorRef, shown],
  );
  useEffect(() => load(30), [load]);

  const selected = answer ? cleanupSelection(answer.ids, excluded) : [];

  const act = async (op: "archive" | "trash") => {
    if (selected.length === 0) return;
    const [action, consequence] =
      op === "archive"
        ? ["Archive", "They move to Pictures › Tavrine Archive."]
        : ["Move to Trash", "You can restore them from the Trash."];
    if (!confirmed(`${action} ${counted(selected.length, "screenshot")}? ${consequence}`)) return;
    setBusy(true);
    try {
      const done = await invoke("bulk", { ids: selected, op, value: null });
      onDone(`${counted(Number(done) || 0, "screenshot")} ${op === "archive" ? "archived" : "moved to Trash"}`);
      load(days);
    } catch (error) {
      onError(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const toggle = (id: number) =>
    setExcluded((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const more = answer ? answer.ids.length - answer.items.length : 0;
  return (
    <section className="tidy" aria-label="Clean Up" data-testid="cleanup">
      <header className="tidy-head">
        <Sparkles size={22} className="tidy-icon" aria-hidden="true" />
        <div className="tidy-title">
          <h2 data-testid="cleanup-heading">
            {answer ? `${formatBytes(answer.bytes)} in ${counted(answer.ids.length, "old screenshot")}` : "… in … old screenshots"}
          </h2>
          <p>Screenshots you haven’t favourited, older than</p>
        </div>
        <Segmented label="Age" value={days} options={AGE_OPTIONS} onChange={load} />
      </header>
      <div className="tidy-bar">
        <span data-testid="cleanup-selected">{count(selected.length)} selected</span>
        <button type="button" className="tool-button" disabled={busy || loading || selected.length === 0} onClick={() => void act("archive")}>
          <Archive size={14} aria-hidden="true" /> Archive
        </button>
        <button type="button" className="tool-button danger" disabled={busy || loading || selected.length === 0} onClick={() => void act("trash")}>
          <Trash2 size={14} aria-hidden="true" /> Move to Trash
        </button>
      </div>
      {!answer ? (
        failed ? (
          <LoadFailed what="the old screenshots" onRetry={() => load(days)} />
        ) : (
          <div className="tidy-loading">
            <Spinner />
          </div>
        )
      ) : answer.items.length === 0 ? (
        <div className="empty-state">
          <h2>Nothing to clean up</h2>
          <p>No unfavourited screenshots older than {count(answerDays.current ?? days)} days.</p>
        </div>
      ) : (
        <div className="tidy-grid">
          {answer.items.map((item) => {
            const chosen = !excluded.has(item.id);
            return (
              <button
                key={item.id}
                type="button"
                className={chosen ? "tidy-tile" : "tidy-tile excluded"}
                aria-pressed={chosen}
                title={displayName(item)}
                data-testid="cleanup-tile"
                onClick={() => toggle(item.id)}
              >
                <span className="tidy-thumb">
                  <img src={assetUrl(item.thumbnail)} alt="" loading="lazy" decoding="async" draggable={false} />
                  {chosen && (
                    <span className="check">
                      <Check size={12} aria-hidden="true" />
                    </span>
                  )}
                </span>
                <span className="tidy-caption">
                  {formatDate(item.mtime)} · {formatBytes(item.size)}
                </span>
              </button>
            );
          })}
          {more > 0 && (
            <p className="tidy-more" data-testid="cleanup-more">
              and {count(more)} more
            </p>
          )}
        </div>
      )}
    </section>
  );
}

export function DuplicatesView({ onDone, onError }: TidyProps) {
  // The groups on screen; a load keeps them until its answer arrives, and a failed one for good.
  const [groups, setGroups] = useState<SearchItem[][] | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const errorRef = useLatest(onError);
  const shown = useShown();
  const generation = useRef(0);

  const load = useCallback(() => {
    const mine = ++generation.current;
    setFailed(false);
    invoke("duplicates").then(
      (answer) => {
        if (shown.current && mine === generation.current) setGroups(Array.isArray(answer) ? answer : []);
      },
      (error) => {
        if (!shown.current || mine !== generation.current) return;
        setFailed(true);
        errorRef.current(errorText(error));
      },
    );
  }, [errorRef, shown]);
  useEffect(load, [load]);

  const { copies, bytes } = duplicateCopies(groups ?? []);

  const remove = async (ids: number[]) => {
    if (ids.length === 0) return;
    if (!confirmed(`Move ${counted(ids.length, "duplicate copy", "duplicate copies")} to the Trash? The newest copy of each is kept.`)) return;
    setBusy(true);
    try {
      const done = await invoke("bulk", { ids, op: "trash", value: null });
      onDone(`${counted(Number(done) || 0, "duplicate")} moved to Trash`);
      load();
    } catch (error) {
      onError(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="tidy" aria-label="Duplicates" data-testid="duplicates">
      {/* With no copies at all the empty state below says so; a head of "0 KB in 0" would not. */}
      {groups?.length !== 0 && (
        <header className="tidy-head">
          <Copy size={22} className="tidy-icon" aria-hidden="true" />
          <div className="tidy-title">
            <h2 data-testid="duplicates-heading">
              {groups ? `${formatBytes(bytes)} in ${counted(copies.length, "duplicate copy", "duplicate copies")}` : "… in … duplicate copies"}
            </h2>
            <p>Files with identical contents. The newest copy is kept.</p>
          </div>
          <button
            type="button"
            className="tool-button danger"
            disabled={busy || copies.length === 0}
            onClick={() => void remove(copies.map((item) => item.id))}
          >
            <Trash2 size={14} aria-hidden="true" /> Remove All Copies
          </button>
        </header>
      )}
      {!groups ? (
        failed ? (
          <LoadFailed what="the duplicates" onRetry={load} />
        ) : (
          <div className="tidy-loading">
            <Spinner />
          </div>
        )
      ) : groups.length === 0 ? (
        <div className="empty-state">
          <h2>No duplicates</h2>
          <p>Every file in your library is unique.</p>
        </div>
      ) : (
        <div className="dup-groups">
          {groups.map((group) => (
            <div className="dup-group" key={group[0]?.id} data-testid="dup-group">
              {group.map((item, i) => (
                <figure key={item.id} className={i === 0 ? "dup-item keep" : "dup-item"}>
                  <span className="tidy-thumb">
                    <img src={assetUrl(item.thumbnail)} alt="" loading="lazy" decoding="async" draggable={false} />
                  </span>
                  <figcaption>
                    <strong title={displayName(item)}>{displayName(item)}</strong>
                    {i === 0 ? <span>Keep · newest</span> : <span title={item.source}>{item.source}</span>}
                  </figcaption>
                </figure>
              ))}
              <button
                type="button"
                className="tool-button"
                disabled={busy}
                onClick={() => void remove(group.slice(1).map((item) => item.id))}
              >
                Keep Newest
              </button>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}

// In place of lists that never loaded: the error itself is in the window's banner.
function LoadFailed({ what, onRetry }: { what: string; onRetry: () => void }) {
  return (
    <div className="empty-state">
      <h2>Couldn’t load {what}</h2>
      <button type="button" className="tool-button" onClick={onRetry}>
        Try Again
      </button>
    </div>
  );
}
