import type { ReactNode } from "react";

export interface SegmentedOption<T extends string> {
  id: T;
  label: ReactNode;
  title?: string;
}

// A row of mutually exclusive buttons on a shared track; the chosen one is raised.
export function Segmented<T extends string>({
  value,
  options,
  label,
  small = false,
  onChange,
}: {
  value: T;
  options: readonly SegmentedOption<T>[];
  label: string;
  small?: boolean;
  onChange: (id: T) => void;
}) {
  return (
    <div className={small ? "segmented small" : "segmented"} role="group" aria-label={label}>
      {options.map((o) => (
        <button key={o.id} type="button" title={o.title} aria-pressed={value === o.id} onClick={() => onChange(o.id)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}
