#!/usr/bin/env python3
"""The real application on a virtual display.

Run by CTest as `xvfb-run -a dbus-run-session -- python3 smoke.py BUILD_DIR SOURCE_DIR`. Starts a
window manager and build/test/tavrine on a temporary data folder with the fixture models, lets
tests/desktop/probe.js report from inside the window "main", and checks from outside: the page
and its commands, asset grants, refused origins, windows, a second launch, the exit on SIGTERM,
the library lock, that local storage survives a restart, and a region capture opening the editor.
Leaves screenshots of "main" in BUILD_DIR/desktop-smoke.png and of the editor in
BUILD_DIR/desktop-editor.png.
"""

import fcntl
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from desktop_support import (FAILURES, app_env, check, finish, link_models, run, share_with_bus, visible_windows,
                             wait_for)

BUILD, SOURCE = sys.argv[1], sys.argv[2]
APP = os.path.join(BUILD, "tavrine")


def children(pid):
    out = run(["ps", "-o", "pid=", "--ppid", str(pid)]).stdout.split()
    return [int(p) for p in out]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent has not collected it yet.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def capture_matches_screen(capture, screens, x, y):
    """Whether the capture is opaque and shows what one of the screens showed near (x, y), where
    the drag ended: its best match within 150 pixels of there (the tool may take the drag's first
    press late, so where the selection starts is not exact). Several screens, and colours within 8%
    taken as the same, since the row under the pointer may or may not show its hover tint when the
    tool reads the pixels and when the screen is read; text against its background differs by far
    more."""
    size = run(["identify", "-format", "%w %h", capture]).stdout.split()
    if len(size) != 2:
        return False, f"not an image: {size}"
    width, height = int(size[0]), int(size[1])
    # The least opaque pixel: 1 when every pixel is fully opaque.
    alpha = run(["convert", capture, "-alpha", "extract", "-format", "%[fx:minima]", "info:"]).stdout.strip()
    colours = run(["identify", "-format", "%k", capture]).stdout.strip()
    near = capture + ".screen.png"
    left, top = max(x - 150, 0), max(y - 150, 0)
    found = []
    for screen in screens:
        run(["convert", screen, "-crop", f"300x300+{left}+{top}", "+repage", near])
        compared = run(["compare", "-metric", "AE", "-fuzz", "8%", "-dissimilarity-threshold", "1e9",
                        "-subimage-search", near, capture, "null:"], timeout=120)
        os.unlink(near)
        found.append(compared.stderr.strip())
    detail = f"{width}x{height}, least alpha {alpha}, {colours} colours, best matches: {found}"

    def close(match):
        try:
            return float(match.split()[0]) <= 0.05 * width * height
        except (ValueError, IndexError):
            return False

    try:
        same = float(alpha) == 1 and int(colours) > 1 and any(close(m) for m in found)
    except ValueError:
        same = False
    return same, detail


def main():
    tmp = tempfile.mkdtemp(prefix="tavrine-desktop-")
    home = os.path.join(tmp, "home")
    data_home = os.path.join(tmp, "data")
    library = os.path.join(data_home, "app.tavrine.Tavrine")
    shots = os.path.join(tmp, "shots")
    for d in (home, library, shots):
        os.makedirs(d, exist_ok=True)
    link_models(BUILD, library)
    image = os.path.join(shots, "shot and #1.png")
    shutil.copy(os.path.join(SOURCE, "tests/fixtures/images/whole.png"), image)
    secret = os.path.join(tmp, "secret.png")
    shutil.copy(os.path.join(SOURCE, "tests/fixtures/images/rgba.png"), secret)

    probe_out = os.path.join(tmp, "probe.jsonl")
    probe_script = os.path.join(tmp, "probe.js")
    with open(os.path.join(SOURCE, "tests/desktop/probe.js")) as f:
        probe_source = f.read()

    def write_probe(phase):
        config = {"phase": phase, "image": image, "secret": secret, "folder": shots, "foreign": "from elsewhere",
                  "ours": "from the page"}
        with open(probe_script, "w") as f:
            f.write(probe_source.replace("__CONFIG__", json.dumps(config)))

    env = app_env(tmp, home, "de_DE.UTF-8", XDG_DATA_HOME=data_home, TAVRINE_TEST_SCRIPT=probe_script,
                  TAVRINE_TEST_OUT=probe_out)
    r = share_with_bus(env)
    check(r.returncode == 0, "the session bus starts its services in the test's home", r.stderr)

    def probe_result(phase):
        def read():
            if not os.path.exists(probe_out):
                return None
            with open(probe_out) as f:
                for line in f:
                    message = json.loads(line)
                    if message.get("phase") == phase:
                        return message
            return None
        return wait_for(f"the page's report ({phase})", read, 180)

    # Without a display: one line, no trace.
    no_display = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    r = run([APP], env=no_display)
    check(r.returncode == 101 and not r.stdout and
          r.stderr == "Unable to start Tavrine: Tavrine needs a graphical session: no display found.\n",
          "without a display the application says so in one line and exits 101", repr((r.returncode, r.stderr[:300])))
    for args in ([APP, "--inference-worker"], [APP, "--inference-worker", "a", "b"]):
        r = run(args, env=env)
        check(r.returncode == 2 and not r.stdout and not r.stderr, f"{args[1:]} exits 2 silently",
              repr((r.returncode, r.stderr[:200])))

    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A tray host, so closing "main" hides it (tests/desktop/keys.py covers a desktop without one).
    tray = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests/desktop/tray_host.py")], env=env,
                            stdout=subprocess.PIPE, text=True)
    app = None
    try:
        wait_for("the window manager", lambda: run(["wmctrl", "-m"]).returncode == 0, 90)
        check(tray.stdout.readline().strip() == "ready", "the stand-in tray host is on the bus")
        tray_lines = []
        threading.Thread(target=lambda: tray_lines.extend(iter(tray.stdout.readline, "")), daemon=True).start()

        def tray_click(label):
            # Clicks a tray menu item the way a tray host does, through the item's menu on the bus.
            item = wait_for("the tray item", lambda: next((l.split() for l in tray_lines if l.startswith("item ")), None))
            _, bus_name, path = item
            r = run(["gdbus", "call", "--session", "--dest", bus_name, "--object-path", path, "--method",
                     "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"])
            menu = r.stdout.split("'")[1] if "'" in r.stdout else ""
            layout = run(["gdbus", "call", "--session", "--dest", bus_name, "--object-path", menu, "--method",
                          "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"]).stdout
            found = re.search(r"\((\d+), \{[^}]*'label': <'" + re.escape(label) + "'>", layout)
            if not found:
                return f"no item {label} in {layout[:300]!r} (item {item}, menu {r.stdout!r} {r.stderr!r})"
            r = run(["gdbus", "call", "--session", "--dest", bus_name, "--object-path", menu, "--method",
                     "com.canonical.dbusmenu.Event", found.group(1), "clicked", "<0>", "0"])
            return r.stderr
        write_probe("first")
        log = open(os.path.join(tmp, "app.log"), "w")
        app = subprocess.Popen([APP], env=env, stdout=log, stderr=subprocess.STDOUT)

        result = probe_result("first")
        print(json.dumps(result, indent=1), flush=True)
        check(result.get("ok"), "the probe ran to its end", result.get("error", ""))
        check(result.get("location") == "tavrine-page://localhost/index.html", "the page loads over our scheme",
              result.get("location"))
        check(result.get("internals") == {"label": "main", "platform": "linux", "dispatch": "function"},
              "the internals object names the window and carries the page's dispatcher", result.get("internals"))
        check(result.get("language") == "de-DE" and result.get("number") == "1.198",
              "the page formats numbers in the user's language", (result.get("language"), result.get("number")))
        check(result.get("onboarding") is True, "a fresh library opens on the onboarding", result.get("onboarding"))
        check(result.get("statusShown") == "0", "the page shows the real status", result.get("statusShown"))
        unknown = result.get("unknown", {})
        check(unknown.get("status") == 400 and unknown.get("body") == "Command no_such_command not found"
              and (unknown.get("type") or "").startswith("text/plain"), "an unknown command answers its error", unknown)
        raw = result.get("rawBody", {})
        check(raw.get("status") == 400 and "used a bytes payload" in raw.get("body", ""),
              "a raw body reaches the command as bytes", raw)
        check(result.get("assetBefore") == "refused", "an asset is refused before it is granted",
              result.get("assetBefore"))
        check(result.get("assetNeverGranted") == "refused", "a file never granted is refused",
              result.get("assetNeverGranted"))
        check(result.get("addFolder", {}).get("status") == 200, "add_folder answers from its task",
              result.get("addFolder"))
        check({"indexing-progress", "library-changed"} <= set(result.get("events") or []),
              "events reach the page's dispatcher", result.get("events"))
        check(result.get("statusAfterIndexing") == "1", "the page shows what the events tell it",
              result.get("statusAfterIndexing"))
        check(str(result.get("thumbnail", "")).startswith("loaded"), "a searched item's thumbnail loads",
              result.get("thumbnail"))
        check(result.get("assetStillRefused") == "refused", "granting a thumbnail grants nothing else",
              result.get("assetStillRefused"))
        check(str(result.get("assetAfterGrant", "")).startswith("loaded"), "the previewed file loads once granted",
              result.get("assetAfterGrant"))
        check(result.get("copyText", {}).get("status") == 200, "an item's text is copied", result.get("copyText"))
        pasted = run(["xclip", "-selection", "clipboard", "-o"])
        check(pasted.returncode == 0 and pasted.stdout.strip() == (result.get("itemText") or "").strip(),
              "another client reads the copied text", repr((pasted.returncode, pasted.stdout[:200], pasted.stderr[:200])))
        check(result.get("unknownAction", {}).get("body") == "Unknown image action", "action names match exactly",
              result.get("unknownAction"))
        check(result.get("pendingCapture", {}).get("body") == "null", "no capture waits at first",
              result.get("pendingCapture"))
        check(result.get("captureLocation", {}).get("body") == json.dumps(os.path.join(home, "Desktop")),
              "captures are saved on the desktop by default", result.get("captureLocation"))
        check(result.get("foreignOutcome") not in (None, "no answer"), "a frame of another origin made its call",
              result.get("foreignOutcome"))
        check(result.get("collections") == ["from the page"], "a call from another origin is refused",
              (result.get("collections"), result.get("foreignOutcome")))
        check(result.get("afterNavigation") == "tavrine-page://localhost/index.html",
              "links and new windows do not leave the page", result.get("afterNavigation"))
        check(result.get("dark") is False, "no colour-scheme preference means light", result.get("dark"))

        # Windows as the window manager sees them.
        mains = wait_for("a visible main window", lambda: visible_windows("Tavrine"), 30)
        check(len(mains) == 1, "one main window is visible", mains)
        geometry = run(["xdotool", "getwindowgeometry", mains[0]]).stdout
        check("1240x820" in geometry, "main has its size", geometry)
        check(not visible_windows("Tavrine Search"), "quick starts hidden")

        # On a loaded machine the first frame can reach the screen a while after the page reported.
        shot = os.path.join(BUILD, "desktop-smoke.png")

        def colours():
            run(["import", "-window", mains[0], shot])
            counted = run(["identify", "-format", "%k", shot]).stdout.strip()
            return int(counted) if counted.isdigit() else 0

        try:
            wait_for("a painted window", lambda: colours() > 16, 60)
        except TimeoutError:
            pass
        counted = colours()
        check(counted > 16, "the screenshot of main is not blank", f"{counted} colours")

        # Closing hides; a second launch shows it again and ends at once, whatever its arguments.
        run(["wmctrl", "-F", "-c", "Tavrine"])
        wait_for("main to hide", lambda: not visible_windows("Tavrine"), 30)
        check(app.poll() is None, "closing main leaves the application running")
        second = run([APP, "--help", "--inference-worker=x", "/tmp"], env=env, timeout=60)
        check(second.returncode == 0 and not second.stdout, "a second launch exits 0 and prints nothing",
              repr((second.returncode, second.stdout[:200], second.stderr[:200])))
        check(bool(wait_for("main to show again", lambda: visible_windows("Tavrine"), 30)),
              "a second launch shows the hidden main window")
        run(["wmctrl", "-F", "-c", "Tavrine"])
        wait_for("main to hide", lambda: not visible_windows("Tavrine"), 30)
        clicked = tray_click("Open Tavrine")
        check(not clicked, "the tray menu can be clicked", clicked)
        check(bool(wait_for("main to show from the tray", lambda: visible_windows("Tavrine"), 30)),
              "the tray's Open Tavrine shows main")

        # Without a session bus there is no single instance; the library lock stops the copy.
        no_bus = dict(env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(tmp, "no-bus"))
        no_bus.pop("TAVRINE_TEST_SCRIPT")
        copy = run([APP], env=no_bus, timeout=90)
        refusal = next((l for l in copy.stderr.splitlines() if l.startswith("Unable to start Tavrine: ")), "")
        check(copy.returncode == 101 and "already open in another process" in refusal,
              "without a bus the library lock stops a second copy with status 101",
              repr((copy.returncode, copy.stderr[-300:])))
        check(app.poll() is None, "the first copy keeps running")

        # SIGTERM runs the exit handler: the process ends promptly with 0, its idle workers end,
        # and the library is free again.
        workers = children(app.pid)
        started = time.monotonic()
        app.send_signal(signal.SIGTERM)
        code = app.wait(timeout=30)
        elapsed = time.monotonic() - started
        check(code == 0, "SIGTERM ends the application with status 0", code)
        check(elapsed < 10, "the exit is prompt", f"{elapsed:.1f} s")
        for pid in workers:
            wait_for(f"worker {pid} to end", lambda: not alive(pid), 20)
        with open(os.path.join(library, "engine.lock")) as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                free = True
            except OSError:
                free = False
        check(free, "the library lock is free after the exit")

        # A data folder the application creates itself is private to the user.
        fresh_home = os.path.join(tmp, "fresh")
        fresh = subprocess.Popen([APP], env=dict(no_bus, XDG_DATA_HOME=fresh_home), stdout=log,
                                 stderr=subprocess.STDOUT)
        fresh_library = os.path.join(fresh_home, "app.tavrine.Tavrine")
        wait_for("the fresh library", lambda: os.path.exists(os.path.join(fresh_library, "library.sqlite")), 60)
        check(os.stat(fresh_library).st_mode & 0o777 == 0o700, "the data folder is created with mode 0700",
              oct(os.stat(fresh_library).st_mode))
        fresh.send_signal(signal.SIGHUP)
        code = fresh.wait(timeout=30)
        check(code == 0, "SIGHUP ends the application with status 0", code)

        # A restart finds the page's local storage and the library as they were; with the theme
        # "system" the page follows the desktop's colour scheme as it changes.
        run(["gsettings", "set", "org.gnome.desktop.interface", "color-scheme", "default"], env=env)
        settings = dict(result.get("settings") or {}, theme="system")
        with sqlite3.connect(os.path.join(library, "library.sqlite")) as db:
            db.execute("INSERT OR REPLACE INTO settings VALUES('preferences', ?)", (json.dumps(settings),))
        write_probe("second")
        app = subprocess.Popen([APP], env=env, stdout=log, stderr=subprocess.STDOUT)
        waiting = probe_result("waiting-for-dark")
        check(waiting.get("dark") is False, "the desktop's default scheme is light", waiting)
        changed = run(["gsettings", "set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark"], env=env)
        check(changed.returncode == 0, "the desktop's colour scheme can be changed", changed.stderr)
        again = probe_result("second")
        print(json.dumps(again, indent=1), flush=True)
        check(again.get("ok") and again.get("stored") == "kept", "local storage persists", again)
        check(again.get("indexed") == 1, "the library persists", again.get("indexed"))
        check(again.get("followedDark") is True, "the page follows the desktop to dark", again.get("followedDark"))

        # The capture runs the screenshot tool; a rectangle dragged out on the screen opens the
        # capture editor on it.
        check(again.get("captureRegion", {}).get("body") == "null", "capture_region answers at once",
              again.get("captureRegion"))

        def tool_running():
            for pid in children(app.pid):
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() == "maim":
                            return True
                except OSError:
                    pass
            return False

        # The screen right after the release, as the tool saw it (the pointer's hover included), to
        # hold the saved capture against; the editor opens away from the rectangle.
        screen_seen = os.path.join(tmp, "screen-seen.png")

        def drag_rectangle():
            if tool_running():
                run(["xdotool", "mousemove", "200", "200", "mousedown", "1", "mousemove", "260", "240", "sleep", "0.2",
                     "mousemove", "320", "280", "sleep", "0.2", "mouseup", "1"])
                run(["import", "-window", "root", screen_seen])
            time.sleep(0.5)
            return visible_windows("Tavrine Capture")

        try:
            editors = wait_for("the capture editor", drag_rectangle, 90)
        except TimeoutError:
            editors = []
        check(len(editors) == 1, "a dragged-out rectangle opens the capture editor", editors)
        if editors:
            geometry = run(["xdotool", "getwindowgeometry", editors[0]]).stdout
            check("760x540" in geometry, "the editor opens at its smallest size for a small capture", geometry)
            editor_shot = os.path.join(BUILD, "desktop-editor.png")

            def editor_painted():
                run(["import", "-window", editors[0], editor_shot])
                colours = run(["identify", "-format", "%k", editor_shot]).stdout.strip()
                return colours if colours.isdigit() and int(colours) > 16 else None
            try:
                colours = wait_for("the editor to be painted", editor_painted, 60)
            except TimeoutError:
                colours = run(["identify", "-format", "%k", editor_shot]).stdout.strip()
            check(colours.isdigit() and int(colours) > 16, "the editor shows the capture", f"{colours} colours")
        captures = os.path.join(library, "captures")
        shots_taken = [n for n in os.listdir(captures) if n.startswith("capture-")] if os.path.isdir(captures) else []
        check(len(shots_taken) == 1 and shots_taken[0].endswith(".png"), "the capture waits in captures/", shots_taken)
        if shots_taken and os.path.exists(screen_seen):
            # The same place once the pointer has left it, without the hover of the row under it.
            screen_still = os.path.join(tmp, "screen-still.png")
            run(["xdotool", "mousemove", "5", "995"])
            time.sleep(0.5)
            run(["import", "-window", "root", screen_still])
            same, detail = capture_matches_screen(os.path.join(captures, shots_taken[0]), [screen_seen, screen_still],
                                                  320, 280)
            check(same, "the saved capture holds the screen's pixels under the rectangle", detail)
        app.send_signal(signal.SIGINT)
        check(app.wait(timeout=30) == 0, "SIGINT ends the application with status 0")
        app = None
    finally:
        if app and app.poll() is None:
            app.kill()
        wm.terminate()
        wm.wait(timeout=10)
        tray.terminate()
        tray.wait(timeout=10)
        if not FAILURES:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print(f"kept {tmp} for a look", flush=True)
            log_path = os.path.join(tmp, "app.log")
            if os.path.exists(log_path):
                print(open(log_path).read()[-4000:], flush=True)

    finish()


if __name__ == "__main__":
    main()
