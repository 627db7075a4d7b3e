#!/usr/bin/env python3
"""Measures the desktop shell's road to the workbench on a private Xvfb display, with the
development runtime (the stand-in tool, answering at once) as its runtime.

    python3 bench/desktop_workbench.py [BUILD_DIR] [RUNS]    (BUILD_DIR defaults to build/plain)

Figures printed (median, min, max over the runs):
- process start to workbench painted: from just before the shell starts to the window's first
  frame drawn after the workbench page finished loading (a key is configured, so the launch goes
  straight to the server; the shell's own assembly, run through the test driver);
- address line to navigation: from the tool printing its address line to the window's decision to
  navigate there (goal: under 100 ms); once as above, where the splash page is often still loading
  in the web engine, and once with the server answering 1.5 s late, when the splash page is idle;
- the shell process's peak resident memory (VmHWM at exit);
- responsiveness while a bridge command waits 3 s for the tool: round trips of a script
  evaluation in the window during a submit_key whose tool call takes 3 s (goal: each under 100 ms).
"""
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "desktop" / "tests" / "window"))

import harness  # noqa: E402

KEY = "vt_bench_0123456789"


def kib(text):
    return int(text.split()[0])


def store_key(sandbox, key):
    keys = sandbox.home / ".config" / "vantrel"
    keys.mkdir(parents=True, exist_ok=True)
    (keys / "credentials.json").write_text(json.dumps({"key": key, "source": "login"}))


def to_workbench(display, sandbox, runtime, announce_log, **knobs):
    """One start with a configured key: (start->painted ms, address->navigation ms, peak KiB)."""
    sandbox.extra = {"VANTREL_RUNTIME": str(runtime), "VT_STANDIN_ANNOUNCE_LOG": str(announce_log), **knobs}
    announce_log.unlink(missing_ok=True)
    t0 = time.time()
    d = harness.Driver(display, sandbox)
    try:
        nav = d.wait_event(lambda e: e["event"] == "navigation" and e["allowed"]
                           and e["url"].startswith("http://127.0.0.1:"), 30)
        painted = d.wait_event(lambda e: e["event"] == "painted" and e["url"].startswith("http://127.0.0.1:"), 30)
        announced = float(announce_log.read_text().split()[0])
        d.request("close")
        peak = kib(d.wait_event(lambda e: e["event"] == "exit", 15)["peak_rss"])
        d.proc.wait(15)
    finally:
        d.close()
    return (painted["t"] - t0) * 1000, (nav["t"] - announced) * 1000, peak


def responsiveness(display, sandbox, runtime):
    """Round trips (ms) of script evaluations while submit_key waits 3 s for the tool."""
    sandbox.extra = {"VANTREL_RUNTIME": str(runtime), "VT_STANDIN_REFUSED_KEY": KEY,
                     "VT_STANDIN_ONLY": "auth", "VT_STANDIN_DELAY": "3"}
    store_key(sandbox, KEY)  # refused: the launch ends in the key view, on the splash page
    d = harness.Driver(display, sandbox)
    try:
        d.wait_js("document.getElementById('key-view').classList.contains('hidden')", False, timeout=30)
        d.js("window.__answered = false; __VANTREL__.invoke('submit_key', {key: 'vt_other_0123456789'})"
             ".then(() => { window.__answered = true; }, () => { window.__answered = true; }); 0")
        trips, start = [], time.time()
        while time.time() - start < 3.5:
            t = time.time()
            assert d.js("1 + 1") == 2
            trips.append((time.time() - t) * 1000)
            time.sleep(0.02)
        answered = d.js("window.__answered")
        d.request("close")
        d.proc.wait(15)
    finally:
        d.close()
    return trips, answered


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "plain"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    harness.DRIVER = str(build / "desktop" / "tests" / "window" / "desktop_window_driver")
    folder = Path(tempfile.mkdtemp(prefix="vt-bench-"))
    subprocess.run([str(ROOT / "scripts" / "dev-runtime.sh"), str(folder)], check=True, stdout=subprocess.DEVNULL)
    runtime = folder / "runtime"
    display = harness.Display()
    sandbox = harness.Sandbox()
    painted, navigation, peaks = [], [], []
    try:
        store_key(sandbox, KEY)
        to_workbench(display, sandbox, runtime, folder / "announced.txt")  # warm caches, write the warm-up marker
        time.sleep(1)
        for _ in range(runs):
            p, n, k = to_workbench(display, sandbox, runtime, folder / "announced.txt")
            painted.append(p)
            navigation.append(n)
            peaks.append(k / 1024)
        idle = [to_workbench(display, sandbox, runtime, folder / "announced.txt", VT_STANDIN_ONLY="ui",
                             VT_STANDIN_DELAY="1.5")[1] for _ in range(runs)]
        trips, answered = responsiveness(display, sandbox, runtime)
    finally:
        display.close()
        sandbox.close()
        shutil.rmtree(folder, ignore_errors=True)

    def line(label, values, unit):
        print(f"{label:<52} median {statistics.median(values):8.1f} {unit}   "
              f"min {min(values):8.1f}   max {max(values):8.1f}   ({len(values)})")

    line("process start -> workbench painted", painted, "ms")
    line("address line -> window navigation (goal < 100 ms)", navigation, "ms")
    line("  the same with the splash page idle (server 1.5 s late)", idle, "ms")
    line("shell process peak RSS (VmHWM at exit)", peaks, "MiB")
    line("script round trip while a command waits 3 s", trips, "ms")
    print(f"{'window responsive during the 3 s command':<52} "
          f"{'yes' if max(trips) < 100 else 'no'} (slowest round trip {max(trips):.1f} ms; "
          f"command answered afterwards: {'yes' if answered else 'no'})")


if __name__ == "__main__":
    main()
