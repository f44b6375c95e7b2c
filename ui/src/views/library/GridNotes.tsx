// What the grid shows besides its tiles: the empty state (reading the first images, searching, no
// matches, no folders yet) and the pill that loads images indexed since the grid was shown.

import { Images } from "lucide-react";

import { Spinner } from "../../components/Spinner";
import type { SearchMode } from "../../shell/types";
import { counted } from "../../shell/format";
import { count, emptyHeading, emptyText, type EmptyScope } from "./logic";

export interface EmptyStateProps {
  query: string;
  mode: SearchMode;
  busy: boolean;
  // Indexing is under way (not paused) with images left.
  running: boolean;
  // The images wait for the recognition models, which are not downloaded.
  waiting: boolean;
  // Images read so far in this indexing run, and the run's total.
  done: number;
  total: number;
  pending: number;
  folders: number;
  scope: EmptyScope;
  onAddFolder: () => void;
}

export function EmptyState({ query, mode, busy, running, waiting, done, total, pending, folders, scope, onAddFolder }: EmptyStateProps) {
  if (query === "" && scope === "other" && waiting)
    return (
      <div className="empty-state" data-testid="empty-state">
        <Images size={34} className="empty-icon" aria-hidden="true" />
        <h2>Waiting for the recognition models</h2>
        <p>Your images are read once the models are downloaded: {counted(pending, "image")} waiting.</p>
      </div>
    );
  if (query === "" && scope === "other" && running)
    return (
      <div className="empty-state reading" data-testid="empty-state">
        <Spinner label="Reading your images" />
        <h2>Reading your images</h2>
        <p>
          {count(done)} of {count(total)} done. Images appear here as they’re ready, and you can search them straight away.
        </p>
        <div className="skeletons" aria-hidden="true">
          {Array.from({ length: 12 }, (_, i) => (
            <span key={i} className="skeleton" style={{ animationDelay: `${(i % 6) * 120}ms` }} />
          ))}
        </div>
      </div>
    );
  const state = { busy, query, mode, pending, folders, scope };
  return (
    <div className="empty-state" data-testid="empty-state">
      <Images size={34} className="empty-icon" aria-hidden="true" />
      <h2>{emptyHeading(state)}</h2>
      <p>{emptyText(state)}</p>
      {folders === 0 && (
        <button type="button" className="tool-button primary large" onClick={onAddFolder}>
          Add Folder…
        </button>
      )}
    </div>
  );
}

export function NewPill({ newCount, onShow }: { newCount: number; onShow: () => void }) {
  if (newCount <= 0) return null;
  return (
    <button type="button" className="new-pill pop" onClick={onShow}>
      {count(newCount)} new · Show
    </button>
  );
}

// The line under the last row when the search listed only its newest matches: the list is not the
// whole of what matches, and the way to the older ones.
export function CappedNote() {
  return (
    <p className="grid-capped" role="note" data-testid="capped-note">
      Only the newest matches are listed. Add a word, or set dates in Filters, to find older ones.
    </p>
  );
}
