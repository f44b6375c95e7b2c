#!/usr/bin/env python3
"""The desktop's start time and memory, beside a bare WebKitGTK window in the same run.

    desktop_bench.py [--build BUILD_TEST_DIR] [--items 1000] [--runs 3] [--idle 300]
                     [--searches 50] [--previews 10] [--keep DIR] [--smaps DIR]

Starts the real application (BUILD/tavrine of the test build, with its fixture models) on a
generated library of screenshot-like images that the application's own worker indexed (thumbnails
included), and the bare browser window that WebKitGTK ships (MiniBrowser) on a static page of the
same size: a grid of the same images. Both run under the same X server, window manager and session
bus; without a DISPLAY the script starts itself again under `xvfb-run -a dbus-run-session`.

Figures:
- exec to the first painted frame with tiles: the page reports the time of the frame after the one
  in which the first tiles appeared (a script of the test build in the library window; the static
  page's own script in the bare window, through its title), so nothing is polled;
- PSS of every process of each (the application's tree: main, web and network processes; the
  recognition worker apart), read from /proc/PID/smaps_rollup: after start, after the searches and
  previews, after idling (--idle seconds; 300 by default, shorter for quick runs);
- each as a ratio to the bare window.

With --smaps, each phase of the last run also leaves a file in DIR (start.txt, searches.txt, idle.txt)
listing every process's largest mappings by PSS: shared libraries by name, anonymous memory apart
by mapping size (the heap, allocator arenas and the JavaScript heap's regions), so what holds the
memory can be told without attaching anything to the processes.

The library (images and the indexed data folder) is kept in --keep (default: a folder in the
temporary directory named by the item count) and reused by later runs; each run starts on a fresh
copy of the data folder.
"""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
IDENTIFIER = "app.tavrine.Tavrine"

# Runs in the library window of the test build: reports the first frame with tiles, then drives
# the searches and previews through the page itself, as a person would with the keyboard.
PROBE = r"""
(() => {
  if (window.top !== window) return;
  const C = __CONFIG__;
  const post = (m) => window.webkit.messageHandlers.tavrineTest.postMessage(JSON.stringify(m));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const tiles = () => document.querySelectorAll('[data-testid="tile"]');
  const loaded = () => [...document.querySelectorAll('[data-testid="tile"] img')]
    .filter((i) => i.getBoundingClientRect().top < innerHeight).every((i) => i.complete);
  async function firstFrame() {
    if (tiles().length === 0)
      await new Promise((resolve) => {
        const seen = new MutationObserver(() => {
          if (tiles().length > 0) { seen.disconnect(); resolve(); }
        });
        seen.observe(document.documentElement, { childList: true, subtree: true });
      });
    // The callback of the second frame runs once the first frame with tiles has been painted.
    await frame();
    await frame();
    post({ phase: "painted", at: Date.now(), tiles: tiles().length });
    const until = Date.now() + 10000;
    while (!loaded() && Date.now() < until) await sleep(20);
    await frame();
    post({ phase: "images", at: Date.now(), complete: loaded() });
  }
  const key = (name) => window.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
  async function settle() {
    const count = document.querySelector('[data-testid="item-count"]');
    await sleep(150);
    for (let k = 0; k < 100 && count && count.textContent.startsWith("Search"); ++k) await sleep(50);
    await frame();
    await frame();
  }
  async function drive() {
    await sleep(C.delay);
    const field = document.querySelector('input[aria-label="Search"]');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    for (let k = 0; k < C.searches.length; ++k) {
      field.focus();
      set.call(field, C.searches[k]);
      field.dispatchEvent(new Event("input", { bubbles: true }));
      await settle();
    }
    set.call(field, "");
    field.dispatchEvent(new Event("input", { bubbles: true }));
    await settle();
    let previews = 0;
    for (let k = 0; k < C.previews; ++k) {
      const all = tiles();
      if (all.length === 0) break;
      if (document.activeElement) document.activeElement.blur();
      all[(k * 7) % all.length].click();
      await frame();
      key(" ");
      await sleep(600);
      if (document.querySelector('[role="dialog"]')) previews += 1;
      key("Escape");
      await sleep(200);
    }
    post({ phase: "driven", at: Date.now(), previews });
  }
  const start = () => firstFrame().then(drive).catch((e) => post({ phase: "error", message: String(e) }));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
"""

# The bare window's page: the same number of tiles in view as the library grid shows, with the same
# images, and a title that carries the time of its first painted frame.
STATIC_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>static</title>
<style>
body {{ margin: 0; font: 13px sans-serif; background: #f6f6f6; }}
.grid {{ display: grid; grid-template-columns: repeat(auto-fill, minmax(200px, 1fr)); gap: 14px; padding: 16px; }}
.tile {{ background: #fff; border-radius: 8px; padding: 8px; box-shadow: 0 1px 2px #0002; }}
.tile img {{ width: 100%; height: 130px; object-fit: contain; display: block; }}
.cap {{ display: flex; justify-content: space-between; margin-top: 6px; color: #444; }}
</style></head>
<body><div class="grid">{tiles}</div>
<script>
requestAnimationFrame(() => requestAnimationFrame(() => {{ document.title = "painted " + Date.now(); }}));
</script></body></html>
"""


# ---- the library ----

def png(width, height, rng):
    """A screenshot-like picture: a light page, a title bar, panels and lines of dark marks."""
    bg = [rng.randrange(200, 256) for _ in range(3)]
    rows = [bytearray(bytes(bg) * width) for _ in range(height)]
    def fill(x0, y0, x1, y1, colour):
        chunk = bytes(colour) * (x1 - x0)
        for y in range(max(0, y0), min(height, y1)):
            rows[y][3 * x0:3 * x1] = chunk
    fill(0, 0, width, 28, [rng.randrange(40, 120) for _ in range(3)])
    for _ in range(rng.randrange(2, 6)):
        x0, y0 = rng.randrange(0, width - 80), rng.randrange(30, height - 60)
        fill(x0, y0, min(width, x0 + rng.randrange(60, 300)), y0 + rng.randrange(30, 160),
             [rng.randrange(0, 256) for _ in range(3)])
    for line in range(rng.randrange(3, 12)):
        y = 40 + line * 22
        x = 20
        while x < width - 60 and y < height - 12:
            w = rng.randrange(12, 60)
            fill(x, y, x + w, y + 10, [30, 30, 30])
            x += w + 8
    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def prepare_library(build, keep, items):
    """The images and a data folder the application indexed; made once and kept in `keep`."""
    images = os.path.join(keep, "images")
    data = os.path.join(keep, "data")
    done = os.path.join(keep, "ready")
    if os.path.exists(done):
        return images, data
    shutil.rmtree(keep, ignore_errors=True)
    os.makedirs(images)
    rng = random.Random(26)
    start = time.time() - items * 60
    for k in range(items):
        path = os.path.join(images, f"Screenshot {k:04d}.png")
        with open(path, "wb") as f:
            f.write(png(rng.choice((800, 960, 1280)), rng.choice((500, 600, 720)), rng))
        os.utime(path, (start + k * 60, start + k * 60))
    library = os.path.join(data, IDENTIFIER)
    os.makedirs(library)
    print(f"indexing {items} generated images with the test build's worker...", flush=True)
    began = time.monotonic()
    harness = subprocess.Popen([os.path.join(build, "tavrine-commands"), library], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, env=dict(os.environ, XDG_DATA_HOME=data))
    def send(message, answer_key):
        harness.stdin.write(json.dumps(message) + "\n")
        harness.stdin.flush()
        for line in harness.stdout:
            reply = json.loads(line)
            if answer_key in reply or "error" in reply:
                return reply
        raise RuntimeError("the command harness ended early")
    reply = send({"command": "complete_onboarding", "args": {"folder": images}}, "ok")
    if "error" in reply:
        raise RuntimeError(f"onboarding failed: {reply['error']}")
    send({"wait": "idle"}, "idle")
    harness.stdin.close()
    harness.wait(timeout=120)
    print(f"indexed in {time.monotonic() - began:.0f} s", flush=True)
    with open(done, "w") as f:
        f.write("ready\n")
    return images, data


# ---- processes and memory ----

def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def tree(root):
    """`root` and every process below it."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            parent = parent_of(int(name))
            if parent is not None:
                parents[int(name)] = parent
    found = {root}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in found and pid not in found:
                found.add(pid)
                grew = True
    return sorted(found)


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def role(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read().split(b"\0")
    except OSError:
        return "gone"
    if b"--inference-worker" in cmdline:
        return "worker"
    if comm.startswith("WebKitWebProces"):
        return "web"
    if comm.startswith("WebKitNetworkPr"):
        return "network"
    if comm.startswith("WebKitGPUProces"):
        return "gpu"
    return "main" if comm in ("tavrine", "MiniBrowser") else "other"


def memory(root):
    """MB of PSS by role; `total` counts everything but the recognition worker."""
    by = {}
    for pid in tree(root):
        by.setdefault(role(pid), []).append(pss_kb(pid) / 1024)
    out = {name: sum(values) for name, values in by.items()}
    out["web_processes"] = len(by.get("web", []))
    out["total"] = sum(v for k, v in out.items() if k not in ("worker", "web_processes", "gone"))
    return out


def memory_text(m):
    parts = [f"{k} {m[k]:.0f}" for k in ("main", "web", "network", "gpu", "other") if m.get(k)]
    worker = f"; worker {m['worker']:.0f} MB apart" if m.get("worker") else ""
    return f"{m['total']:.0f} MB ({', '.join(parts)}; {m['web_processes']} web process(es)){worker}"


def mappings(pid):
    """PSS in kB of each mapping of `pid`, grouped by file name; anonymous mappings of 2 MB or more
    are kept apart by size, so a heap or arena can be told from the rest."""
    by = {}
    try:
        with open(f"/proc/{pid}/smaps") as f:
            name = None
            for line in f:
                head = line.split()
                if "-" in head[0] and not head[0].endswith(":"):
                    start, end = (int(x, 16) for x in head[0].split("-"))
                    name = head[5] if len(head) > 5 else "[anon]"
                    size = (end - start) // 1024
                elif head[0] == "Pss:":
                    kb = int(head[1])
                    key = name if name != "[anon]" or kb < 2048 else f"[anon {size // 1024} MB mapping]"
                    by[key] = by.get(key, 0) + kb
    except (OSError, ValueError, IndexError):
        pass
    return by


def write_mappings(root, path):
    """Every process's largest mappings by PSS, for finding where its memory is."""
    with open(path, "w") as out:
        for pid in tree(root):
            by = mappings(pid)
            out.write(f"{role(pid)} {pid}: {sum(by.values()) / 1024:.1f} MB\n")
            for name, kb in sorted(by.items(), key=lambda x: -x[1])[:30]:
                if kb >= 256:
                    out.write(f"  {kb / 1024:8.1f} MB  {name}\n")


def settle_memory(root, seconds=2.0):
    """The smallest of a few readings over `seconds`: a reading in the middle of a frame is not kept."""
    readings = []
    end = time.monotonic() + seconds
    while True:
        readings.append(memory(root))
        if time.monotonic() > end:
            break
        time.sleep(0.5)
    return min(readings, key=lambda m: m["total"])


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_for(what, predicate, seconds):
    end = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.02)


# ---- the two windows ----

def bare_window(env, page):
    """Exec to the static page's first painted frame, and its memory after start."""
    began = time.time()
    browser = subprocess.Popen([MINIBROWSER, "file://" + page], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        def painted():
            r = subprocess.run(["xdotool", "search", "--name", "^painted [0-9]+", "getwindowname"],
                               env=env, capture_output=True, text=True)
            line = r.stdout.strip().split("\n")[0]
            return int(line.split()[1]) if line.startswith("painted ") else None
        at = wait_for("the bare window's painted frame", painted, 120)
        start = at / 1000 - began
        time.sleep(1.0)
        return start, settle_memory(browser.pid), browser
    except BaseException:
        stop(browser)
        raise


def application(build, env, data, probe_out, idle, phases, smaps=None):
    """Exec to the library grid's first painted frame, and its memory in each of `phases`."""
    began = time.time()
    app = subprocess.Popen([os.path.join(build, "tavrine")], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True)
    def report(phase):
        def read():
            if not os.path.exists(probe_out):
                return None
            with open(probe_out) as f:
                for line in f:
                    message = json.loads(line)
                    if message.get("phase") == "error":
                        raise RuntimeError(f"the page's script failed: {message['message']}")
                    if message.get("phase") == phase:
                        return message
            return None
        return read
    try:
        painted = wait_for("the library grid's painted frame", report("painted"), 120)
        images = wait_for("the tiles' images", report("images"), 120)
        # Images still loading after 10 s count as never loaded.
        result = {"start": painted["at"] / 1000 - began,
                  "images": images["at"] / 1000 - began if images["complete"] else float("inf"),
                  "tiles": painted["tiles"]}
        time.sleep(1.0)
        result["after start"] = settle_memory(app.pid)
        if smaps:
            write_mappings(app.pid, os.path.join(smaps, "start.txt"))
        if "driven" in phases:
            driven = wait_for("the searches and previews", report("driven"), 900)
            result["previews"] = driven["previews"]
            result["after searches"] = settle_memory(app.pid)
            if smaps:
                write_mappings(app.pid, os.path.join(smaps, "searches.txt"))
            if idle > 0:
                time.sleep(idle)
                result["after idle"] = settle_memory(app.pid)
                if smaps:
                    write_mappings(app.pid, os.path.join(smaps, "idle.txt"))
        return result
    finally:
        stop(app)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    # From the source tree: build/test beside it; copied into build/release: build/test beside that.
    default_build = next((d for d in (os.path.join(HERE, "..", "build", "test"), os.path.join(HERE, "..", "test"))
                          if os.path.exists(os.path.join(d, "tavrine"))), os.path.join(HERE, "..", "build", "test"))
    parser.add_argument("--build", default=default_build,
                        help="the test build (its tavrine, tavrine-commands and models/)")
    parser.add_argument("--items", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=3, help="start-ups of each window, side by side")
    parser.add_argument("--idle", type=float, default=300, help="seconds idle before the last reading")
    parser.add_argument("--searches", type=int, default=50)
    parser.add_argument("--previews", type=int, default=10)
    parser.add_argument("--keep", help="where the generated library is kept between runs")
    parser.add_argument("--smaps", help="a folder for each phase's largest mappings of every process (last run)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "dbus-run-session", "--",
                               sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    keep = args.keep or os.path.join(tempfile.gettempdir(), f"tavrine-desktop-bench-{args.items}")
    images, data = prepare_library(build, keep, args.items)
    tmp = tempfile.mkdtemp(prefix="tavrine-desktop-bench-")
    # The bare window shows the application's own thumbnails, as many as the library window shows.
    thumbnails = os.path.join(data, IDENTIFIER, "thumbnails")
    names = sorted(os.listdir(thumbnails))
    page = os.path.join(tmp, "static.html")
    with open(page, "w") as f:
        tiles = "".join(f'<div class="tile"><img src="file://{os.path.join(thumbnails, n)}"><div class="cap">'
                        f'<span>Screenshot {k:04d}.png</span><span>12 Mar 2026</span></div></div>'
                        for k, n in enumerate(names[:32]))
        f.write(STATIC_PAGE.format(tiles=tiles))

    words = ["screenshot", "page", "error", "invoice", "blue sky", "terminal", "chart", "settings", "login",
             "report", "dark", "window", "table", "photo", "note", "mail", "code", "map", "receipt", "menu"]
    searches = [words[k % len(words)] + ("" if k < len(words) else f" {k}") for k in range(args.searches)]
    env = dict(os.environ)
    env.update({"NO_AT_BRIDGE": "1", "TAVRINE_TEST_LABELS": "main"})
    for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
        env.pop(name, None)
    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("the window manager", lambda: subprocess.run(["wmctrl", "-m"], capture_output=True).returncode == 0,
                 60)
        bare_starts, app_starts, image_starts, bare_memory = [], [], [], []
        phases_result = None
        for run in range(args.runs):
            # One fresh home and copy of the library per start, so each begins alike.
            home = os.path.join(tmp, f"run{run}")
            shutil.copytree(data, os.path.join(home, "data"), symlinks=True)
            probe_out = os.path.join(home, "probe.jsonl")
            probe = os.path.join(home, "probe.js")
            with open(probe, "w") as f:
                f.write(PROBE.replace("__CONFIG__", json.dumps(
                    {"delay": 4000 if run == args.runs - 1 else 10 ** 9, "searches": searches,
                     "previews": args.previews})))
            run_env = dict(env, HOME=os.path.join(home, "home"), XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                           TAVRINE_TEST_SCRIPT=probe, TAVRINE_TEST_OUT=probe_out)
            bare_start, bare_mem, browser = bare_window(run_env, page)
            stop(browser)
            bare_starts.append(bare_start)
            bare_memory.append(bare_mem)
            last = run == args.runs - 1
            result = application(build, run_env, data, probe_out, args.idle, ("driven",) if last else (),
                                 os.path.abspath(args.smaps) if args.smaps and last else None)
            app_starts.append(result["start"])
            image_starts.append(result["images"])
            print(f"run {run + 1}: bare window painted {bare_start:.2f} s, {memory_text(bare_mem)}; "
                  f"library painted {result['start']:.2f} s ({result['tiles']} tiles; their images "
                  f"{result['images']:.2f} s), {memory_text(result['after start'])}", flush=True)
            if last:
                phases_result = result
    finally:
        stop(wm)
        shutil.rmtree(tmp, ignore_errors=True)

    bare = min(bare_starts)
    bare_mb = min(m["total"] for m in bare_memory)
    print()
    print(f"machine: {os.cpu_count()} cores; load {os.getloadavg()[0]:.1f}; {args.items} items; {args.runs} runs")
    print(f"exec to first painted frame: bare window min {bare:.2f} s median {statistics.median(bare_starts):.2f} s; "
          f"library min {min(app_starts):.2f} s median {statistics.median(app_starts):.2f} s; "
          f"ratio {min(app_starts) / bare:.2f}x (median {statistics.median(app_starts) / statistics.median(bare_starts):.2f}x)")
    print(f"  the tiles' images loaded: min {min(image_starts):.2f} s median {statistics.median(image_starts):.2f} s")
    print(f"PSS of the bare window after start: {bare_mb:.0f} MB")
    for phase in ("after start", "after searches", "after idle"):
        if phase in phases_result:
            m = phases_result[phase]
            extra = f" ({args.searches} searches, {phases_result.get('previews', 0)} previews)" \
                if phase == "after searches" else (f" ({args.idle:.0f} s)" if phase == "after idle" else "")
            print(f"PSS {phase}{extra}: {memory_text(m)}; ratio {m['total'] / bare_mb:.2f}x")


if __name__ == "__main__":
    main()
