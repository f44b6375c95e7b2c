// The shell's folder dialog: one folder chosen by the user, or null when the dialog was cancelled.
// Native code answers the command "choose_folder" with the chosen path; the path is granted to
// nothing and is only handed back to commands that check it themselves.

import { invokeCommand } from "../../shell/transport";

export async function chooseDirectory(title: string): Promise<string | null> {
  const path = await invokeCommand<string | null>("choose_folder", { title });
  return typeof path === "string" && path !== "" ? path : null;
}
