// The turning ring shown while something loads.

export function Spinner({ label = "Loading", small = false }: { label?: string; small?: boolean }) {
  return <span className={small ? "spinner small" : "spinner"} role="progressbar" aria-label={label} />;
}
