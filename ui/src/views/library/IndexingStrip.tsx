// The strip under the toolbar while images are being read: a progress bar and the count done.

import { count } from "./logic";

export function IndexingStrip({ indexed, total }: { indexed: number; total: number }) {
  const share = Math.max(2, (indexed / Math.max(1, total)) * 100);
  return (
    <div className="indexing-strip" aria-live="polite">
      <div className="progress" style={{ width: 160 }}>
        <div className="progress-fill" style={{ width: `${share}%` }} />
      </div>
      <span data-testid="indexing-strip">
        Reading your images · {count(indexed)} of {count(total)}
      </span>
    </div>
  );
}
