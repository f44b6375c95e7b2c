#!/usr/bin/python3
"""The application in a real GNOME Wayland session, over a native Wayland window.

Run by CTest as `/usr/bin/python3 wayland.py BUILD_DIR SOURCE_DIR` as root: it enters a mount
namespace of its own and starts a headless GNOME Shell with the settings daemon's media keys and
the portals (tests/desktop/wayland_session.py), a native Wayland window of a known colour, and
build/test/tavrine on XWayland. Checks: the quick-search shortcut is a GNOME custom shortcut whose
press over the native window shows "quick" within 3 s, and a second press hides it; a capture over
the native window goes through the Screenshot portal and the picker, and the saved PNG holds the
window's colour; the settings sheet says where the shortcuts live and that no tray shows the icon.
Leaves screenshots of the session in BUILD_DIR/wayland-*.png (the settings sheet, quick over the
native window, the picker, the editor). Everything it starts ends with it.
"""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wayland_session  # noqa: E402
from desktop_support import FAILURES, check, finish, link_models, run, wait_for  # noqa: E402
from gi.repository import GLib  # noqa: E402

wayland_session.enter_namespace()

BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
APP = os.path.join(BUILD, "tavrine")
COLOUR = (46, 139, 87)
QUICK = "Tavrine Search"
MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys"
CUSTOM = MEDIA_KEYS + ".custom-keybinding"

# Reads the settings sheet of "main" as a person would: opens it, then its Shortcuts tab.
PROBE = """
(async () => {
  if (window.top !== window || window.__TAVRINE__?.label !== 'main') return;
  const report = (message) => window.webkit.messageHandlers.tavrineTest.postMessage(JSON.stringify(message));
  const until = async (what, find) => {
    const end = Date.now() + 60000;
    for (;;) {
      const found = find();
      if (found) return found;
      if (Date.now() > end) throw new Error('no ' + what);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  const sheetShown = () => document.querySelector('[role=dialog][aria-label=Settings]');
  const call = async (name, args) => {
    const response = await fetch(`ipc://localhost/${name}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    return JSON.parse(await response.text());
  };
  try {
    // A person who has been through the welcome pages; the page starts again past them.
    const settings = await until('settings', () => window.__TAVRINE__?.dispatch && call('settings', {}));
    if (!settings.onboarded) {
      await call('save_settings', { value: { ...settings, onboarded: true } });
      location.reload();
      return;
    }
    // Ctrl+comma opens the sheet, once the library window listens.
    const sheet = await until('sheet', () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true, bubbles: true }));
      return sheetShown();
    });
    await until('tray note', () => sheet.textContent.includes('AppIndicator') || null).catch(() => null);
    const general = sheet.querySelector('.settings-rows').textContent;
    [...sheet.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Shortcuts').click();
    await new Promise((resolve) => setTimeout(resolve, 500));
    report({ general, shortcuts: sheet.querySelector('.settings-rows').textContent });
  } catch (error) {
    report({ error: String(error), page: document.body.innerText.slice(0, 600) });
  }
})();
"""


def gsettings(env, *args):
    """A value as GVariant text, read back into Python."""
    text = run(["gsettings", *args], env=env).stdout.strip()
    try:
        return GLib.Variant.parse(None, text, None, None).unpack()
    except GLib.Error:
        return None


def custom_shortcuts(env):
    """Every GNOME custom shortcut: its path, name, command and binding."""
    out = []
    for path in gsettings(env, "get", MEDIA_KEYS, "custom-keybindings") or []:
        entry = {"path": path}
        for key in ("name", "command", "binding"):
            entry[key] = gsettings(env, "get", f"{CUSTOM}:{path}", key) or ""
        out.append(entry)
    return out


def visible(x_env, title):
    return run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=x_env).stdout.split()


def colour_share(path, colour, tolerance=6):
    """The share of the PNG's pixels within `tolerance` of `colour`, and the image's size."""
    from PIL import Image
    with Image.open(path) as im:
        rgba = im.convert("RGBA")
        pixels = list(rgba.getdata())
        size = rgba.size
    close = sum(1 for p in pixels if p[3] > 0 and all(abs(p[i] - colour[i]) <= tolerance for i in range(3)))
    return close / max(len(pixels), 1), size


def main():
    session = wayland_session.Session()
    app = None
    wayland_session.limit_time(200)
    try:
        session.start()
        env = session.env
        home = env["HOME"]
        data = os.path.join(home, ".local/share")
        library = os.path.join(data, "app.tavrine.Tavrine")
        link_models(BUILD, library)
        pictures = os.path.join(home, "Pictures")
        os.makedirs(pictures, exist_ok=True)
        # The person answered the portal's "Allow Applications to Take Screenshots?" before.
        session.call("org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
                     "org.freedesktop.impl.portal.PermissionStore", "SetPermission",
                     GLib.Variant("(sbssas)", ("screenshot", True, "screenshot", "", ["yes"])))

        probe = os.path.join(session.tmp, "probe.js")
        with open(probe, "w") as f:
            f.write(PROBE)
        probe_out = os.path.join(session.tmp, "probe.jsonl")
        x_env = session.x11_env()
        app_env = dict(x_env, TAVRINE_TEST_SCRIPT=probe, TAVRINE_TEST_OUT=probe_out)
        app = session.spawn("tavrine", [APP], app_env)

        def ours():
            return {e["name"]: e for e in custom_shortcuts(env) if e["name"].startswith("Tavrine")}
        try:
            wait_for("the custom shortcuts", lambda: len(ours()) == 2, 60)
        except TimeoutError:
            pass
        entries = ours()
        quick = entries.get("Tavrine Quick Search", {})
        capture = entries.get("Tavrine Capture Region", {})
        check(quick.get("binding") == "<Alt><Shift>space", "quick search is a GNOME custom shortcut", entries)
        check(quick.get("command", "").endswith("'tavrine://quick/toggle'") and APP in quick.get("command", ""),
              "its command launches the toggle link", quick)
        check(capture.get("binding") == "<Alt><Shift>2" and capture.get("command", "").endswith("'tavrine://capture'"),
              "capture is a GNOME custom shortcut", capture)

        def sheet():
            if not os.path.exists(probe_out):
                return None
            with open(probe_out) as f:
                for line in f:
                    message = json.loads(line)
                    if "shortcuts" in message or "error" in message:
                        return message
            return None
        texts = wait_for("the settings sheet's text", sheet, 120)
        print(json.dumps(texts, indent=1), flush=True)
        time.sleep(0.5)
        session.screenshot(os.path.join(BUILD, "wayland-settings.png"))
        check('Alt+Shift+Space is a GNOME custom shortcut, "Tavrine Quick Search"' in texts.get("shortcuts", ""),
              "the sheet says where the quick search shortcut lives", texts)
        check("Another app is using this shortcut" not in texts.get("shortcuts", ""),
              "the sheet claims no conflict", texts)
        check("enable the AppIndicator extension" in texts.get("general", ""),
              "without a tray host the General tab names the AppIndicator extension", texts)

        # A native window of a known colour, started last, so it is on top and has the focus.
        colour_env = dict(env, GDK_BACKEND="wayland")
        window = session.spawn("colour-window", ["/usr/bin/python3", os.path.join(SOURCE, "tests/desktop/colour_window.py"),
                                                 "#%02x%02x%02x" % COLOUR], colour_env)
        log = os.path.join(session.logs, "colour-window.log")
        wait_for("the native window", lambda: "ready" in open(log).read(), 30)
        time.sleep(1)
        session.click(640, 500)  # on the native window: it has the focus
        time.sleep(0.5)
        check(not visible(x_env, QUICK), "quick is hidden at first")

        started = time.monotonic()
        session.chord("alt", "shift", "space")
        try:
            wait_for("quick to show", lambda: visible(x_env, QUICK), 3)
        except TimeoutError:
            pass
        shown_after = time.monotonic() - started
        check(bool(visible(x_env, QUICK)), "Alt+Shift+Space over the native window shows quick within 3 s",
              f"{shown_after:.1f} s")
        # The pointer's place is not X's to know over a native window: the primary monitor's
        # placement, centred and 22% down.
        found = visible(x_env, QUICK)
        where = run(["xdotool", "getwindowgeometry", found[0]], env=x_env).stdout if found else ""
        check("Position: 280,176" in where, "quick is placed on the monitor, not at a stale pointer", where)
        time.sleep(1)
        session.screenshot(os.path.join(BUILD, "wayland-quick.png"))
        session.chord("alt", "shift", "space")
        try:
            wait_for("quick to hide", lambda: not visible(x_env, QUICK), 3)
        except TimeoutError:
            pass
        check(not visible(x_env, QUICK), "a second press hides quick")

        # A capture over the native window by its shortcut: the portal's picture in the picker,
        # where Escape cancels and a drag picks the region for the editor.
        captures = os.path.join(library, "captures")
        picker = "Tavrine Capture Region"

        def open_picker():
            session.click(640, 500)
            time.sleep(0.3)
            session.chord("alt", "shift", "2")
            try:
                wait_for("the picker", lambda: visible(x_env, picker), 20)
            except TimeoutError:
                pass
            return bool(visible(x_env, picker))

        check(open_picker(), "Alt+Shift+2 over the native window shows the picker")
        time.sleep(0.5)
        session.chord("escape")
        try:
            wait_for("the picker to close", lambda: not visible(x_env, picker), 5)
        except TimeoutError:
            pass
        check(not visible(x_env, picker), "Escape closes the picker")
        check(not (os.path.isdir(captures) and os.listdir(captures)), "a cancelled capture keeps nothing",
              os.listdir(captures) if os.path.isdir(captures) else None)
        check(open_picker(), "the picker shows the frozen screen again")
        time.sleep(1)
        session.screenshot(os.path.join(BUILD, "wayland-picker.png"))
        left_over = [n for n in os.listdir(pictures)] if os.path.isdir(pictures) else []
        check(left_over == [], "the portal's file is taken over and deleted at once", left_over)
        session.drag(400, 300, 800, 600)
        try:
            wait_for("the editor", lambda: visible(x_env, "Tavrine Capture"), 30)
        except TimeoutError:
            pass
        check(bool(visible(x_env, "Tavrine Capture")), "the picked region opens the editor")
        saved = sorted(os.listdir(captures)) if os.path.isdir(captures) else []
        check(len(saved) == 1, "one capture is saved", saved)
        if saved:
            share, size = colour_share(os.path.join(captures, saved[0]), COLOUR)
            check(share > 0.95, "the capture holds the native window's colour", f"{share:.2%} of {size}")
            check(abs(size[0] - 400) <= 2 and abs(size[1] - 300) <= 2, "the capture is the dragged region", size)
        time.sleep(2)
        session.screenshot(os.path.join(BUILD, "wayland-editor.png"))

        app.send_signal(signal.SIGTERM)
        check(app.wait(timeout=30) == 0, "the application ends on SIGTERM")
    except Exception as e:  # noqa: BLE001 - reported as a failure, then everything is stopped
        check(False, "the Wayland session ran to its end", repr(e))
    finally:
        wayland_session.limit_time(0)
        if FAILURES:
            session.print_logs()
        wayland_session.terminate_all(session)
        if not FAILURES:
            session.remove()
        else:
            print(f"kept {session.tmp} for a look", flush=True)
    finish()


if __name__ == "__main__":
    main()
