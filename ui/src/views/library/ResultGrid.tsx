// The virtualised grid of result tiles. The list manages rows, not tiles, so only the rows in view
// (plus a few of overscan) are in the document however many items there are.

import { useVirtualizer, type Range, type Virtualizer } from "@tanstack/react-virtual";
import { FileText, Star } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";

import { assetUrl, invoke } from "../../shell/transport";
import { displayName, formatDate } from "../../shell/format";
import type { SearchItem } from "../../shell/types";
import {
  ASSUMED_WIDTH,
  BEHIND_ROWS,
  END_ROWS,
  fitMedia,
  GRID_GAP,
  gridGeometry,
  highlightPath,
  OVERSCAN_ROWS,
  thumbnailSize,
  type Density,
} from "./logic";

// The scroll area's padding: the bottom keeps the last row clear of the selection bar.
const PAD_TOP = 18;
const PAD_SIDES = 22;

export interface ResultGridProps {
  items: SearchItem[];
  density: Density;
  selected: ReadonlySet<number>;
  focused: number;
  scrollRef: React.RefObject<HTMLDivElement | null>;
  header: ReactNode;
  // Shown under the last row, or nothing.
  footer: ReactNode;
  empty: ReactNode;
  onSelect: (index: number, event: MouseEvent) => void;
  onOpen: (index: number) => void;
  onContext: (index: number, event: MouseEvent) => void;
  onFavorite: (item: SearchItem) => void;
  // A drag of the tile's file began.
  onDragItem: (item: SearchItem) => void;
  // Whether the rendered rows reach the end of the list, reported whenever that may have changed.
  onEndReached: (reached: boolean) => void;
  onScroll: (offset: number) => void;
}

export function ResultGrid(props: ResultGridProps) {
  const { items, density, selected, focused, scrollRef, onEndReached } = props;
  const [width, setWidth] = useState(ASSUMED_WIDTH);

  useLayoutEffect(() => {
    const element = scrollRef.current;
    if (!element) return;
    const measure = () => {
      const style = getComputedStyle(element);
      const inner = element.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      if (inner > 0) setWidth(inner);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [scrollRef]);

  // The tiles get handlers that stay the same functions while the window's own ones change (those
  // follow the items), so that a further page re-renders none of the memoised tiles already shown.
  const latest = useRef(props);
  latest.current = props;
  const handlers = useMemo(
    () => ({
      onSelect: (index: number, event: MouseEvent) => latest.current.onSelect(index, event),
      onOpen: (index: number) => latest.current.onOpen(index),
      onContext: (index: number, event: MouseEvent) => latest.current.onContext(index, event),
      onFavorite: (item: SearchItem) => latest.current.onFavorite(item),
      onDragItem: (item: SearchItem) => latest.current.onDragItem(item),
    }),
    [],
  );

  const geometry = gridGeometry(width, density, items.length);
  const { columns, rowHeight, rows } = geometry;
  // One media box while its size holds, so that memoised tiles skip the renders of a scroll.
  const media = useMemo(
    () => ({ width: geometry.media.width, height: geometry.media.height }),
    [geometry.media.width, geometry.media.height],
  );

  // Rows are drawn ahead of the scroll, where they are about to show, and one behind it: a jump
  // (to the end of a list that a further page made longer) draws the rows in view, not also those
  // above them that nobody sees. The last direction holds while the grid is still.
  const direction = useRef<"forward" | "backward">("forward");
  const virtualizerRef = useRef<Virtualizer<HTMLDivElement, Element> | null>(null);
  const rangeExtractor = useCallback((range: Range) => {
    direction.current = virtualizerRef.current?.scrollDirection ?? direction.current;
    const forward = direction.current === "forward";
    const first = Math.max(0, range.startIndex - (forward ? BEHIND_ROWS : range.overscan));
    const last = Math.min(range.count - 1, range.endIndex + (forward ? range.overscan : BEHIND_ROWS));
    return Array.from({ length: last - first + 1 }, (_, k) => first + k);
  }, []);

  const virtualizer = useVirtualizer({
    count: rows,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => rowHeight + GRID_GAP,
    overscan: OVERSCAN_ROWS,
    scrollMargin: PAD_TOP,
    rangeExtractor,
  });
  virtualizerRef.current = virtualizer;

  useEffect(() => {
    virtualizer.measure();
  }, [virtualizer, rowHeight, columns, items]);

  const virtualRows = virtualizer.getVirtualItems();
  const lastRendered = virtualRows.length > 0 ? virtualRows[virtualRows.length - 1].index : -1;
  // Told again only when the last rendered row or the row count changes, not on every render.
  useEffect(() => {
    onEndReached(rows > 0 && lastRendered >= rows - END_ROWS);
  }, [lastRendered, rows]);

  // Only a change of focus scrolls; new items or a new width leave the scroll where the user put it.
  useEffect(() => {
    if (focused >= 0 && columns > 0 && focused < items.length)
      virtualizer.scrollToIndex(Math.floor(focused / columns), { align: "auto" });
  }, [focused]);

  return (
    <div
      className="grid-scroll"
      ref={scrollRef}
      data-cols={columns}
      data-testid="grid"
      style={{ padding: `${PAD_TOP}px ${PAD_SIDES}px 90px` }}
      onScroll={(event) => props.onScroll(event.currentTarget.scrollTop)}
    >
      <div className="grid-header">{props.header}</div>
      {items.length === 0 ? (
        props.empty
      ) : (
        <div className="grid-canvas" style={{ height: virtualizer.getTotalSize() }} role="listbox" aria-multiselectable="true" aria-label="Results">
          {virtualRows.map((row) => {
            const start = row.index * columns;
            return (
              <div
                key={row.key}
                className="grid-row"
                style={{
                  transform: `translateY(${row.start - PAD_TOP}px)`,
                  height: rowHeight,
                  gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
                }}
              >
                {items.slice(start, start + columns).map((item, offset) => (
                  <Tile
                    key={item.id}
                    item={item}
                    index={start + offset}
                    media={media}
                    shift={(offset * (geometry.columnWidth + GRID_GAP)) % 1}
                    selected={selected.has(item.id)}
                    focused={focused === start + offset}
                    onSelect={handlers.onSelect}
                    onOpen={handlers.onOpen}
                    onContext={handlers.onContext}
                    onFavorite={handlers.onFavorite}
                    onDragItem={handlers.onDragItem}
                  />
                ))}
              </div>
            );
          })}
        </div>
      )}
      {items.length > 0 && props.footer}
    </div>
  );
}

interface TileProps {
  item: SearchItem;
  index: number;
  media: { width: number; height: number };
  // Where the tile's column starts between pixels (0 to 1).
  shift: number;
  selected: boolean;
  focused: boolean;
  onSelect: (index: number, event: MouseEvent) => void;
  onOpen: (index: number) => void;
  onContext: (index: number, event: MouseEvent) => void;
  onFavorite: (item: SearchItem) => void;
  onDragItem: (item: SearchItem) => void;
}

export const Tile = memo(function Tile({ item, index, media, shift, selected, focused, ...on }: TileProps) {
  const [broken, setBroken] = useState(false);
  const stage = fitMedia(item, media);
  const name = displayName(item);
  const visual = item.match_type === "visual";
  const classes = ["tile", selected ? "selected" : "", focused ? "focused" : ""].join(" ");
  return (
    <div
      className={classes}
      role="option"
      aria-selected={selected}
      aria-label={name}
      title={name}
      data-testid="tile"
      data-index={index}
      draggable
      onClick={(event) => on.onSelect(index, event)}
      onDoubleClick={() => on.onOpen(index)}
      onContextMenu={(event) => {
        event.preventDefault();
        on.onContext(index, event);
      }}
      onDragStart={(event) => {
        // The file itself is dragged by the desktop, with a small preview under the pointer.
        event.preventDefault();
        on.onDragItem(item);
        invoke("drag_image", { id: item.id }).catch(() => {});
      }}
    >
      <div className="tile-media" style={{ width: media.width, height: media.height }}>
        <div className="tile-stage" style={{ width: stage.width, height: stage.height }}>
          {broken ? (
            <FileText size={28} className="tile-broken" aria-hidden="true" />
          ) : (
            <img
              src={assetUrl(item.thumbnail, thumbnailSize(stage, window.devicePixelRatio))}
              alt=""
              loading="lazy"
              decoding="async"
              draggable={false}
              onError={() => setBroken(true)}
            />
          )}
          {!visual && item.regions.length > 0 && <Highlights item={item} stage={stage} media={media} shift={shift} />}
        </div>
        {visual && <span className="badge right">Visual match</span>}
        {item.page > 0 && <span className="badge left">PDF · {item.page}</span>}
        <button
          type="button"
          className={item.favorite ? "star-button on" : "star-button"}
          aria-label={item.favorite ? "Remove from favourites" : "Add to favourites"}
          onClick={(event) => {
            event.stopPropagation();
            on.onFavorite(item);
          }}
          onDoubleClick={(event) => event.stopPropagation()}
        >
          <Star size={14} aria-hidden="true" fill={item.favorite ? "currentColor" : "none"} />
        </button>
      </div>
      <div className="tile-caption">
        <span className="tile-name">{name}</span>
        <span className="tile-date">{formatDate(item.mtime)}</span>
      </div>
    </div>
  );
});

interface HighlightsProps {
  item: SearchItem;
  stage: { width: number; height: number };
  media: { width: number; height: number };
  shift: number;
}

// The matched regions of a tile over its picture, drawn as one path in the stage's pixels.
// The regions are placed on whole pixels as the page would place a box of their own: from where
// the stage falls between pixels (its column's left edge and its centring in the media box).
function Highlights({ item, stage, media, shift }: HighlightsProps) {
  const origin = { x: (shift + (media.width - stage.width) / 2) % 1, y: ((media.height - stage.height) / 2) % 1 };
  return (
    <svg className="tile-highlights" width={stage.width} height={stage.height} aria-hidden="true">
      <path d={highlightPath(item.regions, stage, origin)} data-testid="tile-highlight" />
    </svg>
  );
}
