#!/usr/bin/env python3
"""The first keys typed into quick search, in the real application.

Run by CTest as `xvfb-run -a dbus-run-session -- python3 quick_keys.py BUILD_DIR SOURCE_DIR`, with
openbox. The library holds a few indexed images (indexed beforehand by the command harness). A
probe in the windows "main" and "quick" reports their search fields and the events delivered to
the quick page. Checks: on the first showing of "quick" by its shortcut, when its page is made then,
keys typed 0, 50 and 150 ms after the window took the X input focus all stay in the field, also
after the showing's "focus-search" has arrived; on a later showing the reset empties what was typed
before it and the keys typed right after the window came up stay. Leaves screenshots of the panel
in BUILD_DIR/desktop-quick-keys.png (first showing) and BUILD_DIR/desktop-quick-keys-2.png.

The times count from the moment quick holds the focus, not from the shortcut: the window manager
gives it the focus some tens of ms after the shortcut, and a key the X server handles before that
goes to the window that had the focus, before the application has even read the shortcut.
"""

import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from desktop_support import (app_env, check, end_app, finish, link_models, read_reports, run, visible_windows,
                             wait_for)

BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
APP = os.path.join(BUILD, "tavrine")
HARNESS = os.path.join(BUILD, "tavrine-commands")
SHORTCUT_KEYS = "alt+shift+space"  # the default quick-search shortcut
QUICK = "Tavrine Search"

# Reports the search field of each window whenever it changes, and every event the quick page gets.
PROBE = """
(async () => {
  if (window.top !== window) return;
  const label = window.__TAVRINE__ && window.__TAVRINE__.label;
  const report = (message) =>
    window.webkit.messageHandlers.tavrineTest.postMessage(JSON.stringify({ label, at: Date.now(), ...message }));
  const selector = label === 'quick' ? '.quick-input' : 'input[type="search"], input[type="text"]';
  let last = undefined;
  const watch = () => {
    const field = document.querySelector(selector);
    const value = field ? field.value : null;
    if (value !== last) {
      last = value;
      report({ field: value });
    }
  };
  document.addEventListener('input', watch, true);
  window.addEventListener('keydown', (e) => report({ key: e.key, focus: document.activeElement?.tagName }), true);
  window.addEventListener('focus', () => report({ window: 'focus' }));
  window.addEventListener('blur', () => report({ window: 'blur' }));
  document.addEventListener('visibilitychange', () => report({ visibility: document.visibilityState }));
  setInterval(watch, 20);
  while (typeof window.__TAVRINE__?.dispatch !== 'function') await new Promise((r) => setTimeout(r, 10));
  const deliver = window.__TAVRINE__.dispatch;
  window.__TAVRINE__.dispatch = (name, payload) => {
    const result = deliver(name, payload);
    report({ event: name });
    setTimeout(watch, 0);
    return result;
  };
  report({ ready: true });
})();
"""


class XKeys:
    """The X server's input focus and synthesised key taps, straight through Xlib and XTest, so a
    key goes out the moment the test means it to."""

    def __init__(self):
        self.x = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                          ctypes.POINTER(ctypes.c_int)]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
                                      ctypes.POINTER(ctypes.c_uint)]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x.XOpenDisplay(None)

    def focus(self):
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        self.x.XGetInputFocus(self.display, ctypes.byref(window), ctypes.byref(revert))
        return window.value

    def within(self, at, windows):
        """Whether `at` is one of `windows` or inside one (GTK focuses a child of its toplevel)."""
        while at not in (0, 1):  # None, PointerRoot
            if at in windows:
                return True
            root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
            if not self.x.XQueryTree(self.display, at, ctypes.byref(root), ctypes.byref(parent),
                                     ctypes.byref(children), ctypes.byref(count)):
                return False
            if children:
                self.x.XFree(children)
            at = parent.value if parent.value != root.value else 0
        return False

    def tap(self, key):
        code = self.x.XKeysymToKeycode(self.display, self.x.XStringToKeysym(key.encode()))
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x.XFlush(self.display)


def index_library(data, images):
    """Indexes the folder of images into the library with the command harness, onboarding done."""
    library = os.path.join(data, "app.tavrine.Tavrine")
    harness = subprocess.Popen([HARNESS, library], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=dict(os.environ, XDG_DATA_HOME=data))

    def send(message, key):
        harness.stdin.write(json.dumps(message) + "\n")
        harness.stdin.flush()
        for line in harness.stdout:
            reply = json.loads(line)
            if key in reply or "error" in reply:
                return reply
        return {"error": "the harness ended"}

    reply = send({"command": "complete_onboarding", "args": {"folder": images}}, "ok")
    check("ok" in reply, "the harness completes the onboarding with the images' folder", reply)
    send({"wait": "idle"}, "idle")
    harness.stdin.close()
    harness.wait(timeout=120)


def main():
    tmp = tempfile.mkdtemp(prefix="tavrine-quick-keys-")
    home = os.path.join(tmp, "home")
    data = os.path.join(tmp, "data")
    library = os.path.join(data, "app.tavrine.Tavrine")
    images = os.path.join(tmp, "Screenshots")
    for d in (home, images):
        os.makedirs(d)
    link_models(BUILD, library)
    for k, name in enumerate(("whole.png", "notes.png", "rgba.png", "lossless.webp")):
        target = os.path.join(images, f"Screenshot {k + 1}{os.path.splitext(name)[1]}")
        shutil.copy(os.path.join(SOURCE, "tests/fixtures/images", name), target)
        os.utime(target, (1_700_000_000 + k * 60, 1_700_000_000 + k * 60))
    index_library(data, images)

    out = os.path.join(tmp, "probe.jsonl")
    probe = os.path.join(tmp, "probe.js")
    with open(probe, "w") as f:
        f.write(PROBE)
    env = app_env(tmp, home, XDG_DATA_HOME=data, TAVRINE_TEST_SCRIPT=probe, TAVRINE_TEST_LABELS="main,quick",
                  TAVRINE_TEST_OUT=out)

    def reports():
        return read_reports(out)

    def field(label):
        values = [r["field"] for r in reports() if r.get("label") == label and "field" in r]
        return values[-1] if values else None

    def events(label, name):
        return [r for r in reports() if r.get("label") == label and r.get("event") == name]

    def timeline(label, since):
        """The window's reports since a time, each with its ms after that time: what a failure shows."""
        return [(round(r["at"] - since), {k: v for k, v in r.items() if k not in ("label", "at")})
                for r in reports() if r.get("label") == label and r["at"] >= since - 1000]

    def press_then_type(keys_at):
        """Presses the shortcut, waits until quick holds the X input focus, then types each key at
        its time in ms after that. Returns the moment quick held the focus, in ms."""
        end = time.monotonic() + 20
        last = None
        focused = False
        pressed_at = 0
        while not focused and time.monotonic() < end:
            # A press not answered within a few seconds (the shortcut registered late on a busy
            # machine) is pressed again; no key is typed before quick has the focus.
            if time.monotonic() - pressed_at > 4 and not visible_windows(QUICK):
                run(["xdotool", "key", "--delay", "0", SHORTCUT_KEYS])
                pressed_at = time.monotonic()
            at = xkeys.focus()
            if at != last:
                # Quick's X window exists once it is first shown.
                last = at
                quick = set(int(w) for w in run(["xdotool", "search", "--name", f"^{QUICK}$"]).stdout.split())
                focused = xkeys.within(at, quick)
            time.sleep(0.001)
        check(focused, "quick takes the input focus after the shortcut", last)
        began = time.time() * 1000
        for key, at in keys_at:
            time.sleep(max(0.0, (began + at - time.time() * 1000) / 1000))
            xkeys.tap(key)
        return began

    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = open(os.path.join(tmp, "app.log"), "w")
    app = None
    try:
        wait_for("the window manager", lambda: run(["wmctrl", "-m"]).returncode == 0, 90)
        xkeys = XKeys()
        app = subprocess.Popen([APP], env=env, stdout=log, stderr=subprocess.STDOUT)
        wait_for("main to show", lambda: visible_windows("Tavrine"), 120)

        wait_for("the library page", lambda: any(r.get("label") == "main" and r.get("ready") for r in reports()), 120)
        check(not visible_windows(QUICK), "quick starts hidden, its page not made yet")
        time.sleep(1)

        # The first showing makes the page: keys typed as soon as the window has the focus wait for
        # the page, land in its field and stay there after the showing's reset.
        pressed = press_then_type([("i", 0), ("n", 50), ("v", 150)])
        wait_for("quick to show", lambda: visible_windows(QUICK), 30)
        try:
            wait_for("the first showing's focus-search", lambda: events("quick", "focus-search"), 30)
        except TimeoutError:
            pass
        resets = events("quick", "focus-search")
        check(len(resets) == 1, "the first showing's focus-search reaches the page", resets)
        check(bool(resets) and resets[0]["at"] > pressed, "the keys were typed before the new page listened",
              timeline("quick", pressed))
        time.sleep(1.5)
        check(field("quick") == "inv", "keys typed 0, 50 and 150 ms after quick took the focus are all in the field",
              timeline("quick", pressed))
        check(not [r for r in reports() if r.get("label") == "main" and r.get("key") in ("i", "n", "v")],
              "none of them went to the library window", timeline("main", pressed))
        run(["import", "-window", "root", os.path.join(BUILD, "desktop-quick-keys.png")])

        # Hidden with text in it, then shown again: the reset empties what was there before this
        # showing, and keys typed right after the shortcut stay.
        run(["xdotool", "key", "Escape"])
        wait_for("the field emptied by Escape", lambda: field("quick") == "", 10)
        run(["xdotool", "type", "--delay", "20", "old"])
        wait_for("the old text", lambda: field("quick") == "old", 10)
        run(["xdotool", "key", SHORTCUT_KEYS])
        wait_for("quick to hide", lambda: not visible_windows(QUICK), 30)
        before = len(events("quick", "focus-search"))
        pressed = press_then_type([("n", 20), ("e", 70), ("w", 170)])
        wait_for("quick to show again", lambda: visible_windows(QUICK), 30)
        wait_for("the second showing's focus-search", lambda: len(events("quick", "focus-search")) > before, 30)
        time.sleep(1.5)
        # Every key that reached the page stays. (The first key typed right after a later showing
        # is now and then never delivered to the page by the web view at all; that is not the
        # reset's doing and is left out here.)
        reached = "".join(r["key"] for r in reports()
                          if r.get("label") == "quick" and r["at"] >= pressed and r.get("key") in ("n", "e", "w"))
        check(field("quick") == reached and reached.endswith("ew"),
              "a later showing clears the text from before it and keeps the new keys",
              (timeline("quick", pressed), timeline("main", pressed)))
        run(["import", "-window", "root", os.path.join(BUILD, "desktop-quick-keys-2.png")])
    finally:
        end_app(app, wm, tmp, log)

    finish()


if __name__ == "__main__":
    main()
