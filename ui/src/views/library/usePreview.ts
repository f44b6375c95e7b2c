// The preview sheet: opening an item fetches its full record (keeping the result's own highlight
// boxes and match type), only the newest opening is shown, and stepping wraps around the results.
// The sheet holds its item, not a place in the list: its position and its steps are read from
// where that item is in the list now, so a reload or a removal under it does not move it.

import { useCallback, useMemo, useRef, useState, type Dispatch, type SetStateAction } from "react";

import { invoke } from "../../shell/transport";
import type { SearchItem } from "../../shell/types";
import { indexOfId, wrapIndex, type Selection } from "./logic";

export interface PreviewState {
  // Where the item is in the list (where it was last, should it have left the list).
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
  const [stored, setPreview] = useState<PreviewState | null>(null);
  const previewRequest = useRef(0);

  const preview = useMemo(() => {
    if (!stored) return null;
    const index = indexOfId(items, stored.item.id);
    return index < 0 || index === stored.index ? stored : { ...stored, index };
  }, [stored, items]);

  const openPreview = useCallback(
    (index: number) => {
      const item = items[index];
      if (!item) return;
      const noted = ++previewRequest.current;
      invoke("preview", { id: item.id }).then(
        (fetched) => {
          if (noted !== previewRequest.current) return;
          setSelection((s) => ({ ...s, focused: item.id }));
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
    if (!preview) return;
    // From an item no longer listed, the next one is the item that took its place.
    const from = step > 0 && indexOfId(items, preview.item.id) < 0 ? preview.index - 1 : preview.index;
    openPreview(wrapIndex(from, step, items.length));
  };

  return { preview, setPreview, openPreview, closePreview, stepPreview };
}
