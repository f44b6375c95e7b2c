#!/usr/bin/env python3
"""The shell's folder dialog ("choose_folder"), in the real application and in the command harness.

Run by CTest as `xvfb-run -a dbus-run-session -- python3 folder_dialog.py BUILD_DIR SOURCE_DIR`.
In the application, a page script in "main" asks for a folder twice: the first dialog is answered
by typing a path, the second is cancelled, and the page gets the path and then null. The command
harness's HTTP mode answers the folder given with --choose-folder, null without one, and refuses
another origin.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from desktop_support import app_env, check, end_app, finish, link_models, run, share_with_bus, visible_windows, wait_for

BUILD, SOURCE = sys.argv[1], sys.argv[2]
APP = os.path.join(BUILD, "tavrine")
HARNESS = os.path.join(BUILD, "tavrine-commands")
TITLE = "Pick the Test Folder"

PROBE = """
(async () => {
  if (window.top !== window) return;
  const report = (message) => window.webkit.messageHandlers.tavrineTest.postMessage(JSON.stringify(message));
  const choose = async () => {
    const response = await fetch('ipc://localhost/choose_folder', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ title: %s }),
    });
    return { status: response.status, body: await response.text() };
  };
  try {
    report({ first: await choose() });
    report({ second: await choose() });
  } catch (error) {
    report({ error: String(error) });
  }
})();
""" % json.dumps(TITLE)


def post(url, origin, body):
    request = urllib.request.Request(url, data=body.encode(), method="POST",
                                     headers={"Content-Type": "application/json", "Origin": origin})
    try:
        with urllib.request.urlopen(request, timeout=60) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def harness_answers(tmp, env, extra):
    data = os.path.join(tmp, "harness-" + str(len(extra)))
    os.makedirs(data)
    harness = subprocess.Popen([HARNESS, data, "--serve", "0", *extra], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        origin = json.loads(harness.stdout.readline())["serving"]
        url = origin + "/ipc/choose_folder"
        return post(url, origin, '{"title":"Add"}'), post(url, "http://elsewhere.example", "{}")
    finally:
        harness.stdin.close()
        harness.wait(timeout=60)


def main():
    tmp = tempfile.mkdtemp(prefix="tavrine-folder-")
    chosen = os.path.join(tmp, "chosen folder")
    os.makedirs(chosen)
    # The dialog is GTK's own, not a desktop portal's.
    env = app_env(tmp, os.path.join(tmp, "home"), XDG_DATA_HOME=os.path.join(tmp, "data"), GTK_USE_PORTAL="0")
    os.makedirs(env["HOME"])
    share_with_bus(env)
    link_models(BUILD, os.path.join(env["XDG_DATA_HOME"], "app.tavrine.Tavrine"))

    # The harness's HTTP mode.
    given, foreign = harness_answers(tmp, env, ["--choose-folder", chosen])
    check(given == (200, json.dumps(chosen)), "the harness answers the folder it was given", given)
    check(foreign[0] == 403, "the harness refuses another origin's folder dialog", foreign)
    none, _ = harness_answers(tmp, env, [])
    check(none == (200, "null"), "without a folder the harness answers null", none)

    probe = os.path.join(tmp, "probe.js")
    with open(probe, "w") as f:
        f.write(PROBE)
    out = os.path.join(tmp, "probe.jsonl")
    env.update({"TAVRINE_TEST_SCRIPT": probe, "TAVRINE_TEST_OUT": out})

    def reported(key):
        def read():
            if not os.path.exists(out):
                return None
            with open(out) as f:
                for line in f:
                    message = json.loads(line)
                    if key in message or "error" in message:
                        return message
            return None
        return wait_for(f"the page's {key} answer", read, 120)

    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    app = None
    log = open(os.path.join(tmp, "app.log"), "w")
    try:
        wait_for("the window manager", lambda: run(["wmctrl", "-m"]).returncode == 0, 90)
        # The dialog opens in the application's working folder, which the user then chooses as it
        # stands (no typing, whose first keys could reach the dialog before its field).
        r = run(["gsettings", "set", "org.gtk.Settings.FileChooser", "startup-mode", "cwd"], env=env)
        check(r.returncode == 0, "the dialog can be told to open in the working folder", r.stderr)
        app = subprocess.Popen([APP], env=env, cwd=chosen, stdout=log, stderr=subprocess.STDOUT)

        dialog = wait_for("the folder dialog", lambda: visible_windows(TITLE), 120)[0]
        run(["xdotool", "windowactivate", "--sync", dialog])
        # A click on "Choose", the dialog's bottom-right button: a pointer click reaches it
        # whichever widget has the keyboard focus.
        def settled_geometry():
            # The window manager may still be sizing a dialog that has just been mapped.
            first = run(["xdotool", "getwindowgeometry", "--shell", dialog]).stdout
            time.sleep(0.5)
            return first if first and first == run(["xdotool", "getwindowgeometry", "--shell", dialog]).stdout else None

        size = dict(line.split("=", 1) for line in wait_for("the dialog's size", settled_geometry, 90).split())
        width, height = int(size["WIDTH"]), int(size["HEIGHT"])
        run(["xdotool", "mousemove", "--window", dialog, str(width - 50), str(height - 24), "click", "1"])
        first = reported("first")
        check(first.get("first") == {"status": 200, "body": json.dumps(chosen)},
              "a folder chosen in the dialog reaches the page", first)

        dialog = wait_for("the second folder dialog", lambda: visible_windows(TITLE), 60)[0]
        run(["xdotool", "windowactivate", "--sync", dialog])
        run(["xdotool", "key", "Escape"])
        second = reported("second")
        check(second.get("second") == {"status": 200, "body": "null"}, "a cancelled dialog answers null", second)
    finally:
        end_app(app, wm, tmp, log)

    finish()


if __name__ == "__main__":
    main()
