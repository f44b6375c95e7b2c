// The shell's folder dialog: one folder chosen by the user, or null when the dialog was cancelled.
// Native code answers the host command "choose_folder" with the chosen path; the path is granted to
// nothing and is only handed back to commands that check it themselves.

import { chooseFolderDialog } from "../../shell/transport";

export const chooseDirectory = (title: string): Promise<string | null> => chooseFolderDialog(title);
