import "./controls.css";

// An on/off switch that shows a value and reports the press; the owner decides what it saves.
export function Switch({ checked, label, onToggle }: { checked: boolean; label: string; onToggle: () => void }) {
  return (
    <button type="button" role="switch" className="switch" aria-checked={checked} aria-label={label} onClick={onToggle} />
  );
}
