// The grid's context menu, the selection bar and the collection picker.

import { Archive, ChevronDown, FolderMinus, Star, Tag, Trash2, X } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";

import { Keycap } from "../../components/Keycap";
import { formatShortcut } from "../../shell/keys";
import type { Collection, SearchItem } from "../../shell/types";
import { count } from "./logic";

export interface ContextMenuProps {
  x: number;
  y: number;
  item: SearchItem;
  collections: Collection[];
  onPreview: () => void;
  onAction: (action: string) => void;
  onFavorite: () => void;
  onCollect: (id: number) => void;
  onTrash: () => void;
  onClose: () => void;
}

export function ContextMenu(props: ContextMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: props.x, top: props.y });
  // The menu stays inside the window.
  useLayoutEffect(() => {
    const menu = ref.current;
    if (!menu) return;
    const left = Math.max(4, Math.min(props.x, window.innerWidth - menu.offsetWidth - 4));
    const top = Math.max(4, Math.min(props.y, window.innerHeight - menu.offsetHeight - 4));
    setPlace({ left, top });
  }, [props.x, props.y]);
  const entry = (label: string, act: () => void, cap?: string, danger = false) => (
    <button
      type="button"
      role="menuitem"
      className={danger ? "menu-item danger" : "menu-item"}
      onClick={() => {
        props.onClose();
        act();
      }}
    >
      <span className="menu-label">{label}</span>
      {cap && <Keycap>{cap}</Keycap>}
    </button>
  );
  return (
    <div
      ref={ref}
      className="menu context-menu pop"
      role="menu"
      aria-label="Item actions"
      style={place}
      onClick={(event) => event.stopPropagation()}
      onContextMenu={(event) => event.preventDefault()}
    >
      {entry("Preview", props.onPreview, "Space")}
      {entry("Open", () => props.onAction("open"), formatShortcut("Control+Return"))}
      {entry("Show in Files", () => props.onAction("reveal"), formatShortcut("Control+R"))}
      <div className="menu-separator" role="separator" />
      {entry("Copy Image", () => props.onAction("copy_image"), formatShortcut("Control+C"))}
      {entry("Copy Text", () => props.onAction("copy_text"), formatShortcut("Control+T"))}
      {entry("Copy as Markdown", () => props.onAction("copy_markdown"), formatShortcut("Control+Shift+C"))}
      <div className="menu-separator" role="separator" />
      {entry(props.item.favorite ? "Remove from Favourites" : "Add to Favourites", props.onFavorite)}
      {props.collections.map((collection) => (
        <span key={collection.id}>{entry(`Add to ${collection.name}`, () => props.onCollect(collection.id))}</span>
      ))}
      <div className="menu-separator" role="separator" />
      {entry("Move to Trash", props.onTrash, formatShortcut("Control+Delete"), true)}
    </div>
  );
}

export interface SelectionBarProps {
  selected: number;
  collections: Collection[];
  collection: number | null; // the current scope's collection, if it is one
  onBulk: (op: string, value: unknown) => void;
  onClear: () => void;
}

export function SelectionBar(props: SelectionBarProps) {
  const [picking, setPicking] = useState(false);
  const [tagging, setTagging] = useState(false);
  const [tag, setTag] = useState("");
  return (
    <div className="selection-bar pop" role="toolbar" aria-label="Selection">
      <span className="selection-count">{count(props.selected)} selected</span>
      <button type="button" className="bar-button" onClick={() => props.onBulk("favorite", true)}>
        <Star size={14} aria-hidden="true" /> Favourite
      </button>
      {props.collections.length > 0 && (
        <div className="picker-anchor">
          <button type="button" className="bar-button" aria-expanded={picking} onClick={() => setPicking((open) => !open)}>
            Add to Collection <ChevronDown size={12} aria-hidden="true" />
          </button>
          {picking && (
            <CollectionPicker
              collections={props.collections}
              onChoose={(id) => {
                setPicking(false);
                props.onBulk("collect", id);
              }}
            />
          )}
        </div>
      )}
      {tagging ? (
        <form
          className="bar-tag"
          onSubmit={(event) => {
            event.preventDefault();
            const text = tag.trim();
            setTagging(false);
            setTag("");
            if (text !== "") props.onBulk("tag", text);
          }}
        >
          <input
            type="text"
            autoFocus
            aria-label="Tag"
            placeholder="Tag"
            value={tag}
            onChange={(event) => setTag(event.target.value)}
            onBlur={() => setTagging(false)}
          />
        </form>
      ) : (
        <button type="button" className="bar-button" onClick={() => setTagging(true)}>
          <Tag size={14} aria-hidden="true" /> Tag
        </button>
      )}
      {props.collection !== null && (
        <button type="button" className="bar-button" onClick={() => props.onBulk("uncollect", props.collection)}>
          <FolderMinus size={14} aria-hidden="true" /> Remove from Collection
        </button>
      )}
      <button type="button" className="bar-button" onClick={() => props.onBulk("archive", null)}>
        <Archive size={14} aria-hidden="true" /> Archive
      </button>
      <button type="button" className="bar-button danger" onClick={() => props.onBulk("trash", null)}>
        <Trash2 size={14} aria-hidden="true" /> Trash
      </button>
      <button type="button" className="icon-button" aria-label="Clear selection" title="Clear selection" onClick={props.onClear}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export function CollectionPicker({ collections, onChoose }: { collections: Collection[]; onChoose: (id: number) => void }) {
  return (
    <div className="menu picker pop" role="menu" aria-label="Collections">
      {collections.map((collection) => (
        <button key={collection.id} type="button" role="menuitem" className="menu-item" onClick={() => onChoose(collection.id)}>
          <span className="menu-label">{collection.name}</span>
        </button>
      ))}
    </div>
  );
}
