#!/usr/bin/env python3
"""A session bus that takes the connection and never answers, in front of the real application.

Run by CTest as `xvfb-run -a python3 silent_bus.py BUILD_DIR`: DBUS_SESSION_BUS_ADDRESS names a
socket of this script's own that accepts every connection and never says a word. The application
must not wait for it for ever: it gives up, says "Unable to start Tavrine: " with the reason on
standard error and exits with status 101, showing no window.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

from desktop_support import FAILURES, check, finish, visible_windows

BUILD = sys.argv[1]
APP = os.path.join(BUILD, "tavrine")
# Far beyond the application's own wait for the bus; it only keeps a hung start from hanging CTest.
BOUND = 180


def main():
    tmp = tempfile.mkdtemp(prefix="tavrine-silent-bus-")
    path = os.path.join(tmp, "bus")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    taken = []

    def accept():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            taken.append(connection)

    threading.Thread(target=accept, daemon=True).start()

    home = os.path.join(tmp, "home")
    os.makedirs(home)
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(tmp, "data"),
        "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
        "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
        "LANG": "C.UTF-8",
        "DBUS_SESSION_BUS_ADDRESS": f"unix:path={path}",
    })
    process = subprocess.Popen([APP], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = process.communicate(timeout=BOUND)
        code = process.returncode
    except subprocess.TimeoutExpired:
        check(not visible_windows("Tavrine"), "no window shows while the bus is silent")
        process.kill()
        out, err = process.communicate()
        code = None
    check(len(taken) > 0, "the application reached the stand-in bus", len(taken))
    check(code == 101, "the start ends with status 101", code)
    lines = [line for line in err.splitlines() if line.strip()]
    check(any(line.startswith("Unable to start Tavrine: ") and "session bus" in line for line in lines),
          "standard error says why", err[-600:])
    listener.close()
    for connection in taken:
        connection.close()
    if not FAILURES:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
