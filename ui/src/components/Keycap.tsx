// A key cap as shortcuts are shown beside menu entries and hints.

export function Keycap({ children }: { children: string }) {
  return <kbd className="keycap">{children}</kbd>;
}
