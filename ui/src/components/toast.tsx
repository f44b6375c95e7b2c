// Short success messages at the bottom of a window: each one removes only itself after its time,
// so a newer toast keeps its own full time.

import { Check } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";

export function useToast(duration: number): [string, (text: string) => void] {
  const [toast, setToast] = useState<{ id: number; text: string } | null>(null);
  const next = useRef(0);
  const timers = useRef<number[]>([]);
  const show = useCallback(
    (text: string) => {
      const id = ++next.current;
      setToast({ id, text });
      timers.current.push(
        window.setTimeout(() => setToast((current) => (current?.id === id ? null : current)), duration),
      );
    },
    [duration],
  );
  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);
  return [toast?.text ?? "", show];
}

export function Toast({ text }: { text: string }) {
  return (
    <div className="toast-region" aria-live="polite">
      {text && (
        <div className="toast pop" role="status">
          <Check size={14} aria-hidden="true" />
          <span>{text}</span>
        </div>
      )}
    </div>
  );
}
