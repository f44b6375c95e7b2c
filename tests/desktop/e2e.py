#!/usr/bin/env python3
"""The flows a person uses, end to end in the real application on a virtual display.

Run by CTest as `xvfb-run -a dbus-run-session -- python3 e2e.py BUILD_DIR SOURCE_DIR PIECE`, one
piece per test so they run side by side:
- editor: the capture shortcut, a rectangle dragged out on the screen, a mark drawn in the editor,
  Copy (a PNG with the mark on the clipboard), Text (the words on the clipboard), Save (the file in
  the capture folder, with the mark, then found by a search in the library window); every form of
  request body through the real bridge.
- library: a right click where the page has no menu; the preview's tag typed and kept after
  Escape, the favourite, its copies, Show in Files without a file manager; a collection created,
  filled, renamed and deleted (its confirmation declined, then accepted); one item trashed (the
  file in the Trash with its .trashinfo), two trashed after a confirmation.
- tidy: Clean Up (select, deselect, archive), Duplicates, the shortcut recorder (the new keys then
  open quick search), quick search (type, Return, Escape), the Clear library confirmation.
tests/desktop/e2e_driver.js plays each piece inside the windows through the page's own buttons and
keys; this script does what only the outside can (real drags and key presses, answering the
shell's dialogs) and checks what a person gets: the clipboard, files, windows and dialogs.
Screenshots are left in BUILD_DIR/e2e-PIECE/. Each piece also writes the commands its pages
called to BUILD_DIR/e2e-PIECE/commands.json; the piece "commands" (run after the others) checks
that together they called every command the page can call.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from desktop_support import (FAILURES, app_env, end_app, finish, link_models, run, share_with_bus, visible_windows,
                             wait_for)
from desktop_support import check as _check


def check(what, ok, detail=""):
    _check(bool(ok), what, detail)

BUILD, SOURCE, PIECE = sys.argv[1], sys.argv[2], sys.argv[3]
APP = os.path.join(BUILD, "tavrine")
HARNESS = os.path.join(BUILD, "tavrine-commands")
FIXTURES = os.path.join(SOURCE, "tests/fixtures/images")
SHOTS = os.path.join(BUILD, f"e2e-{PIECE}")
TITLES = {"main": "Tavrine", "editor": "Tavrine Capture", "quick": "Tavrine Search"}
# The editor's first colour, which its marks are drawn in.
MARK = "#ff3b30"
WORDS_IMAGE_SIZE = (1000, 420)

# Commands the page calls that no piece reaches yet: the model download (the network), installing
# an update (a signed release), quitting, and the drags that hand a file to another application.
NOT_DRIVEN = {"download_models", "install_update", "install_ready", "quit", "drag_image", "drag_capture"}


def words_image(path, lines):
    """A white picture with black words at its top left, the rest empty for marks."""
    width, height = WORDS_IMAGE_SIZE
    args = ["convert", "-size", f"{width}x{height}", "xc:white", "-fill", "black", "-pointsize", "56"]
    for i, line in enumerate(lines):
        args += ["-annotate", f"+30+{90 + 90 * i}", line]
    r = run(args + [path])
    if r.returncode != 0:
        raise RuntimeError(r.stderr)


def mark_pixels(path):
    """How many pixels of a PNG are the editor's mark colour."""
    r = run(["convert", path, "-alpha", "off", "-fuzz", "12%", "-fill", "black", "+opaque", MARK, "-fill", "white",
             "-opaque", MARK, "-format", "%[fx:round(mean*w*h)]", "info:"])
    return int(r.stdout.strip()) if r.stdout.strip().isdigit() else -1


def png_size(path):
    r = run(["identify", "-format", "%w %h", path])
    parts = r.stdout.split()
    return (int(parts[0]), int(parts[1])) if r.returncode == 0 and len(parts) == 2 else None


def window_id(label):
    found = visible_windows(TITLES[label])
    return found[-1] if found else None


def window_box(wid):
    """Where a window's own area lies on the screen: x, y, width, height."""
    out = run(["xwininfo", "-id", wid]).stdout
    value = lambda name: int(re.search(name + r":\s+(-?\d+)", out).group(1))
    return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")


def window_origin(wid):
    return window_box(wid)[:2]


def screenshot(name, wid=None):
    """The screen, or the part of it that a window covers (a web view's own window reads black)."""
    path = os.path.join(SHOTS, f"{name}.png")
    args = ["import", "-window", "root"]
    if wid:
        x, y, w, h = window_box(wid)
        args += ["-crop", f"{w}x{h}+{x}+{y}"]
    run(args + [path])
    return path


def ocr(path):
    return run(["tesseract", path, "-", "--psm", "6"]).stdout


def dialog_windows():
    """The shell's confirmations on screen: windows of the role the shell gives them."""
    found = []
    for wid in run(["xdotool", "search", "--onlyvisible", "--name", "."]).stdout.split():
        role = run(["xprop", "-id", wid, "WM_WINDOW_ROLE"]).stdout
        if '"confirmation"' in role:
            found.append(wid)
    return found


class Suite:
    def __init__(self, tmp):
        self.tmp = tmp
        self.home = os.path.join(tmp, "home")
        self.library = os.path.join(tmp, "data", "app.tavrine.Tavrine")
        self.pictures = os.path.join(self.home, "Pictures")
        self.shots = os.path.join(self.pictures, "Shots")
        self.desktop = os.path.join(self.home, "Desktop")
        self.more = os.path.join(self.home, "More")
        self.out = os.path.join(tmp, "driver.jsonl")
        self.read = 0
        self.called = set()
        self.pending = []  # (what, condition, action): waits that must not stop the reading
        self.done = False
        self.quick_after = False
        self.started = set()
        for d in (self.home, self.shots, self.desktop, SHOTS):
            os.makedirs(d, exist_ok=True)
        link_models(BUILD, self.library)
        self.env = app_env(tmp, self.home, "en_US.UTF-8", XDG_DATA_HOME=os.path.join(tmp, "data"),
                           TAVRINE_TEST_OUT=self.out, TAVRINE_TEST_LABELS="main,editor,quick")
        share_with_bus(self.env)

    # ---- the library before the application starts ----

    def index(self, folders):
        """Indexes the folders with the command harness, as the application would have."""
        lines = [json.dumps({"command": "add_folder", "args": {"path": f}}) for f in folders]
        lines.append(json.dumps({"wait": "idle"}))
        lines.append(json.dumps({"command": "status", "args": {}}))
        r = subprocess.run([HARNESS, self.library], input="\n".join(lines) + "\n", capture_output=True, text=True,
                           timeout=300, env=self.env)
        answers = [json.loads(l) for l in r.stdout.splitlines() if l.startswith("{") and '"event"' not in l[:10]]
        status = answers[-1].get("ok", {}) if answers else {}
        return status.get("indexed", 0)

    # ---- the driver's messages ----

    def messages(self):
        if not os.path.exists(self.out):
            return []
        with open(self.out) as f:
            lines = f.readlines()
        fresh = lines[self.read:]
        # A line still being written waits for the next look.
        if fresh and not fresh[-1].endswith("\n"):
            fresh = fresh[:-1]
        self.read += len(fresh)
        return [json.loads(l) for l in fresh if l.strip()]

    def go(self, label):
        wid = wait_for(f"the window {label}", lambda: window_id(label), 30)
        run(["xdotool", "windowactivate", "--sync", wid])
        time.sleep(0.2)
        run(["xdotool", "key", "--clearmodifiers", "F12"])

    def handle(self, m):
        label = m.get("label")
        if "called" in m:
            self.called.add(m["called"])
        elif "check" in m:
            check(m["check"], m["ok"], m.get("detail", ""))
        elif "error" in m:
            check(f"the {label} page played its part", False, m["error"])
            self.done = True
        elif m.get("done"):
            self.done = True
        elif "expect" in m:
            getattr(self, "expect_" + m["expect"].replace("-", "_"))(m)
        elif "ask" in m:
            print(f"ask  {label}: {m['ask']}", flush=True)
            getattr(self, "ask_" + m["ask"].replace("-", "_"))(m)

    def loop(self, seconds):
        end = time.monotonic() + seconds
        while not self.done:
            if self.app.poll() is not None:
                check("the application keeps running", False, f"it ended with status {self.app.returncode}")
                return
            for m in self.messages():
                self.handle(m)
            for entry in list(self.pending):
                what, condition, action = entry
                if condition():
                    self.pending.remove(entry)
                    action()
            if time.monotonic() > end:
                check("the piece ends in time", False, f"still waiting for {[p[0] for p in self.pending]}")
                return
            time.sleep(0.1)

    # ---- what the driver asks of the outside ----

    def ask_capture(self, m):
        # Words on the screen to capture, above the library window.
        picture = os.path.join(self.tmp, "words.png")
        words_image(picture, ["Quarterly invoice", "harbour lantern"])
        self.viewer = subprocess.Popen(["display", "-title", "words", "-geometry", "+40+40", picture], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wid = wait_for("the words on the screen", lambda: visible_windows("words"), 30)[0]
        run(["xdotool", "windowactivate", "--sync", wid])
        x, y = window_origin(wid)
        time.sleep(0.5)
        # The capture shortcut, then the rectangle dragged out over the words.
        run(["xdotool", "key", "alt+shift+2"])

        def tool_running():
            return run(["pgrep", "-P", str(self.app.pid), "maim"]).returncode == 0

        wait_for("the screenshot tool", tool_running, 30)
        # The tool takes the pointer a moment after it starts.
        time.sleep(1.5)
        w, h = WORDS_IMAGE_SIZE
        run(["xdotool", "mousemove", str(x + 5), str(y + 5), "sleep", "0.3", "mousedown", "1", "sleep", "0.2",
             "mousemove", str(x + 300), str(y + 200), "sleep", "0.2", "mousemove", str(x + w - 5), str(y + h - 5),
             "sleep", "0.2", "mouseup", "1"])
        editor = wait_for("the capture editor", lambda: window_id("editor"), 60)
        check("the capture shortcut and a dragged rectangle open the editor", editor)
        self.viewer.terminate()
        self.go("main")

    def ask_draw(self, m):
        wid = window_id("editor")
        run(["xdotool", "windowactivate", "--sync", wid])
        time.sleep(0.5)
        x, y = window_origin(wid)
        r = m["rect"]
        # A rectangle in the empty lower right of the picture, away from the words.
        print(f"draw over {r} in the editor at {x},{y}", flush=True)
        x0, y0 = x + r["x"] + int(r["width"] * 0.62), y + r["y"] + int(r["height"] * 0.62)
        x1, y1 = x + r["x"] + int(r["width"] * 0.92), y + r["y"] + int(r["height"] * 0.9)
        run(["xdotool", "mousemove", str(x0), str(y0), "sleep", "0.2", "mousedown", "1", "sleep", "0.1", "mousemove", str((x0 + x1) // 2),
             str((y0 + y1) // 2), "sleep", "0.1", "mousemove", str(x1), str(y1), "sleep", "0.1", "mouseup", "1"])
        time.sleep(0.5)
        screenshot("editor-drawn", wid)
        self.go("editor")

    def ask_clipboard_image(self, m):
        path = os.path.join(SHOTS, f"clipboard-{m['seq']}.png")

        def read():
            targets = run(["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"]).stdout.split()
            if "image/png" not in targets:
                return False
            with open(path, "wb") as f:
                subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"], stdout=f, timeout=30)
            return png_size(path) is not None

        try:
            wait_for("a PNG on the clipboard", read, 20)
        except TimeoutError:
            pass
        size = png_size(path) if os.path.exists(path) else None
        check(f"{m['label']}: the clipboard holds a PNG", size is not None, path)
        if m.get("drawn"):
            check("the copied PNG holds the drawn mark", size and mark_pixels(path) > 200, f"{mark_pixels(path)} pixels")
        if m.get("width"):
            check("the copied PNG is the item's image", size == (m["width"], m["height"]), size)
        self.go(m["label"])

    def ask_clipboard_text(self, m):
        def read():
            r = run(["xclip", "-selection", "clipboard", "-o"])
            return r.stdout if all(w in r.stdout for w in m["words"]) else None

        try:
            got = wait_for("the words on the clipboard", read, 20)
        except TimeoutError:
            got = run(["xclip", "-selection", "clipboard", "-o"]).stdout
        check(f"{m['label']}: the clipboard holds the words", all(w in got for w in m["words"]), repr(got[:200]))
        self.go(m["label"])

    def saved_captures(self):
        return [n for n in os.listdir(self.desktop) if n.startswith("Tavrine Capture") and n.endswith(".png")]

    def ask_saved_file(self, m):
        names = self.saved_captures()
        check("Save puts one file in the capture folder", len(names) == 1, names)
        if names:
            path = os.path.join(self.desktop, names[0])
            check("the saved file holds the drawn mark", mark_pixels(path) > 200, f"{mark_pixels(path)} pixels")
            shutil.copy(path, os.path.join(SHOTS, "saved.png"))
        self.go("editor")

    def ask_saved(self, m):
        # The library window searches once the editor is done with.
        def closed():
            return self.saved_captures() and not window_id("editor")

        def then():
            check("Done closes the editor", True)
            self.go("main")

        self.pending.append(("the editor to close after saving", closed, then))

    def expect_confirm(self, m):
        """A confirmation: the shell's own dialog, titled with the application's name, holding the
        page's question; answered with Return (OK) or Escape (Cancel)."""
        try:
            wid = wait_for("the confirmation", lambda: dialog_windows(), 20)[0]
        except TimeoutError:
            check("a confirmation opens as the shell's dialog", False, "no dialog window")
            shot = screenshot(f"no-dialog-{len(FAILURES)}")
            print(f"see {shot}", flush=True)
            return
        time.sleep(0.4)
        title = run(["xdotool", "getwindowname", wid]).stdout.strip()
        check("the confirmation is titled Tavrine", title == "Tavrine", title)
        shot = screenshot(f"confirm-{'-'.join(m['words'][0].split())}-{m['answer']}", wid)
        seen = " ".join(ocr(shot).split())
        check(f"the confirmation asks {m['words']}", all(w.lower() in seen.lower() for w in m["words"]), seen)
        run(["xdotool", "windowactivate", "--sync", wid])
        run(["xdotool", "key", "Return" if m["answer"] == "ok" else "Escape"])
        wait_for("the confirmation to close", lambda: not dialog_windows(), 20)

    def ask_right_click(self, m):
        wid = window_id("main")
        x, y = window_origin(wid)
        px, py = x + int(m["at"]["x"]), y + int(m["at"]["y"])
        region = f"180x160+{px + 2}+{py + 2}"
        before = os.path.join(SHOTS, "right-click-before.png")
        after = os.path.join(SHOTS, "right-click-after.png")
        run(["xdotool", "mousemove", str(px), str(py)])
        time.sleep(0.5)
        run(["import", "-window", "root", "-crop", region, before])
        run(["xdotool", "click", "3"])
        time.sleep(1.0)
        run(["import", "-window", "root", "-crop", region, after])
        screenshot("right-click-window", wid)
        diff = run(["compare", "-metric", "AE", before, after, "null:"]).stderr.strip()
        changed = int(float(diff)) if re.fullmatch(r"[0-9.e+]+", diff) else -1
        check("a right click where the page has no menu shows no menu", changed == 0, f"{diff} pixels changed")
        # Closes a menu if one opened, so the rest can go on.
        run(["xdotool", "key", "Escape"])
        time.sleep(0.3)
        self.go("main")

    def ask_trashed(self, m):
        trash = os.path.join(self.env["XDG_DATA_HOME"], "Trash")
        names = m.get("either") or m.get("names") or [m["name"]]
        wanted = 1 if m.get("either") else len(names)

        def found():
            files = os.listdir(os.path.join(trash, "files")) if os.path.isdir(os.path.join(trash, "files")) else []
            hits = [n for n in files if n in names]
            return hits if len(hits) >= wanted else None

        try:
            gone = wait_for("the files in the Trash", found, 20)
        except TimeoutError:
            gone = found() or []
        check(f"{' and '.join(names) if wanted > 1 else names[0]} in the Trash", len(gone) == wanted, gone)
        for n in gone:
            info = os.path.join(trash, "info", n + ".trashinfo")
            text = open(info).read() if os.path.exists(info) else ""
            check(f"{n} has its .trashinfo", "[Trash Info]" in text and "Path=" in text, text[:200])
            check(f"{n} left its folder", not os.path.exists(os.path.join(self.shots, n)))
        self.go("main")

    def ask_archived(self, m):
        archive = os.path.join(self.pictures, "Tavrine Archive")

        def archived():
            return sorted(n for _, _, names in os.walk(archive) for n in names)

        def moved():
            return all(n in archived() for n in m["names"])

        try:
            wait_for("the archived files", moved, 20)
        except TimeoutError:
            pass
        got = archived()
        check("Archive moves the chosen screenshots to Pictures/Tavrine Archive", moved(), got)
        check("the deselected screenshot stays where it was", os.path.exists(os.path.join(self.shots, m["kept"])) and
              m["kept"] not in got, got)
        self.go("main")

    def ask_keys(self, m):
        wid = window_id(m["label"])
        if wid:
            run(["xdotool", "windowactivate", "--sync", wid])
        time.sleep(0.3)
        if m.get("type"):
            run(["xdotool", "type", "--delay", "60", m["type"]])
            time.sleep(1.0)
        for k in m.get("keys", []):
            run(["xdotool", "key", k])
            time.sleep(0.6)
        if m["label"] == "quick" and wid and not m.get("hides"):
            screenshot(f"quick-{m['seq']}", wid)
        if m.get("hides"):
            try:
                wait_for("quick to hide", lambda: not visible_windows(TITLES["quick"]), 20)
                check("Escape clears, then hides quick search", True)
            except TimeoutError:
                check("Escape clears, then hides quick search", False, "still shown")
            if self.quick_after:
                self.quick_after = False
                self.go("main")
            return
        self.go(m["label"])

    def ask_quick_by_new_shortcut(self, m):
        time.sleep(0.5)
        run(["xdotool", "key", m["keys"]])
        try:
            wait_for("quick to show", lambda: window_id("quick"), 20)
            check("the recorded shortcut opens quick search", True)
        except TimeoutError:
            check("the recorded shortcut opens quick search", False)
            self.go("main")
            return
        screenshot("quick-shown", window_id("quick"))
        self.quick_after = True
        # The quick page starts its part once it asks.
        self.pending.append(("the quick page", lambda: "quick" in self.started, lambda: self.go("quick")))

    def tool_running(self):
        return run(["pgrep", "-P", str(self.app.pid), "maim"]).returncode == 0

    def ask_capture_small(self, m):
        """A small rectangle dragged out for the toolbar's Capture; Escape then closes the editor."""
        try:
            wait_for("the screenshot tool", self.tool_running, 30)
            time.sleep(1.5)
            run(["xdotool", "mousemove", "200", "200", "sleep", "0.3", "mousedown", "1", "sleep", "0.2", "mousemove",
                 "260", "240", "sleep", "0.2", "mousemove", "320", "280", "sleep", "0.2", "mouseup", "1"])
            editor = wait_for("the capture editor", lambda: window_id("editor"), 60)
            check("the toolbar's Capture and a dragged rectangle open the editor", editor)
            run(["xdotool", "windowactivate", "--sync", editor])
            time.sleep(1.0)
            run(["xdotool", "key", "Escape"])
            wait_for("the editor to close", lambda: not window_id("editor"), 20)
            check("Escape closes the editor", True)
        except TimeoutError as e:
            check("the toolbar's Capture opens the editor and Escape closes it", False, str(e))
        self.go("main")

    def ask_reopen(self, m):
        wait_for("quick to hide after the copy", lambda: not window_id("quick"), 20)
        run(["xdotool", "key", m["keys"]])
        wait_for("quick to show again", lambda: window_id("quick"), 20)
        self.go("quick")

    def ask_choose_folder(self, m):
        """Chooses the folder the dialog opens in (the application's working folder) with a click
        on its bottom-right button, "Choose"."""
        title = "Choose a folder of screenshots or images"
        try:
            dialog = wait_for("the folder dialog", lambda: visible_windows(title), 30)[0]
            run(["xdotool", "windowactivate", "--sync", dialog])

            def settled():
                first = window_box(dialog)
                time.sleep(0.5)
                return first if first == window_box(dialog) else None

            _, _, width, height = wait_for("the dialog's size", settled, 30)
            screenshot("folder-dialog", dialog)
            run(["xdotool", "mousemove", "--window", dialog, str(width - 50), str(height - 24), "click", "1"])
            wait_for("the folder dialog to close", lambda: not visible_windows(title), 20)
        except TimeoutError as e:
            check("the folder dialog opens and chooses", False, str(e))
        self.go("main")

    def ask_start(self, m):
        self.started.add(m["label"])



def piece_editor(s):
    # The capture folder is a library folder, so a saved capture is found by a search.
    shutil.copy(os.path.join(FIXTURES, "whole.png"), os.path.join(s.desktop, "whole.png"))
    return {}


def piece_library(s):
    words_image(os.path.join(s.shots, "invoice.png"), ["Quarterly invoice", "harbour lantern"])
    shutil.copy(os.path.join(FIXTURES, "whole.png"), os.path.join(s.shots, "whole.png"))
    shutil.copy(os.path.join(FIXTURES, "whole.png"), os.path.join(s.shots, "whole-copy.png"))
    shutil.copy(os.path.join(FIXTURES, "rgba.png"), os.path.join(s.shots, "rgba.png"))
    os.utime(os.path.join(s.shots, "whole-copy.png"), (time.time() - 3600, time.time() - 3600))
    # The folder the folder dialog opens in (the working folder) and the person chooses.
    os.makedirs(s.more, exist_ok=True)
    shutil.copy(os.path.join(FIXTURES, "whole.png"), os.path.join(s.more, "added.png"))
    w, h = WORDS_IMAGE_SIZE
    return {"invoiceWidth": w, "invoiceHeight": h}


def piece_tidy(s):
    words_image(os.path.join(s.shots, "invoice.png"), ["Quarterly invoice", "harbour lantern"])
    old = time.time() - 400 * 86400
    for i in (1, 2, 3):
        path = os.path.join(s.shots, f"Screenshot {i}.png")
        words_image(path, [f"old note {i}"])
        os.utime(path, (old + i, old + i))
    # The newest screenshot, which quick search's blank actions copy from.
    words_image(os.path.join(s.shots, "Screenshot 4.png"), ["fresh note 4"])
    shutil.copy(os.path.join(FIXTURES, "whole.png"), os.path.join(s.shots, "whole.png"))
    shutil.copy(os.path.join(FIXTURES, "whole.png"), os.path.join(s.shots, "whole-copy.png"))
    os.utime(os.path.join(s.shots, "whole-copy.png"), (time.time() - 3600, time.time() - 3600))
    return {}


def page_calls(name):
    """Whether the page's code calls the command: its name as a quoted word outside the typed map."""
    ui = os.path.join(SOURCE, "ui", "src")
    maps = {os.path.join(ui, "shell", "commands.ts"), os.path.join(ui, "shell", "record_keys.ts")}
    for folder, _, names in os.walk(ui):
        for n in names:
            path = os.path.join(folder, n)
            if n.endswith((".ts", ".tsx")) and path not in maps and f'"{name}"' in open(path).read():
                return True
    return False


def check_commands():
    """Every command the page can call was called through the real bridge by some piece."""
    described = [c for c in json.loads(run([HARNESS, "--describe"]).stdout)["commands"] if page_calls(c)]
    called = set()
    for piece in ("editor", "library", "tidy"):
        path = os.path.join(BUILD, f"e2e-{piece}", "commands.json")
        if os.path.exists(path):
            called |= set(json.load(open(path)))
        else:
            check(f"the piece {piece} has run", False, path)
    missing = sorted(set(described) - called - NOT_DRIVEN)
    check("every command the page can call was called through the bridge", not missing, missing)
    finish()


def main():
    if PIECE == "commands":
        return check_commands()
    tmp = tempfile.mkdtemp(prefix=f"tavrine-e2e-{PIECE}-")
    s = Suite(tmp)
    config = {"piece": PIECE}
    config.update({"editor": piece_editor, "library": piece_library, "tidy": piece_tidy}[PIECE](s))
    config["indexed"] = s.index([s.desktop] if PIECE == "editor" else [s.shots])
    with open(os.path.join(SOURCE, "tests/desktop/e2e_driver.js")) as f:
        script = f.read().replace("__CONFIG__", json.dumps(config))
    s.env["TAVRINE_TEST_SCRIPT"] = os.path.join(tmp, "driver.js")
    with open(s.env["TAVRINE_TEST_SCRIPT"], "w") as f:
        f.write(script)

    wm = subprocess.Popen(["openbox"], env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = open(os.path.join(tmp, "app.log"), "w")
    s.app = None
    try:
        wait_for("the window manager", lambda: run(["wmctrl", "-m"]).returncode == 0, 90)
        run(["gsettings", "set", "org.gtk.Settings.FileChooser", "startup-mode", "cwd"], env=s.env)
        s.app = subprocess.Popen([APP], env=s.env, cwd=s.more if os.path.isdir(s.more) else tmp, stdout=log,
                                 stderr=subprocess.STDOUT)
        wait_for("the library window", lambda: window_id("main"), 90)
        s.loop(420)
        screenshot("end")
        with open(os.path.join(SHOTS, "commands.json"), "w") as f:
            json.dump(sorted(s.called), f)
        print("commands called: " + ", ".join(sorted(s.called)), flush=True)
    finally:
        end_app(s.app, wm, tmp, log)
    finish()


if __name__ == "__main__":
    main()
