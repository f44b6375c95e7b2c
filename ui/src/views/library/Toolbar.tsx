// The toolbar: the sidebar toggle, the title, the search field with its modes and filters, and the
// capture button.

import { Camera, PanelLeft, Search, SlidersHorizontal, X } from "lucide-react";
import { useState, type RefObject } from "react";

import { Segmented } from "../../components/Segmented";
import { Spinner } from "../../components/Spinner";
import { counted, formatShortcut } from "../../shell/format";
import type { SearchFilters } from "../../shell/search";
import type { SearchMode } from "../../shell/types";
import { count, type Density } from "./logic";

export interface ToolbarProps {
  title: string;
  library: boolean; // a library scope, not a tidy-up view
  busy: boolean;
  shown: number;
  hasMore: boolean;
  // More items match than the search lists (its text lookup stopped at its bound).
  capped: boolean;
  sidebarHidden: boolean;
  query: string;
  mode: SearchMode;
  filters: SearchFilters;
  density: Density;
  captureShortcut: string;
  searchRef: RefObject<HTMLInputElement | null>;
  onToggleSidebar: () => void;
  onQuery: (query: string) => void;
  onMode: (mode: SearchMode) => void;
  onFilters: (filters: SearchFilters) => void;
  onDensity: (density: Density) => void;
  onSearchEnter: () => void;
  onCapture: () => void;
}

const MODES: { value: SearchMode; label: string }[] = [
  { value: "all", label: "All" },
  { value: "text", label: "Text" },
  { value: "visual", label: "Visual" },
];

const DENSITIES: { value: Density; label: string }[] = [
  { value: "small", label: "S" },
  { value: "medium", label: "M" },
  { value: "large", label: "L" },
];

export function Toolbar(props: ToolbarProps) {
  const { filters } = props;
  const [filtersOpen, setFiltersOpen] = useState(false);
  const filtering = filters.from !== "" || filters.to !== "" || filters.sort !== "date";
  const toggleLabel = props.sidebarHidden ? "Show sidebar" : "Hide sidebar";
  return (
    <header className="toolbar">
      <button
        type="button"
        className={props.sidebarHidden ? "icon-button" : "icon-button on"}
        aria-label={toggleLabel}
        aria-pressed={!props.sidebarHidden}
        title={`${toggleLabel} (${formatShortcut("Control+Alt+S")})`}
        onClick={props.onToggleSidebar}
      >
        <PanelLeft size={16} aria-hidden="true" />
      </button>
      <div className="toolbar-heading">
        <h1 className="toolbar-title" data-testid="title">
          {props.title}
        </h1>
        {props.library && (
          <span className="toolbar-subtitle" data-testid="item-count">
            {props.busy
              ? "Searching…"
              : props.hasMore || props.capped
                ? `${count(props.shown)}+ items`
                : counted(props.shown, "item")}
          </span>
        )}
      </div>
      {props.library && (
        <>
          <div className="search-field">
            <Search size={14} aria-hidden="true" />
            <input
              ref={props.searchRef}
              type="text"
              aria-label="Search"
              placeholder="Search words, or describe an image"
              value={props.query}
              spellCheck={false}
              onChange={(event) => props.onQuery(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter" && !event.nativeEvent.isComposing) {
                  event.preventDefault();
                  props.onSearchEnter();
                }
              }}
            />
            {props.busy ? (
              <Spinner small label="Searching" />
            ) : (
              props.query !== "" && (
                <button type="button" className="clear-button" aria-label="Clear search" onClick={() => props.onQuery("")}>
                  <X size={10} aria-hidden="true" />
                </button>
              )
            )}
          </div>
          <Segmented label="Search mode" value={props.mode} options={MODES} onChange={props.onMode} />
          <div className="filters-anchor">
            <button
              type="button"
              className={filtering ? "icon-button on" : "icon-button"}
              aria-label="Filters"
              aria-expanded={filtersOpen}
              title="Filters"
              onClick={() => setFiltersOpen((open) => !open)}
            >
              <SlidersHorizontal size={16} aria-hidden="true" />
            </button>
            {filtersOpen && (
              <div className="popover filters pop" role="dialog" aria-label="Filters">
                <label className="filter-row">
                  <span>Sort</span>
                  <select value={filters.sort} onChange={(event) => props.onFilters({ ...filters, sort: event.target.value })}>
                    <option value="date">Newest first</option>
                    <option value="oldest">Oldest first</option>
                    <option value="name">Name</option>
                    <option value="size">Largest first</option>
                  </select>
                </label>
                <label className="filter-row">
                  <span>From</span>
                  <input type="date" className={filters.from ? undefined : "unset"} value={filters.from} onChange={(event) => props.onFilters({ ...filters, from: event.target.value })} />
                </label>
                <label className="filter-row">
                  <span>To</span>
                  <input type="date" className={filters.to ? undefined : "unset"} value={filters.to} onChange={(event) => props.onFilters({ ...filters, to: event.target.value })} />
                </label>
                <div className="filter-row">
                  <span>Size</span>
                  <Segmented small label="Size" value={props.density} options={DENSITIES} onChange={props.onDensity} />
                </div>
                <button type="button" className="link-button" onClick={() => props.onFilters({ from: "", to: "", sort: "date" })}>
                  Reset filters
                </button>
              </div>
            )}
          </div>
        </>
      )}
      <button
        type="button"
        className="tool-button primary"
        title={`Capture region (${formatShortcut(props.captureShortcut)})`}
        onClick={props.onCapture}
      >
        <Camera size={14} aria-hidden="true" /> Capture
      </button>
    </header>
  );
}
