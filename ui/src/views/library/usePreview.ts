// The preview sheet: opening an item fetches its full record (keeping the result's own highlight
// boxes and match type), only the newest opening is shown, and stepping wraps around the results.

import { useCallback, useRef, useState, type Dispatch, type SetStateAction } from "react";

import { invoke } from "../../shell/transport";
import type { SearchItem } from "../../shell/types";
import { wrapIndex, type Selection } from "./logic";

export interface PreviewState {
  index: number;
  item: SearchItem;
}

export interface PreviewHook {
  preview: PreviewState | null;
  setPreview: Dispatch<SetStateAction<PreviewState | null>>;
  openPreview: (index: number) => void;
  closePreview: () => void;
  stepPreview: (step: -1 | 1) => void;
}

export function usePreview(
  items: SearchItem[],
  setSelection: Dispatch<SetStateAction<Selection>>,
  fail: (error: unknown) => void,
): PreviewHook {
  const [preview, setPreview] = useState<PreviewState | null>(null);
  const previewRequest = useRef(0);

  const openPreview = useCallback(
    (index: number) => {
      const item = items[index];
      if (!item) return;
      const noted = ++previewRequest.current;
      invoke("preview", { id: item.id }).then(
        (fetched) => {
          if (noted !== previewRequest.current) return;
          setSelection((s) => ({ ...s, focused: index }));
          setPreview({ index, item: { ...fetched, regions: item.regions, match_type: item.match_type } });
        },
        fail,
      );
    },
    [items, setSelection, fail],
  );
  const closePreview = useCallback(() => {
    previewRequest.current++;
    setPreview(null);
  }, []);
  const stepPreview = (step: -1 | 1) => {
    if (preview) openPreview(wrapIndex(preview.index, step, items.length));
  };

  return { preview, setPreview, openPreview, closePreview, stepPreview };
}
