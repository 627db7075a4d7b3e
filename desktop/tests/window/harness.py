"""Test harness: a private X display and the remote-controlled shell (driver.cpp)."""
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

DRIVER = os.environ.get("VANTREL_TEST_DRIVER", "")
PROGRAM = os.environ.get("VANTREL_TEST_PROGRAM", "")

# A stand-in for the system's opener: appends its arguments, one JSON list per line.
OPENER = """#!/bin/sh
exec python3 -c 'import json, sys; open(sys.argv[1], "a").write(json.dumps(sys.argv[2:]) + "\\n")' "$VT_OPENER_LOG" "$@"
"""


class Display:
    """Xvfb on a free display number, stopped by close().

    The number arrives once Xvfb listens. Without -noreset the server resets whenever its last
    client disconnects, and during the reset it drops every connection it has accepted but not
    yet set up: a shell started just after the previous one ended (as every test and benchmark
    run does) then fails with "cannot open the display"."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", "1600x1000x24",
             "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Sandbox:
    """A home folder, the stand-in opener on PATH and its log."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="vt-window-"))
        self.home = self.root / "home"
        self.home.mkdir()
        bin_dir = self.root / "bin"
        bin_dir.mkdir()
        opener = bin_dir / "xdg-open"
        opener.write_text(OPENER)
        opener.chmod(0o755)
        self.opener_log = self.root / "opened.log"
        self.bin_dir = bin_dir
        self.extra = {}  # further variables for the processes started with env()

    def env(self, display):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "WAYLAND"))}
        env.update({
            "DISPLAY": display.name,
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_RUNTIME_DIR": str(self.root),
            "PATH": str(self.bin_dir) + os.pathsep + os.environ.get("PATH", ""),
            "VT_OPENER_LOG": str(self.opener_log),
            "GDK_BACKEND": "x11",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "NO_AT_BRIDGE": "1",
        })
        env.update(self.extra)
        return env

    def opened(self):
        if not self.opener_log.exists():
            return []
        return [json.loads(line) for line in self.opener_log.read_text().splitlines() if line]

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Driver:
    """The shell's assembly under remote control."""

    def __init__(self, display, sandbox, *args):
        self.proc = subprocess.Popen([DRIVER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=sandbox.env(display), text=True)
        self.lines = queue.Queue()
        self.events = []
        self.answers = {}
        self.cond = threading.Condition()
        self.stderr = []
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        self.wait_event(lambda e: e["event"] == "ready", 30)

    def _read(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                if "event" in msg:
                    self.events.append(msg)
                else:
                    self.answers[msg.get("id")] = msg
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr.append(line)

    def wait_event(self, pred, timeout=15):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for e in self.events:
                    if pred(e):
                        return e
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("event not seen; events: %r; stderr: %s"
                                         % (self.events[-20:], "".join(self.stderr[-20:])))
                self.cond.wait(left)

    def request(self, op, timeout=15, **fields):
        self.next_id += 1
        rid = self.next_id
        self.proc.stdin.write(json.dumps(dict(fields, id=rid, op=op)) + "\n")
        self.proc.stdin.flush()
        deadline = time.time() + timeout
        with self.cond:
            while rid not in self.answers:
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("no answer to %s; stderr: %s" % (op, "".join(self.stderr[-20:])))
                self.cond.wait(left)
            return self.answers.pop(rid)

    def js(self, script):
        """The script's result as a Python value."""
        answer = self.request("eval", js=script)
        assert answer["ok"], answer
        return json.loads(answer["json"]) if answer["json"] != "undefined" else None

    def wait_js(self, script, expected, timeout=10):
        deadline = time.time() + timeout
        value = None
        while time.time() < deadline:
            try:
                value = self.js(script)
            except AssertionError as e:  # the page is not there yet
                value = e
            if value == expected:
                return value
            time.sleep(0.05)
        raise AssertionError("%s gave %r, expected %r" % (script, value, expected))

    def wait_loaded(self, url_prefix, timeout=15):
        return self.wait_event(lambda e: e["event"] == "page_load" and e["phase"] == "finished"
                               and e["url"].startswith(url_prefix), timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)


def settle(driver, script, timeout=10):
    """Runs an expression giving a promise and returns {"ok": value} or {"err": text}."""
    driver.js("window.__settled = undefined; Promise.resolve().then(() => %s)"
              ".then(v => { window.__settled = {ok: v === undefined ? null : v}; },"
              " e => { window.__settled = {err: e}; }); 0" % script)
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = driver.js("window.__settled === undefined ? null : JSON.stringify(window.__settled)")
        if value is not None:
            return json.loads(value)
        time.sleep(0.05)
    raise AssertionError("promise of %s never settled" % script)


def wait_for(pred, timeout=10, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(what + " not reached")


def close_like_a_window_manager(display, title="Vantrel", timeout=30):
    """Asks the visible top-level window titled `title` to close (WM_DELETE_WINDOW), as a
    window manager's close button does."""
    import ctypes
    import ctypes.util

    env = dict(os.environ, DISPLAY=display.name)
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^%s$" % title], env=env,
                           capture_output=True, text=True, timeout=timeout).stdout.split()
    if not found:
        raise AssertionError("no visible window titled " + title)

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display.name.encode())
    if not dpy:
        raise AssertionError("cannot open display " + display.name)
    try:
        for window in found:
            event = Event()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = int(window)
            event.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            x.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(event))
        x.XFlush(dpy)
    finally:
        x.XCloseDisplay(dpy)
