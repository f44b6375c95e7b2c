"""What the desktop test scripts share: their checks, waits and commands."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

# Every failed check, in order; a script exits 1 when any is here.
FAILURES = []


def check(condition, what, detail=""):
    if not condition:
        FAILURES.append(f"{what}: {detail}")
        print(f"FAIL {what}: {detail}", flush=True)
    else:
        print(f"ok   {what}", flush=True)


def wait_for(what, predicate, seconds=60.0):
    end = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.2)


def run(args, env=None, timeout=60):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)


def visible_windows(title):
    return run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"]).stdout.split()


def read_reports(path):
    """The JSON lines a test script in the page has written so far (none before the first)."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def end_app(app, wm, tmp, log):
    """Ends the application (SIGTERM, then a kill), its window manager and its log; removes the
    test's folder when every check passed, else keeps it and prints the end of the log."""
    if app and app.poll() is None:
        app.send_signal(signal.SIGTERM)
        try:
            app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
    log.close()
    wm.terminate()
    wm.wait(timeout=10)
    if not FAILURES:
        shutil.rmtree(tmp, ignore_errors=True)
    else:
        print(f"kept {tmp} for a look", flush=True)
        print(open(os.path.join(tmp, "app.log")).read()[-3000:], flush=True)


def finish():
    """Ends the script: status 1 when any check failed."""
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", flush=True)
        sys.exit(1)
    print("all checks passed", flush=True)
