// The dimmed layer under a sheet or dialog; pressing on the layer itself (not on what it holds)
// asks to close.

import type { ReactNode } from "react";

export function Backdrop({ onClose, className = "", children }: { onClose?: () => void; className?: string; children: ReactNode }) {
  return (
    <div
      className={`backdrop ${className}`}
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose?.();
      }}
    >
      {children}
    </div>
  );
}
