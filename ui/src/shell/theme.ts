// Theme, accent and surface: the document attributes and the accent colour the style sheet reads.

export interface Accent {
  id: string;
  label: string;
  light: string;
  dark: string;
}

export const ACCENTS: readonly Accent[] = [
  { id: "graphite", label: "Graphite", light: "#55565e", dark: "#b4b5be" },
  { id: "ocean", label: "Ocean", light: "#2463eb", dark: "#6f9dff" },
  { id: "forest", label: "Forest", light: "#23845a", dark: "#5cc896" },
  { id: "violet", label: "Violet", light: "#6d48d9", dark: "#a88cff" },
  { id: "amber", label: "Amber", light: "#b86e0c", dark: "#f2b24c" },
  { id: "rose", label: "Rose", light: "#cc3a62", dark: "#ff7c9f" },
];

export interface Surface {
  id: string;
  label: string;
  hint: string;
}

export const SURFACES: readonly Surface[] = [
  { id: "standard", label: "Standard", hint: "Neutral greys" },
  { id: "paper", label: "Paper", hint: "Warm and soft" },
  { id: "midnight", label: "Midnight", hint: "True black in dark mode" },
];

export type ResolvedTheme = "light" | "dark";

export const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemIsDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

// Sets the document's theme, surface and accent; yields the resolved theme. A missing or unknown
// theme follows the system, a missing surface is "standard", an unknown accent is graphite.
export function applyTheme(theme?: string | null, accent?: string | null, surface?: string | null): ResolvedTheme {
  const resolved: ResolvedTheme =
    theme === "light" || theme === "dark" ? theme : systemIsDark() ? "dark" : "light";
  const root = document.documentElement;
  root.setAttribute("data-theme", resolved);
  root.setAttribute("data-surface", surface || "standard");
  const row = ACCENTS.find((a) => a.id === accent) ?? ACCENTS[0];
  root.style.setProperty("--accent", resolved === "dark" ? row.dark : row.light);
  root.style.colorScheme = resolved;
  return resolved;
}
