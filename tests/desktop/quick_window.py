#!/usr/bin/env python3
"""The quick-search window of the real application: a cold-start deep link and moving it.

Run by CTest as `xvfb-run -a dbus-run-session -- python3 quick_window.py BUILD_DIR SOURCE_DIR`, with
openbox. A probe in the window "quick" reports its field and search mode whenever they change.
Checks: `tavrine 'tavrine://search?q=invoice'` as the first launch shows "quick" with the link's
query in its field (the events sent before its page listened are kept and delivered); a drag of
its borderless top bar with the pointer moves the window by the pointer's travel; a click on the
bar's mode button still switches the mode; hidden by the toggle link and shown again, it is placed
anew, not where it was dragged. Leaves a screenshot of the window in
BUILD_DIR/desktop-quick.png.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

from desktop_support import (app_env, check, end_app, finish, link_models, read_reports, run, visible_windows,
                             wait_for)

BUILD, SOURCE = sys.argv[1], sys.argv[2]
APP = os.path.join(BUILD, "tavrine")
QUICK = "Tavrine Search"

PROBE = """
(() => {
  if (window.top !== window || window.__TAVRINE__?.label !== 'quick') return;
  const report = (message) => window.webkit.messageHandlers.tavrineTest.postMessage(JSON.stringify(message));
  let last = '';
  setInterval(() => {
    const field = document.querySelector('.quick-input');
    const mode = document.querySelector('.quick-bar [aria-pressed="true"]');
    const state = JSON.stringify({ field: field ? field.value : null, mode: mode ? mode.textContent : null });
    if (state !== last) {
      last = state;
      report(JSON.parse(state));
    }
  }, 100);
})();
"""


def geometry(window):
    """The window's position on the screen, as the X server reports it."""
    out = run(["xdotool", "getwindowgeometry", window]).stdout
    found = re.search(r"Position: (-?\d+),(-?\d+)", out)
    return (int(found.group(1)), int(found.group(2))) if found else None


def width(window):
    found = re.search(r"Geometry: (\d+)x", run(["xdotool", "getwindowgeometry", window]).stdout)
    return int(found.group(1)) if found else 0


def main():
    tmp = tempfile.mkdtemp(prefix="tavrine-quick-")
    home = os.path.join(tmp, "home")
    library = os.path.join(tmp, "data", "app.tavrine.Tavrine")
    os.makedirs(home)
    link_models(BUILD, library)
    out = os.path.join(tmp, "probe.jsonl")
    probe = os.path.join(tmp, "probe.js")
    with open(probe, "w") as f:
        f.write(PROBE)
    env = app_env(tmp, home, XDG_DATA_HOME=os.path.join(tmp, "data"), TAVRINE_TEST_SCRIPT=probe,
                  TAVRINE_TEST_LABELS="quick", TAVRINE_TEST_OUT=out)

    def states():
        return read_reports(out)

    def latest():
        found = states()
        return found[-1] if found else {}

    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = open(os.path.join(tmp, "app.log"), "w")
    app = None
    try:
        wait_for("the window manager", lambda: run(["wmctrl", "-m"]).returncode == 0, 90)

        # The link starts the application: its query must survive the page's start.
        app = subprocess.Popen([APP, "tavrine://search?q=invoice"], env=env, stdout=log, stderr=subprocess.STDOUT)
        windows = wait_for("quick to show for the link", lambda: visible_windows(QUICK), 120)
        window = windows[0]
        try:
            wait_for("the link's query in the field", lambda: latest().get("field") == "invoice", 60)
        except TimeoutError:
            pass
        check(latest().get("field") == "invoice", "a cold start from a search link shows its query", states())
        run(["xdotool", "windowactivate", "--sync", window])

        # Dragging the bar (beside the search icon, away from its controls) moves the window.
        before = geometry(window)
        check(before is not None, "quick's position is known", before)
        x, y = before[0] + 28, before[1] + 31
        dx, dy = 140, 90
        run(["xdotool", "mousemove", "--sync", str(x), str(y)])
        run(["xdotool", "mousedown", "1"])
        for k in range(1, 11):
            run(["xdotool", "mousemove", "--sync", str(x + dx * k // 10), str(y + dy * k // 10)])
            time.sleep(0.05)
        time.sleep(0.3)
        run(["xdotool", "mouseup", "1"])
        try:
            wait_for("quick to move", lambda: geometry(window) != before, 10)
        except TimeoutError:
            pass
        after = geometry(window)
        moved = after and (after[0] - before[0], after[1] - before[1])
        check(moved and abs(moved[0] - dx) <= 6 and abs(moved[1] - dy) <= 6,
              "dragging the quick bar moves the window with the pointer", (before, after))
        check(bool(visible_windows(QUICK)), "quick stays shown after the move")

        # A click on the bar's mode button is still a click.
        time.sleep(0.5)
        mode = wait_for("the mode", lambda: latest().get("mode"), 10)
        check(mode == "All", "the mode starts at All", mode)
        # The mode buttons sit at the bar's right end: "Text" about 100 px from the edge.
        run(["xdotool", "mousemove", "--sync", "--window", window, str(width(window) - 100), "31", "click", "1"])
        try:
            wait_for("the mode to change", lambda: latest().get("mode") != "All", 10)
        except TimeoutError:
            pass
        check(latest().get("mode") in ("Text", "Visual"), "a click on the bar still clicks its mode button",
              latest())
        time.sleep(3)
        run(["import", "-window", "root", os.path.join(BUILD, "desktop-quick.png")])

        # Hidden by the toggle link and shown again, it is placed anew, not left where it was
        # dragged: the pointer is still on the same monitor.
        run(["xdotool", "windowactivate", "--sync", window])
        run([APP, "tavrine://quick/toggle"], env=env)
        try:
            wait_for("quick to hide", lambda: not visible_windows(QUICK), 10)
        except TimeoutError:
            pass
        check(not visible_windows(QUICK), "the toggle link hides the focused quick window")
        run([APP, "tavrine://search"], env=env)
        try:
            wait_for("quick to show again", lambda: visible_windows(QUICK), 10)
            wait_for("quick to be placed", lambda: geometry(window) == before, 5)
        except TimeoutError:
            pass
        check(geometry(window) == before, "shown again after a drag, quick is placed anew", (before, geometry(window)))
    finally:
        end_app(app, wm, tmp, log)

    finish()


if __name__ == "__main__":
    main()
