// The theme of the windows that do not hold the library data: their own copy of the settings,
// read at start and again when they change.

import { useEffect, useState } from "react";

import { useShellEvent, useTheme } from "../shell/hooks";
import { inShell, invoke } from "../shell/transport";
import type { Settings } from "../shell/types";

export function useWindowTheme(): Settings | null {
  const [settings, setSettings] = useState<Settings | null>(null);
  const load = () => {
    if (!inShell) return;
    invoke("settings").then(setSettings, () => {});
  };
  useEffect(load, []);
  useShellEvent("settings-changed", load);
  useTheme(settings?.theme, settings?.accent, settings?.surface);
  return settings;
}
