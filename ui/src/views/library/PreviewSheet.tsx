// The preview sheet: the item's full image in a zoomable pane beside an inspector with its text,
// favourite, tags, collections and facts.

import { ChevronLeft, ChevronRight, Copy, ExternalLink, FolderOpen, Star, Trash2, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";

import { Backdrop } from "../../components/Backdrop";
import { CATEGORY_LABELS } from "../../shell/constants";
import { displayName, errorText, formatBytes, formatDateTime, regionStyle } from "../../shell/format";
import { useShellEvent } from "../../shell/hooks";
import { formatShortcut } from "../../shell/keys";
import { assetUrl, invoke } from "../../shell/transport";
import type { Collection, SearchItem, TextRegion } from "../../shell/types";
import { clampZoom, kindLabel, pinchWheelZoom, previewSource, splitTags, tagsAfterCommit, wheelZoom } from "./logic";

export interface PreviewSheetProps {
  item: SearchItem;
  highlights: TextRegion[];
  collections: Collection[];
  position: string;
  onClose: () => void;
  onStep: (step: -1 | 1) => void;
  onAction: (action: string) => void;
  onFavorite: () => void;
  onChanged: () => void;
  onError: (text: string) => void;
}

// What the tags field holds, and for which item: a blur, or the sheet closing, saves the text under
// the id it was typed for, even when the sheet has moved on to another item meanwhile.
interface TagDraft {
  id: number;
  text: string;
  saved: string;
}

export function PreviewSheet(props: PreviewSheetProps) {
  const { item, collections, onError, onChanged } = props;
  const closeRef = useRef<HTMLButtonElement>(null);
  const tagsRef = useRef<HTMLInputElement>(null);
  // The collections that hold the item, for the item they were read for; until they are read for
  // the item shown, no chip is pressed and none can be clicked (a click would act on another
  // item's state).
  const [member, setMember] = useState<{ id: number; of: ReadonlySet<number> } | null>(null);
  const membership = member !== null && member.id === item.id ? member.of : null;
  const joined = item.tags.join(", ");
  const [draft, setDraft] = useState<TagDraft>({ id: item.id, text: joined, saved: joined });
  // The ref is the truth the handlers read; the state only re-renders the field.
  const draftRef = useRef(draft);
  const putDraft = (next: TagDraft) => {
    draftRef.current = next;
    setDraft(next);
  };

  useEffect(() => {
    closeRef.current?.focus();
  }, []);

  const saveTags = (d: TagDraft) => {
    invoke("set_tags", { id: d.id, tags: splitTags(d.text) }).then(
      () => onChanged(),
      (error) => onError(errorText(error)),
    );
  };

  // Closing the sheet (Escape, a press on the backdrop, Ctrl+F, another view) takes the field away
  // without a blur: text typed and not saved yet is saved as the sheet goes.
  const saveRef = useRef(saveTags);
  saveRef.current = saveTags;
  useEffect(
    () => () => {
      const d = draftRef.current;
      if (d.text !== d.saved) saveRef.current(d);
    },
    [],
  );

  // Another item, or new tags of this one: the field shows them, and the chips are read again.
  // Text typed for the previous item that a blur has not saved yet is saved under that item first.
  useLayoutEffect(() => {
    const previous = draftRef.current;
    if (previous.id !== item.id && previous.text !== previous.saved) saveTags(previous);
    putDraft({ id: item.id, text: joined, saved: joined });
    let live = true;
    const id = item.id;
    invoke("collections_of", { id }).then(
      (ids) => live && setMember({ id, of: new Set(Array.isArray(ids) ? ids : []) }),
      () => live && setMember({ id, of: new Set() }),
    );
    return () => {
      live = false;
    };
  }, [item.id, joined]);

  const toggleCollection = (collection: Collection) => {
    if (membership === null) return;
    const id = item.id;
    const inside = membership.has(collection.id);
    invoke(inside ? "uncollect" : "collect", { id, collection: collection.id }).then(
      () =>
        setMember((current) => {
          if (current === null || current.id !== id) return current;
          const next = new Set(current.of);
          if (inside) next.delete(collection.id);
          else next.add(collection.id);
          return { id, of: next };
        }),
      (error) => onError(errorText(error)),
    );
  };

  // Saves the field's text as typed, under the item it was typed for.
  const commitTags = (after: string) => {
    const d = draftRef.current;
    putDraft({ ...d, text: after, saved: after });
    saveTags(d);
  };

  const name = displayName(item);
  const kind = kindLabel(item.kind);
  const category = item.category ? ` · ${CATEGORY_LABELS[item.category] ?? item.category}` : "";
  const size = `${item.width} × ${item.height}${item.size > 0 ? ` · ${formatBytes(item.size)}` : ""}`;
  const modified = formatDateTime(item.mtime);
  const hasText = item.text.trim() !== "";

  return (
    <Backdrop onClose={props.onClose} className="preview-backdrop">
      <div className="preview-sheet pop" role="dialog" aria-modal="true" aria-label={`Preview ${name}`}>
        <div className="preview-bar">
          <div className="preview-nav">
            <button type="button" className="icon-button" aria-label="Previous" title="Previous" onClick={() => props.onStep(-1)}>
              <ChevronLeft size={16} aria-hidden="true" />
            </button>
            <button type="button" className="icon-button" aria-label="Next" title="Next" onClick={() => props.onStep(1)}>
              <ChevronRight size={16} aria-hidden="true" />
            </button>
          </div>
          <div className="preview-title">
            <span className="preview-name" title={name}>
              {name}
            </span>
            <span className="preview-position" data-testid="preview-position">
              {props.position}
            </span>
          </div>
          <button type="button" className="tool-button" title={`Copy image (${formatShortcut("Control+C")})`} onClick={() => props.onAction("copy_image")}>
            <Copy size={14} aria-hidden="true" /> Copy
          </button>
          <button type="button" className="tool-button" title={`Show in Files (${formatShortcut("Control+R")})`} onClick={() => props.onAction("reveal")}>
            <FolderOpen size={14} aria-hidden="true" /> Files
          </button>
          <button type="button" className="tool-button" title={`Open (${formatShortcut("Control+Return")})`} onClick={() => props.onAction("open")}>
            <ExternalLink size={14} aria-hidden="true" /> Open
          </button>
          <button ref={closeRef} type="button" className="icon-button" aria-label="Close preview" title="Close preview" onClick={props.onClose}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div className="preview-body">
          <ZoomPane key={item.id} item={item} highlights={props.highlights} />
          <aside className="inspector">
            <section>
              <h3 className="section-heading">Text</h3>
              {hasText ? (
                <>
                  <div className="preview-text" tabIndex={0} data-testid="preview-text">
                    {item.text}
                  </div>
                  <div className="button-row">
                    <button type="button" className="tool-button" onClick={() => props.onAction("copy_text")}>
                      Copy Text
                    </button>
                    <button type="button" className="tool-button" onClick={() => props.onAction("copy_markdown")}>
                      Copy as Markdown
                    </button>
                  </div>
                </>
              ) : (
                <p className="muted-text">No text found in this {kind.toLowerCase()}.</p>
              )}
            </section>
            <section>
              <h3 className="section-heading">Organize</h3>
              <button
                type="button"
                className={item.favorite ? "tool-button favourite on" : "tool-button favourite"}
                aria-pressed={item.favorite}
                onClick={props.onFavorite}
              >
                <Star size={14} aria-hidden="true" fill={item.favorite ? "currentColor" : "none"} />
                {item.favorite ? "Favourite" : "Add to Favourites"}
              </button>
              <label className="inspector-field">
                <span>Tags</span>
                <input
                  ref={tagsRef}
                  type="text"
                  placeholder="work, inspiration"
                  value={draft.text}
                  onChange={(event) => putDraft({ ...draftRef.current, text: event.target.value })}
                  onBlur={() => commitTags(draftRef.current.text)}
                  onKeyDown={(event) => {
                    // Return commits the tags typed so far, as leaving the field does; what is
                    // typed next starts a new tag.
                    if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
                    event.preventDefault();
                    commitTags(tagsAfterCommit(draftRef.current.text));
                  }}
                />
              </label>
              {collections.length > 0 && (
                <div className="chips" role="group" aria-label="Collections">
                  {collections.map((collection) => (
                    <button
                      key={collection.id}
                      type="button"
                      className="chip"
                      aria-pressed={membership?.has(collection.id) ?? false}
                      disabled={membership === null}
                      onClick={() => toggleCollection(collection)}
                    >
                      {collection.name}
                    </button>
                  ))}
                </div>
              )}
            </section>
            <section>
              <h3 className="section-heading">Info</h3>
              <dl className="info">
                <dt>Kind</dt>
                <dd>
                  {kind}
                  {category}
                </dd>
                <dt>Size</dt>
                <dd>{size}</dd>
                <dt>Modified</dt>
                <dd>{modified}</dd>
                <dt>Where</dt>
                <dd className="where" title={item.source}>
                  {item.source}
                </dd>
              </dl>
            </section>
            <button type="button" className="tool-button danger trash-button" onClick={() => props.onAction("trash")}>
              <Trash2 size={14} aria-hidden="true" /> Move to Trash
            </button>
          </aside>
        </div>
      </div>
    </Backdrop>
  );
}

// The full image, zoomed by the wheel, a touchpad pinch or a double click, and dragged while zoomed.
export function ZoomPane({ item, highlights }: { item: SearchItem; highlights: TextRegion[] }) {
  const paneRef = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState({ width: 0, height: 0 });
  const [zoom, setZoomState] = useState(1);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const zoomRef = useRef(zoom);
  zoomRef.current = zoom;
  const drag = useRef<{ x: number; y: number; from: { x: number; y: number } } | null>(null);
  const [fallback, setFallback] = useState(false);

  const setZoom = (value: number) => {
    const next = clampZoom(value);
    setZoomState(next);
    if (next === 1) setOffset({ x: 0, y: 0 });
  };
  const setZoomRef = useRef(setZoom);
  setZoomRef.current = setZoom;

  useLayoutEffect(() => {
    const pane = paneRef.current;
    if (!pane) return;
    const measure = () => setBox({ width: pane.clientWidth, height: pane.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(pane);
    // The wheel zooms instead of scrolling the page, which needs a listener that may cancel. A wheel
    // with Ctrl held is a pinch where the browser sends pinches that way (Chromium).
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      const zoom = zoomRef.current;
      setZoomRef.current(event.ctrlKey ? pinchWheelZoom(zoom, event.deltaY) : wheelZoom(zoom, event.deltaY, event.deltaMode));
    };
    pane.addEventListener("wheel", onWheel, { passive: false });
    return () => {
      observer.disconnect();
      pane.removeEventListener("wheel", onWheel);
    };
  }, []);

  // WebKitGTK sends the page no pinch at all; the shell claims it and reports its scale.
  const pinchStart = useRef(1);
  useShellEvent("pinch-zoom", ({ phase, scale }) => {
    if (phase === "begin") pinchStart.current = zoomRef.current;
    else setZoomRef.current(pinchStart.current * scale);
  });

  const ratio = item.width / Math.max(1, item.height) || 1.4;
  const free = { width: Math.max(0, box.width - 40), height: Math.max(0, box.height - 40) };
  const stage =
    free.width / Math.max(1, free.height) > ratio
      ? { width: Math.round(free.height * ratio), height: free.height }
      : { width: free.width, height: Math.round(free.width / ratio) };
  const source = fallback ? item.thumbnail : previewSource(item);
  const name = displayName(item);

  return (
    <div
      ref={paneRef}
      className={zoom > 1 ? "zoom-pane zoomed" : "zoom-pane"}
      data-testid="zoom-pane"
      data-zoom={zoom}
      onDoubleClick={() => setZoom(zoom === 1 ? 2 : 1)}
      onPointerDown={(event) => {
        if (zoom <= 1 || event.button !== 0) return;
        event.currentTarget.setPointerCapture(event.pointerId);
        drag.current = { x: event.clientX, y: event.clientY, from: offset };
      }}
      onPointerMove={(event) => {
        const d = drag.current;
        if (d) setOffset({ x: d.from.x + event.clientX - d.x, y: d.from.y + event.clientY - d.y });
      }}
      onPointerUp={() => (drag.current = null)}
      onPointerCancel={() => (drag.current = null)}
    >
      <div
        className="zoom-stage"
        style={{
          width: stage.width,
          height: stage.height,
          transform: `translate(${offset.x}px, ${offset.y}px) scale(${zoom})`,
        }}
      >
        <img
          src={assetUrl(source)}
          alt={name}
          draggable={false}
          onError={() => {
            // A full image the view cannot show still has its thumbnail.
            if (!fallback && source !== item.thumbnail) setFallback(true);
          }}
        />
        {highlights.map((region, i) => (
          <span key={i} className="region-highlight" style={regionStyle(region.rect)} title={region.text} data-testid="preview-highlight" />
        ))}
      </div>
      {zoom > 1 && (
        <span className="zoom-badge" data-testid="zoom-badge">
          {Math.round(zoom * 100)}%
        </span>
      )}
    </div>
  );
}
