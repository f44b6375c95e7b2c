// The strip under the toolbar while images are being read: a progress bar and the count done, or,
// while the recognition models are missing, that the images wait for them.

import { counted } from "../../shell/format";
import { count } from "./logic";

export function IndexingStrip({ done, total, waiting }: { done: number; total: number; waiting: boolean }) {
  if (waiting)
    return (
      <div className="indexing-strip" aria-live="polite">
        <span data-testid="indexing-strip">
          Your images are read once the models are downloaded · {counted(total - done, "image")} waiting
        </span>
      </div>
    );
  const share = Math.max(2, (done / Math.max(1, total)) * 100);
  return (
    <div className="indexing-strip" aria-live="polite">
      <div className="progress" style={{ width: 160 }}>
        <div className="progress-fill" style={{ width: `${share}%` }} />
      </div>
      <span data-testid="indexing-strip">
        Reading your images · {count(done)} of {count(total)}
      </span>
    </div>
  );
}
