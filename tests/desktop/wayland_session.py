"""A headless GNOME Shell Wayland session of the test's own, and input and screenshots in it.

`enter_namespace()` runs the calling script again inside a mount namespace of its own (root only):
there a tmpfs over /run/systemd keeps mutter from looking for logind, and a tmpfs over /run/dbus
holds a private system bus. `Session` then starts a session bus, GNOME Shell with one virtual
monitor, the settings daemon's media keys (for custom shortcuts) and the portals (started by the
bus on demand), and stops every process it started, in reverse order, in `close()`, also after a
failure. Every wait is bounded.
"""

import ctypes
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from desktop_support import wait_for  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402

NAMESPACE_MARK = "TAVRINE_WAYLAND_NAMESPACE"

# evdev key codes used by the tests.
KEY = {"alt": 56, "shift": 42, "space": 57, "2": 3, "escape": 1}
BUTTON_LEFT = 272

WIDTH, HEIGHT = 1280, 800


def enter_namespace():
    """Runs this script again in a private mount namespace, unless it runs in one already."""
    if os.environ.get(NAMESPACE_MARK):
        return
    if os.geteuid() != 0:
        print("skipped: the Wayland session needs root for its mount namespace", flush=True)
        sys.exit(77)
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", "/usr/bin/python3"] + sys.argv, env)


def _die_with_parent():
    # A child ends with the test even when the test is killed: the buses take the services they
    # started with them.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


SYSTEM_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_type="method_call"/><allow send_destination="*"/>
    <allow receive_sender="*"/><allow eavesdrop="true"/>
  </policy>
</busconfig>
"""

SESSION_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
"""


class Session:
    def __init__(self, keep_logs_in=None):
        self.tmp = tempfile.mkdtemp(prefix="tavrine-wayland-")
        self.processes = []  # (name, Popen), in start order
        self.logs = os.path.join(self.tmp, "logs")
        os.makedirs(self.logs)
        self.bus = None
        self.remote = None  # the RemoteDesktop session's object path
        self.env = {}
        self.keep_logs_in = keep_logs_in

    # ---- start and stop ----

    def start(self):
        run = os.path.join(self.tmp, "run")
        home = os.path.join(self.tmp, "home")
        for d in (run, home):
            os.makedirs(d, mode=0o700)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/dbus"], check=True)
        # XWayland puts its sockets here; a tmpfs of our own keeps other X servers' sockets out.
        os.makedirs("/tmp/.X11-unix", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix"], check=True)

        system_conf = os.path.join(self.tmp, "system.conf")
        with open(system_conf, "w") as f:
            f.write(SYSTEM_BUS)
        self._spawn("system-bus", ["dbus-daemon", "--nofork", f"--config-file={system_conf}"], dict(os.environ))
        wait_for("the system bus", lambda: os.path.exists("/run/dbus/system_bus_socket"), 10)

        socket = os.path.join(run, "bus")
        session_conf = os.path.join(self.tmp, "session.conf")
        with open(session_conf, "w") as f:
            f.write(SESSION_BUS.format(socket=socket))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "WAYLAND", "GDK_"))}
        env.pop("DISPLAY", None)
        env.pop("XAUTHORITY", None)
        env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": run,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_SESSION_TYPE": "wayland",
            "XDG_CURRENT_DESKTOP": "GNOME",
            "XDG_SESSION_DESKTOP": "gnome",
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={socket}",
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/run/dbus/system_bus_socket",
            "GSETTINGS_BACKEND": "dconf",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        })
        self.env = env
        self._spawn("session-bus", ["dbus-daemon", "--nofork", f"--config-file={session_conf}"], env)
        wait_for("the session bus", lambda: os.path.exists(socket), 10)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        # Everything the bus starts later (the portals, the settings store) sees this session.
        self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "UpdateActivationEnvironment", GLib.Variant("(a{ss})", ({k: v for k, v in env.items()},)))

        self._spawn("gnome-shell", ["gnome-shell", "--headless", "--wayland", "--virtual-monitor", f"{WIDTH}x{HEIGHT}", "--wayland-display=wayland-0"], env)
        wait_for("GNOME Shell", lambda: self.name_owned("org.gnome.Shell.Screenshot") and
                   os.path.exists(os.path.join(run, "wayland-0")), 30)
        # As in a desktop session, every client learns both displays; XWayland itself starts on
        # the first X client's demand.
        env["WAYLAND_DISPLAY"] = "wayland-0"
        wait_for("the XWayland display", lambda: self.x_display() and "XAUTHORITY" in self.x11_env(), 10)
        env.update({k: v for k, v in self.x11_env().items() if k in ("DISPLAY", "XAUTHORITY")})
        self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "UpdateActivationEnvironment", GLib.Variant("(a{ss})", ({k: env[k] for k in
                                                                             ("WAYLAND_DISPLAY", "DISPLAY",
                                                                              "XAUTHORITY")},)))
        # The pointer is moved through the top-left corner, which would open the overview.
        subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "enable-hot-corners", "false"], env=env,
                       capture_output=True, timeout=30)
        self._spawn("gsd-media-keys", ["/usr/libexec/gsd-media-keys"], env)
        wait_for("the media keys daemon", lambda: self.name_owned("org.gnome.SettingsDaemon.MediaKeys"), 20)
        # The shell starts in its overview; a person's session shows the desktop.
        wait_for("the desktop", self._leave_overview, 10)

    def _leave_overview(self):
        props = "org.freedesktop.DBus.Properties"
        self.call("org.gnome.Shell", "/org/gnome/Shell", props, "Set",
                  GLib.Variant("(ssv)", ("org.gnome.Shell", "OverviewActive", GLib.Variant("b", False))))
        active = self.call("org.gnome.Shell", "/org/gnome/Shell", props, "Get",
                           GLib.Variant("(ss)", ("org.gnome.Shell", "OverviewActive")), "(v)").unpack()[0]
        return not active

    def x_display(self):
        """The X display the shell took for XWayland: the lowest whose lock file names the shell
        (another X server on this machine may hold :0)."""
        shell = next((p.pid for name, p in self.processes if name == "gnome-shell"), None)
        numbers = []
        for lock in glob.glob("/tmp/.X*-lock"):
            try:
                with open(lock) as f:
                    if int(f.read().strip()) == shell:
                        numbers.append(int(os.path.basename(lock)[2:-5]))
            except (OSError, ValueError):
                pass
        return f":{min(numbers)}" if numbers else None

    def x11_env(self):
        """The environment of an X11 client, with the newest authority file of XWayland."""
        env = dict(self.env)
        env["DISPLAY"] = self.x_display() or ":0"
        auths = sorted(glob.glob(os.path.join(env["XDG_RUNTIME_DIR"], ".mutter-Xwaylandauth.*")),
                       key=os.path.getmtime)
        if auths:
            env["XAUTHORITY"] = auths[-1]
        return env

    def close(self):
        if self.remote:
            try:
                self.call("org.gnome.Mutter.RemoteDesktop", self.remote, "org.gnome.Mutter.RemoteDesktop.Session",
                          "Stop", None)
            except Exception:  # noqa: BLE001 - the shell may have gone already
                pass
            self.remote = None
        for _, p in reversed(self.processes):
            self.stop(p, 5)
        self.processes = []
        # D-Bus activated services (portals, dconf) are the bus's children; the bus has gone, so
        # they end as they lose it. Any of ours still running goes now.
        for mount in ("/tmp/.X11-unix", "/run/dbus", "/run/systemd"):
            subprocess.run(["umount", "-l", mount], capture_output=True)

    def print_logs(self):
        for path in sorted(glob.glob(os.path.join(self.logs, "*.log"))):
            with open(path, errors="replace") as f:
                text = f.read()[-3000:]
            if text.strip():
                print(f"---- {os.path.basename(path)} ----\n{text}", flush=True)

    def remove(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def spawn(self, name, args, env=None):
        return self._spawn(name, args, env or self.env)

    def _spawn(self, name, args, env):
        log = open(os.path.join(self.logs, f"{name}.log"), "ab")
        p = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             preexec_fn=_die_with_parent)
        log.close()
        self.processes.append((name, p))
        return p

    def stop(self, p, seconds=10):
        """Ends the process: asked first, killed when it has not gone after `seconds`."""
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)

    # ---- the bus ----

    def call(self, dest, path, iface, method, params, reply=None, timeout_ms=10000):
        return self.bus.call_sync(dest, path, iface, method, params,
                                  GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, timeout_ms, None)

    def name_owned(self, name):
        try:
            r = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          GLib.Variant("(s)", (name,)), "(b)")
            return r.unpack()[0]
        except GLib.Error:
            return False

    # ---- input ----

    def _remote(self):
        # One session for the whole test: stopping it unplugs the virtual keyboard, and that alone
        # moves the focus.
        if not self.remote:
            path = self.call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                             "org.gnome.Mutter.RemoteDesktop", "CreateSession", None, "(o)").unpack()[0]
            self.call("org.gnome.Mutter.RemoteDesktop", path, "org.gnome.Mutter.RemoteDesktop.Session", "Start", None)
            self.remote = path
        return self.remote

    def key(self, code, pressed):
        self.call("org.gnome.Mutter.RemoteDesktop", self._remote(), "org.gnome.Mutter.RemoteDesktop.Session",
                  "NotifyKeyboardKeycode", GLib.Variant("(ub)", (code, pressed)))

    def chord(self, *names):
        for n in names:
            self.key(KEY[n], True)
            time.sleep(0.03)
        for n in reversed(names):
            self.key(KEY[n], False)
            time.sleep(0.03)

    def pointer_to(self, x, y):
        # Relative moves only (absolute ones need a stream): to the corner first, then the offset.
        path = self._remote()
        iface = "org.gnome.Mutter.RemoteDesktop.Session"
        self.call("org.gnome.Mutter.RemoteDesktop", path, iface, "NotifyPointerMotionRelative",
                  GLib.Variant("(dd)", (-5000.0, -5000.0)))
        time.sleep(0.05)
        self.call("org.gnome.Mutter.RemoteDesktop", path, iface, "NotifyPointerMotionRelative",
                  GLib.Variant("(dd)", (float(x), float(y))))
        time.sleep(0.05)

    def pointer_by(self, dx, dy):
        self.call("org.gnome.Mutter.RemoteDesktop", self._remote(), "org.gnome.Mutter.RemoteDesktop.Session",
                  "NotifyPointerMotionRelative", GLib.Variant("(dd)", (float(dx), float(dy))))

    def button(self, pressed):
        self.call("org.gnome.Mutter.RemoteDesktop", self._remote(), "org.gnome.Mutter.RemoteDesktop.Session",
                  "NotifyPointerButton", GLib.Variant("(ib)", (BUTTON_LEFT, pressed)))

    def click(self, x, y):
        self.pointer_to(x, y)
        self.button(True)
        time.sleep(0.05)
        self.button(False)

    def drag(self, x0, y0, x1, y1, steps=8):
        self.pointer_to(x0, y0)
        self.button(True)
        time.sleep(0.1)
        for _ in range(steps):
            self.pointer_by((x1 - x0) / steps, (y1 - y0) / steps)
            time.sleep(0.03)
        time.sleep(0.1)
        self.button(False)

    # ---- screenshots ----

    def screenshot(self, path):
        """The whole session as the person sees it; the shell answers only an allow-listed name."""
        if not getattr(self, "_screenshot_name", False):
            self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      GLib.Variant("(su)", ("org.gnome.Screenshot", 4)), "(u)")
            self._screenshot_name = True
        r = self.call("org.gnome.Shell", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "Screenshot",
                      GLib.Variant("(bbs)", (False, False, path)), "(bs)")
        return r.unpack()[0]


def terminate_all(session):
    try:
        session.close()
    except Exception as e:  # noqa: BLE001 - the end of a test reports, it does not fail twice
        print(f"closing the session: {e}", flush=True)


class Overtime(Exception):
    pass


def _overtime(*_):
    raise Overtime("the Wayland test ran over its time")


# A test killed by its runner, or running over its time, still stops what it started.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
signal.signal(signal.SIGALRM, _overtime)


def limit_time(seconds):
    signal.alarm(seconds)
