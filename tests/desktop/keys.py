#!/usr/bin/env python3
"""Global shortcuts, deep links and a desktop without a tray, in the real application.

Run by CTest as `xvfb-run -a dbus-run-session -- python3 keys.py BUILD_DIR SOURCE_DIR`, with
openbox and no tray host on the session bus. tests/desktop/keys_probe.js reports from inside the
windows "main" and "quick". Checks: a key held by another X client leaves the status note of an
unavailable quick-search shortcut; a synthesised press of the shortcut shows "quick" focused and a
second press hides it; `tavrine 'tavrine://search?q=invoice'` as a second launch shows "quick" and
its page receives "quick-query", and the form "tavrine:///open" that gvfs makes of "tavrine:open"
gives "main" the focus; without a tray host closing "main" ends the application.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from desktop_support import (FAILURES, app_env, check, finish, link_models, read_reports, run, share_with_bus,
                             visible_windows, wait_for)

BUILD, SOURCE = sys.argv[1], sys.argv[2]
APP = os.path.join(BUILD, "tavrine")
SHORTCUT_KEYS = "alt+shift+space"  # the default quick-search shortcut, "Option+Shift+Space"
UNAVAILABLE = "Quick search shortcut unavailable. Choose another in Settings."

# Saves new settings from the page of "main": another quick-search shortcut and launch at login.
SETTINGS_PROBE = """
(async () => {
  if (window.top !== window || window.__TAVRINE__?.label !== 'main') return;
  const report = (message) => window.webkit.messageHandlers.tavrineTest.postMessage(JSON.stringify(message));
  const call = async (name, args) => {
    const response = await fetch(`ipc://localhost/${name}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    return { status: response.status, body: await response.text() };
  };
  try {
    const current = JSON.parse((await call('settings', {})).body);
    const value = { ...current, shortcut: 'Control+Shift+K', launch_at_login: true };
    report({ saved: await call('save_settings', { value }) });
  } catch (error) {
    report({ error: String(error) });
  }
})();
"""

# Another X client holding the quick-search keys: grabs Alt+Shift+Space on the root window, says
# "grabbed", and keeps the grab until its input ends.
GRABBER = r"""
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x.XOpenDisplay(None)
if not display:
    sys.exit("no display")
root = x.XDefaultRootWindow(display)
SHIFT, MOD1, GRAB_ASYNC = 1, 8, 1
x.XGrabKey(display, x.XKeysymToKeycode(display, 0x20), SHIFT | MOD1, root, 1, GRAB_ASYNC, GRAB_ASYNC)
x.XSync(display, 0)
print("grabbed", flush=True)
sys.stdin.read()
"""


def within(what, predicate, seconds):
    """The predicate's value once it holds, or None when it does not within `seconds`."""
    try:
        return wait_for(what, predicate, seconds)
    except TimeoutError:
        return None


def active_window_name():
    r = run(["xdotool", "getactivewindow", "getwindowname"])
    return r.stdout.strip() if r.returncode == 0 else ""


class Instance:
    """One run of the application on a data folder of its own, with its probe's reports."""

    def __init__(self, tmp, name, env, probe=None):
        self.folder = os.path.join(tmp, name)
        link_models(BUILD, os.path.join(self.folder, "data", "app.tavrine.Tavrine"))
        self.out = os.path.join(self.folder, "probe.jsonl")
        self.env = dict(env, XDG_DATA_HOME=os.path.join(self.folder, "data"), TAVRINE_TEST_OUT=self.out)
        if probe:
            self.env["TAVRINE_TEST_SCRIPT"] = os.path.join(self.folder, "probe.js")
            with open(self.env["TAVRINE_TEST_SCRIPT"], "w") as f:
                f.write(probe)
        self.log = open(os.path.join(self.folder, "app.log"), "w")
        self.process = subprocess.Popen([APP], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)

    def reports(self):
        return read_reports(self.out)

    def report(self, what, match, seconds=120):
        return wait_for(what, lambda: next((r for r in self.reports() if match(r)), None), seconds)

    def status(self):
        report = self.report("the status from main", lambda r: r.get("label") == "main" and "status" in r)
        check(report.get("status") == 200, "the page reads the status", report)
        return json.loads(report.get("body") or "{}")

    def end(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def main():
    tmp = tempfile.mkdtemp(prefix="tavrine-keys-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    # Each instance has a data folder of its own (see `Instance`).
    env = app_env(tmp, home, TAVRINE_TEST_SCRIPT=os.path.join(SOURCE, "tests/desktop/keys_probe.js"),
                  TAVRINE_TEST_LABELS="main,quick")
    share_with_bus(env)
    owner = run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                 "org.kde.StatusNotifierWatcher"]).stdout
    check("false" in owner, "no tray host is on the session bus", owner)

    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    instances = []
    grabber = None
    try:
        wait_for("the window manager", lambda: run(["wmctrl", "-m"]).returncode == 0, 90)

        # Keys another client holds: the application starts anyway and its status says so.
        grabber = subprocess.Popen([sys.executable, "-c", GRABBER], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        check(grabber.stdout.readline().strip() == "grabbed", "another client holds Alt+Shift+Space")
        held = Instance(tmp, "held", env)
        instances.append(held)
        check(held.status().get("message") == UNAVAILABLE, "the status names the unavailable shortcut")
        held.end()
        check(held.process.returncode == 0, "the first instance ends with status 0", held.process.returncode)
        grabber.stdin.close()
        grabber.wait(timeout=30)
        grabber = None

        # The keys are free: the shortcut shows "quick" focused, and pressing it again hides it.
        app = Instance(tmp, "free", env)
        instances.append(app)
        check(app.status().get("message", "") != UNAVAILABLE, "a free shortcut leaves no status note")
        wait_for("main to show", lambda: visible_windows("Tavrine"), 60)
        app.report("the library page's dispatcher", lambda r: r.get("label") == "main" and r.get("ready"))
        check(not visible_windows("Tavrine Search"), "quick starts hidden")
        # The quick page is made on the first showing, so the probe may start watching its events
        # only after that showing's "focus-search"; the second showing is the one whose event is
        # looked for.
        for showing in ("first", "second"):
            run(["xdotool", "key", SHORTCUT_KEYS])
            check(bool(wait_for("quick to show", lambda: visible_windows("Tavrine Search"), 30)),
                  f"the quick-search shortcut shows quick ({showing} showing)")
            check(wait_for("quick to take the focus", lambda: active_window_name() == "Tavrine Search", 30),
                  "quick has the focus", active_window_name())
            if showing == "first":
                app.report("the quick page's dispatcher", lambda r: r.get("label") == "quick" and r.get("ready"))
            else:
                app.report("focus-search in quick",
                           lambda r: r.get("label") == "quick" and r.get("event") == "focus-search")
            run(["xdotool", "key", SHORTCUT_KEYS])
            check(wait_for("quick to hide", lambda: not visible_windows("Tavrine Search"), 30),
                  "a second press hides the focused quick window")

        # A deep link given to a second launch reaches the first instance.
        second = run([APP, "tavrine://search?q=invoice"], env=app.env, timeout=90)
        check(second.returncode == 0, "the second launch exits 0", repr((second.returncode, second.stderr[-300:])))
        check(bool(wait_for("quick to show for the link", lambda: visible_windows("Tavrine Search"), 30)),
              "a search link shows quick")
        query = app.report("quick-query in quick",
                           lambda r: r.get("label") == "quick" and r.get("event") == "quick-query")
        check(query.get("payload") == "invoice", "the quick page receives the link's query", query)
        check(app.process.poll() is None, "the first instance keeps running")

        # The desktop's file layer (gvfs) hands "tavrine:open" and "tavrine:search?q=..." on as
        # "tavrine:///open" and "tavrine:///search?q=...": that form, from a second launch, gives
        # the library window the focus and sends quick its query.
        run(["xdotool", "search", "--onlyvisible", "--name", "^Tavrine Search$", "windowactivate"])
        check(within("quick to take the focus", lambda: active_window_name() == "Tavrine Search", 30),
              "quick has the focus before the links", active_window_name())
        second = run([APP, "tavrine:///open"], env=app.env, timeout=90)
        check(second.returncode == 0, "the second launch of tavrine:///open exits 0", second.returncode)
        check(within("main to take the focus", lambda: active_window_name() == "Tavrine", 30),
              "tavrine:///open gives main the focus", active_window_name())
        second = run([APP, "tavrine:///search?q=receipt"], env=app.env, timeout=90)
        check(second.returncode == 0, "the second launch of tavrine:///search exits 0", second.returncode)
        query = within("the second quick-query in quick",
                       lambda: next((r for r in app.reports() if r.get("label") == "quick"
                                     and r.get("event") == "quick-query" and r.get("payload") == "receipt"), None), 30)
        check(bool(query), "tavrine:///search?q=receipt sends quick its query", query)

        # Without a tray host, closing the library window is the way to quit.
        run(["wmctrl", "-F", "-c", "Tavrine"])
        try:
            code = app.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "closing main without a tray host ends the application with status 0", code)

        # Settings saved from the page move the shortcut and switch on launch at login.
        changed = Instance(tmp, "settings", env, SETTINGS_PROBE)
        instances.append(changed)
        saved = changed.report("the saved settings", lambda r: "saved" in r or "error" in r)
        check(saved.get("saved", {}).get("status") == 200, "the page saves new settings", saved)
        entry = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "app.tavrine.Tavrine.desktop")
        text = open(entry).read() if os.path.exists(entry) else ""
        check(f"Exec={os.path.realpath(APP)}" in text, "launch at login writes the autostart entry", text[:300])
        run(["xdotool", "key", "ctrl+shift+k"])
        check(bool(wait_for("quick to show on the new keys", lambda: visible_windows("Tavrine Search"), 30)),
              "the new quick-search shortcut shows quick")
    finally:
        if grabber:
            grabber.kill()
            grabber.wait()
        for instance in instances:
            instance.end()
        wm.terminate()
        wm.wait(timeout=10)
        if not FAILURES:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print(f"kept {tmp} for a look", flush=True)
            for instance in instances:
                path = os.path.join(instance.folder, "app.log")
                print(f"--- {path}\n" + open(path).read()[-3000:], flush=True)

    finish()


if __name__ == "__main__":
    main()
