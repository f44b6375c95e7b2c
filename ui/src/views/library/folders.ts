// The folder dialog as the library window opens it.

import { chooseFolderDialog } from "../../shell/transport";

export const FOLDER_DIALOG_TITLE = "Choose a folder of screenshots or images";

// One directory; null when the user cancelled.
export function pickFolder(title: string = FOLDER_DIALOG_TITLE): Promise<string | null> {
  return chooseFolderDialog(title);
}
