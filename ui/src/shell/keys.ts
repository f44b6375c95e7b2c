// Shortcuts as a Linux desktop writes them for people: "Ctrl+Shift+C", "Alt+Shift+Space",
// "Super+Shift+2". Every key cap, menu entry, title, hint and the shortcut recorder render keys here,
// so no other spelling reaches the screen. Stored shortcuts keep their own form ("Option+Shift+Space");
// only what is shown changes.

// What each part of an accelerator is called on screen, by its lower-case name. The stored form
// names the modifiers after another system: Option is Alt, Command is the Super key of a global
// shortcut, Control is Ctrl.
const KEY_NAMES: Record<string, string> = {
  control: "Ctrl",
  ctrl: "Ctrl",
  // The page's window keys answer to Ctrl on this system.
  commandorcontrol: "Ctrl",
  cmdorctrl: "Ctrl",
  option: "Alt",
  alt: "Alt",
  shift: "Shift",
  command: "Super",
  cmd: "Super",
  super: "Super",
  meta: "Super",
  space: "Space",
  enter: "Return",
  return: "Return",
  escape: "Esc",
  esc: "Esc",
  delete: "Delete",
  backspace: "Backspace",
  tab: "Tab",
  arrowup: "Up",
  arrowdown: "Down",
  arrowleft: "Left",
  arrowright: "Right",
  plus: "+",
  minus: "-",
};

// The parts of an accelerator: split at each plus sign, where a plus sign at the end (or alone) is
// the plus key itself ("Control++" is Ctrl and +).
function parts(text: string): string[] {
  const trimmed = text.trim();
  if (trimmed === "+") return ["+"];
  const plusKey = /\+\s*\+$/.test(trimmed);
  const body = plusKey ? trimmed.replace(/\+\s*\+$/, "") : trimmed;
  const out = body
    .split("+")
    .map((part) => part.trim())
    .filter((part) => part !== "");
  return plusKey ? [...out, "+"] : out;
}

// The display form of an accelerator such as "Option+Shift+Space" ("Alt+Shift+Space") or
// "Control+Backspace" ("Ctrl+Backspace"): each part by its Linux name, any other key in upper case,
// in the order given, joined by plus signs.
export function formatShortcut(text: string): string {
  return parts(text)
    .map((part) => KEY_NAMES[part.toLowerCase()] ?? part.toUpperCase())
    .join("+");
}
