"""What the desktop test scripts share: their checks, waits and commands, and the application's
environment and library folder."""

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


def link_models(build, library):
    """The test build's fixture models in the library folder, where the application looks for them."""
    models = os.path.join(library, "models")
    os.makedirs(models, exist_ok=True)
    for name in ("vision.onnx", "text.onnx", "tokenizer.json"):
        os.symlink(os.path.join(build, "models", name), os.path.join(models, name))


def app_env(tmp, home, lang="C.UTF-8", **extra):
    """The environment the application runs in: its own home, settings and cache under `tmp`, one
    language whatever the machine's, no accessibility bus; `extra` added (XDG_DATA_HOME among them,
    where the library lives)."""
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
        "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
        "LANG": lang,
        "NO_AT_BRIDGE": "1",
    })
    env.update(extra)
    for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
        env.pop(name, None)
    return env


def share_with_bus(env):
    """Services the session bus starts (the settings store, accessibility) live in the test's home
    too, so nothing is written to the real one. The bus's answer."""
    names = ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR")
    activation = ", ".join(f"'{n}': '{env[n]}'" for n in names if n in env)
    return run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.UpdateActivationEnvironment",
                "{" + activation + "}"])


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
