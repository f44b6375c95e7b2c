// The library window's remembered preferences: the grid's density and whether the sidebar is
// hidden, each written to local storage as it changes.

import { useCallback, useState } from "react";

import { DENSITY_KEY, readDensity, readFlag, SIDEBAR_KEY, writeFlag, writeStorage, type Density } from "./logic";

export interface Preferences {
  density: Density;
  setDensity: (value: Density) => void;
  sidebarHidden: boolean;
  toggleSidebar: () => void;
}

export function usePreferences(): Preferences {
  const [density, setDensityState] = useState<Density>(readDensity);
  const [sidebarHidden, setSidebarHidden] = useState(() => readFlag(SIDEBAR_KEY));

  const setDensity = (value: Density) => {
    setDensityState(value);
    writeStorage(DENSITY_KEY, value);
  };
  const toggleSidebar = useCallback(() => {
    setSidebarHidden((hidden) => {
      writeFlag(SIDEBAR_KEY, !hidden);
      return !hidden;
    });
  }, []);

  return { density, setDensity, sidebarHidden, toggleSidebar };
}
