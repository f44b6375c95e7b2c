// The sidebar: the library's scopes, the tidy-up views, categories, collections and folders, and the
// indexing state with the way to the settings.

import {
  BarChart3,
  Braces,
  Camera,
  Copy,
  FileText,
  Folder as FolderIcon,
  FolderPlus,
  Image,
  Images,
  LayoutGrid,
  Library,
  MessageSquare,
  Monitor,
  Mountain,
  Newspaper,
  Plus,
  Receipt,
  Settings,
  Sparkles,
  Star,
  TriangleAlert,
  type LucideIcon,
} from "lucide-react";
import { useState, type ReactNode } from "react";

import { Keycap } from "../../components/Keycap";
import { formatShortcut } from "../../shell/keys";
import type { Collection, Facets, Folder, Status } from "../../shell/types";
import {
  categoryRows,
  collectionScope,
  count,
  folderScope,
  indexingDot,
  indexingText,
  libraryRows,
  type Scope,
  type View,
} from "./logic";

const ICONS: Record<string, LucideIcon> = {
  grid: LayoutGrid,
  monitor: Monitor,
  camera: Camera,
  image: Image,
  pdf: FileText,
  star: Star,
  code: Braces,
  chat: MessageSquare,
  receipt: Receipt,
  error: TriangleAlert,
  post: Newspaper,
  document: FileText,
  chart: BarChart3,
  photo: Mountain,
};

export interface SidebarProps {
  view: View;
  status: Status;
  facets: Facets;
  collections: Collection[];
  folders: Folder[];
  onView: (view: View) => void;
  onAddFolder: () => void;
  onCreateCollection: (name: string) => void;
  onRenameCollection: (id: number, name: string) => void;
  onDeleteCollection: (collection: Collection) => void;
  onDropOnCollection: (id: number) => void;
  onOpenSettings: () => void;
}

function viewId(view: View): string {
  return view.type === "library" ? view.scope.id : view.type;
}

export function Sidebar(props: SidebarProps) {
  const { status, facets, collections, folders } = props;
  const current = viewId(props.view);
  const [creating, setCreating] = useState(false);
  const [renaming, setRenaming] = useState<number | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; collection: Collection } | null>(null);
  const [dropTarget, setDropTarget] = useState<number | null>(null);

  const choose = (scope: Scope) => props.onView({ type: "library", scope });
  const categories = categoryRows(facets);

  return (
    <aside className="sidebar" onClick={() => setMenu(null)}>
      <div className="sidebar-top" />
      <nav aria-label="Library" className="sidebar-nav">
        <Group title="Library">
          {libraryRows(status, facets).map((row) => (
            <Row
              key={row.scope.id}
              icon={ICONS[row.icon] ?? Images}
              label={row.scope.label}
              count={row.count}
              active={current === row.scope.id}
              onClick={() => choose(row.scope)}
            />
          ))}
        </Group>
        <Group title="Tidy Up">
          <Row icon={Sparkles} label="Clean Up" active={current === "cleanup"} onClick={() => props.onView({ type: "cleanup" })} />
          <Row
            icon={Copy}
            label="Duplicates"
            count={facets.duplicates}
            active={current === "duplicates"}
            onClick={() => props.onView({ type: "duplicates" })}
          />
        </Group>
        {categories.length > 0 && (
          <Group title="Kinds">
            {categories.map((row) => (
              <Row
                key={row.scope.id}
                icon={ICONS[row.icon] ?? Images}
                label={row.scope.label}
                count={row.count}
                active={current === row.scope.id}
                onClick={() => choose(row.scope)}
              />
            ))}
          </Group>
        )}
        <Group
          title="Collections"
          action={
            <button type="button" className="heading-button" aria-label="New collection" title="New collection" onClick={() => setCreating(true)}>
              <Plus size={14} aria-hidden="true" />
            </button>
          }
        >
          {collections.map((collection) => {
            const scope = collectionScope(collection);
            if (renaming === collection.id)
              return (
                <NameInput
                  key={collection.id}
                  initial={collection.name}
                  label="Collection name"
                  onSubmit={(name) => {
                    setRenaming(null);
                    props.onRenameCollection(collection.id, name);
                  }}
                  onCancel={() => setRenaming(null)}
                />
              );
            return (
              <Row
                key={collection.id}
                icon={Library}
                label={collection.name}
                active={current === scope.id}
                dropping={dropTarget === collection.id}
                onClick={() => choose(scope)}
                onDoubleClick={() => setRenaming(collection.id)}
                onContextMenu={(event) => {
                  event.preventDefault();
                  event.stopPropagation();
                  setMenu({ x: event.clientX, y: event.clientY, collection });
                }}
                onDragOver={(event) => {
                  event.preventDefault();
                  setDropTarget(collection.id);
                }}
                onDragLeave={() => setDropTarget(null)}
                onDrop={(event) => {
                  event.preventDefault();
                  setDropTarget(null);
                  props.onDropOnCollection(collection.id);
                }}
              />
            );
          })}
          {creating && (
            <NameInput
              initial=""
              label="Collection name"
              placeholder="Collection name"
              closeWhenEmpty
              onSubmit={(name) => {
                setCreating(false);
                if (name.trim() !== "") props.onCreateCollection(name);
              }}
              onCancel={() => setCreating(false)}
            />
          )}
          {collections.length === 0 && !creating && <div className="sidebar-note">Group references by project.</div>}
        </Group>
        <Group
          title="Folders"
          action={
            <button type="button" className="heading-button" aria-label="Add folder" title="Add folder" onClick={props.onAddFolder}>
              <Plus size={14} aria-hidden="true" />
            </button>
          }
        >
          {folders.map((folder) => {
            const scope = folderScope(folder);
            return (
              <Row
                key={folder.path}
                icon={folder.available ? FolderIcon : FolderPlus}
                label={scope.label}
                title={folder.path}
                active={current === scope.id}
                onClick={() => choose(scope)}
              />
            );
          })}
          {folders.length === 0 && <Row icon={FolderPlus} label="Add a folder" muted onClick={props.onAddFolder} />}
        </Group>
      </nav>
      <footer className="sidebar-footer">
        <div className="indexing-state">
          <span className={`state-dot ${indexingDot(status)}`} aria-hidden="true" />
          <span data-testid="indexing-state">{indexingText(status)}</span>
        </div>
        <button type="button" className="sidebar-row" onClick={props.onOpenSettings}>
          <Settings size={16} aria-hidden="true" />
          <span className="row-label">Settings</span>
          <Keycap>{formatShortcut("Control+,")}</Keycap>
        </button>
      </footer>
      {menu && (
        <div className="menu pop" role="menu" style={{ left: menu.x, top: menu.y }} onClick={(event) => event.stopPropagation()}>
          <button
            type="button"
            role="menuitem"
            className="menu-item"
            onClick={() => {
              setMenu(null);
              setRenaming(menu.collection.id);
            }}
          >
            Rename
          </button>
          <button
            type="button"
            role="menuitem"
            className="menu-item danger"
            onClick={() => {
              setMenu(null);
              props.onDeleteCollection(menu.collection);
            }}
          >
            Delete Collection
          </button>
        </div>
      )}
    </aside>
  );
}

function Group({ title, action, children }: { title: string; action?: ReactNode; children: ReactNode }) {
  return (
    <section className="sidebar-group" aria-label={title}>
      <h2 className="sidebar-heading">
        <span>{title}</span>
        {action}
      </h2>
      {children}
    </section>
  );
}

interface RowProps {
  icon: LucideIcon;
  label: string;
  count?: number;
  active?: boolean;
  muted?: boolean;
  dropping?: boolean;
  title?: string;
  onClick: () => void;
  onDoubleClick?: () => void;
  onContextMenu?: (event: React.MouseEvent) => void;
  onDragOver?: (event: React.DragEvent) => void;
  onDragLeave?: () => void;
  onDrop?: (event: React.DragEvent) => void;
}

function Row({ icon: Icon, label, count: n = 0, active, muted, dropping, title, ...on }: RowProps) {
  const classes = ["sidebar-row", active ? "active" : "", muted ? "muted" : "", dropping ? "dropping" : ""].join(" ");
  return (
    <button
      type="button"
      className={classes}
      aria-current={active ? "true" : undefined}
      title={title ?? label}
      onClick={on.onClick}
      onDoubleClick={on.onDoubleClick}
      onContextMenu={on.onContextMenu}
      onDragOver={on.onDragOver}
      onDragLeave={on.onDragLeave}
      onDrop={on.onDrop}
    >
      <Icon size={16} aria-hidden="true" />
      <span className="row-label">{label}</span>
      {n > 0 && <span className="row-count">{count(n)}</span>}
    </button>
  );
}

// The inline name field of a new or renamed collection: Enter submits, Escape cancels; leaving it
// cancels (a new collection's field closes only while it is empty).
function NameInput({
  initial,
  label,
  placeholder,
  closeWhenEmpty = false,
  onSubmit,
  onCancel,
}: {
  initial: string;
  label: string;
  placeholder?: string;
  closeWhenEmpty?: boolean;
  onSubmit: (name: string) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  return (
    <form
      className="sidebar-input"
      onSubmit={(event) => {
        event.preventDefault();
        onSubmit(text);
      }}
    >
      <input
        type="text"
        autoFocus
        aria-label={label}
        placeholder={placeholder}
        value={text}
        onChange={(event) => setText(event.target.value)}
        onFocus={(event) => event.currentTarget.select()}
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.stopPropagation();
            onCancel();
          }
        }}
        onBlur={() => {
          if (!closeWhenEmpty || text.trim() === "") onCancel();
        }}
      />
    </form>
  );
}
