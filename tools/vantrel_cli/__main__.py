"""Entry point: ``python -m vantrel_cli [--json] <command> ...``.

With "--json" every command answers with one reply envelope on one line of standard output:
{"ok": bool, "data": {...}, "message": str, "kind": str}. Diagnostics go to standard error.
Test knobs are environment variables, described in tools/README.md.
"""

import json
import os
import secrets
import signal
import subprocess
import sys
import time

from . import __version__, store
from .product import KEY_PREFIX


class Failure(Exception):
    def __init__(self, message, kind="error", data=None):
        super().__init__(message)
        self.kind = kind
        self.data = data or {}


def _env(name):
    return os.environ.get(name, "")


def _knobs_apply(args):
    only = _env("VT_STANDIN_ONLY").split()
    return not only or args[: len(only)] == only


# A helper process as a real tool may start one (an engine, an agent): it ignores SIGTERM and
# SIGINT, never reads its input and stays in the tool's process group. "vt-standin-helper" in its
# command line lets tests find it. The signals are ignored before exec (the disposition survives
# it), so the helper is stubborn from the moment its command line can be seen, not only once its
# interpreter has started.
HELPER = "import time; time.sleep(600)"


def _ignore_stop_signals():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _start_helper():
    subprocess.Popen([sys.executable, "-c", HELPER, "vt-standin-helper"], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     preexec_fn=_ignore_stop_signals if os.name == "posix" else None)


def _diag(text):
    print("vantrel: " + text, file=sys.stderr, flush=True)


def _shown(args):
    """The arguments as diagnostics and messages show them: a key given on the command line is masked."""
    shown = []
    for i, arg in enumerate(args):
        if arg.startswith("--key="):
            arg = "--key=***"
        elif i > 0 and args[i - 1] == "--key" and arg != "-":
            arg = "***"
        shown.append(arg)
    return " ".join(shown)


def _refusing(knobs, key):
    """Whether the stand-in service refuses `key`: every key, or the one named by the knob."""
    if not knobs:
        return False
    named = _env("VT_STANDIN_REFUSED_KEY")
    return _env("VT_STANDIN_REFUSE_KEY") == "1" or (bool(named) and key == named)


# --- commands ---------------------------------------------------------------------------------


def auth_status(knobs):
    record = store.load()
    if record and _refusing(knobs, record["key"]):
        raise Failure("API key is invalid", kind="auth_failed")
    keychain = store.keychain_key()
    return {
        "key_source": record.get("source") if record else None,
        "keychain_key": keychain is not None and store.key_problem(keychain) is None,
    }


def auth_login(args, knobs):
    if args != ["--key", "-"]:
        raise Failure("pass the key on standard input: auth login --key -", kind="usage")
    # Bytes, decoded here: the text stream's error handler depends on PYTHONIOENCODING, and bytes
    # that are not UTF-8 must reach key_problem (as lone surrogates), not end the tool.
    line = sys.stdin.buffer.readline().decode("utf-8", "surrogateescape")
    key = line[:-1] if line.endswith("\n") else line
    if key.endswith("\r"):
        key = key[:-1]
    problem = store.key_problem(key)
    if problem:
        raise Failure(problem, kind="invalid_key")
    if _refusing(knobs, key):
        raise Failure("API key is invalid", kind="auth_failed")
    store.save_key(key, "login")
    _diag("key stored")
    return {"key_source": "login"}


def auth_logout():
    return {"removed": store.forget()}


def auth_from_keychain(knobs):
    key = store.keychain_key()
    if key is None:
        raise Failure("no key in the keychain", kind="not_found")
    if store.key_problem(key) or _refusing(knobs, key):
        raise Failure("API key is invalid", kind="auth_failed")
    store.save_key(key, "keychain")
    return {"key_source": "keychain"}


def onboard(args):
    if args[:1] != ["--agent"] or len(args) != 2:
        raise Failure("usage: onboard --agent <name>", kind="usage")
    key = KEY_PREFIX + "trial_" + secrets.token_hex(16)
    store.save_key(key, "trial")
    _diag("trial key stored for agent " + args[1])
    return {"key_source": "trial", "trial": True}


def ui(args, knobs, json_mode, silent):
    from . import server

    if any(a != "--no-browser" for a in args):
        raise Failure("usage: ui [--no-browser]", kind="usage")
    record = store.load()
    if record is None:
        raise Failure("invalid_key: no API key is configured", kind="auth_failed")
    if _refusing(knobs, record["key"]):
        raise Failure("invalid_key: API key is invalid", kind="auth_failed")
    if silent:
        return None  # a server that ends at once without a word
    if knobs and _env("VT_STANDIN_NO_LINE_FEED"):
        # a server whose output never ends a line: it writes, then waits for its input to close
        sys.stdout.write("x" * int(_env("VT_STANDIN_NO_LINE_FEED")))
        sys.stdout.flush()
        sys.stdin.buffer.read()
        return None
    httpd = server.start()
    url = "http://127.0.0.1:%d/" % httpd.server_address[1]
    if knobs and _env("VT_STANDIN_ANNOUNCE_URL"):
        url = _env("VT_STANDIN_ANNOUNCE_URL")
    announced = time.time()
    _emit(json_mode, {"ok": True, "data": {"url": url}})
    if knobs and _env("VT_STANDIN_ANNOUNCE_LOG"):
        with open(_env("VT_STANDIN_ANNOUNCE_LOG"), "a", encoding="utf-8") as f:
            f.write("%.6f %s\n" % (announced, url))
    _diag("serving the workbench")
    watch = _env("VT_UI_WATCH_STDIN") == "1" and not (knobs and _env("VT_STANDIN_IGNORE_STDIN") == "1")
    try:
        if watch:
            while sys.stdin.buffer.read1(65536):
                pass
        else:
            while True:
                time.sleep(3600)
    except KeyboardInterrupt:
        pass
    httpd.shutdown()
    return None


# --- plumbing ---------------------------------------------------------------------------------


def _emit(json_mode, envelope):
    if json_mode:
        sys.stdout.write(json.dumps(envelope, ensure_ascii=False) + "\n")
    else:
        text = envelope.get("message") or json.dumps(envelope.get("data", {}), ensure_ascii=False)
        sys.stdout.write(text + "\n")
    sys.stdout.flush()


def _dispatch(args, knobs, json_mode, silent):
    if args == ["--version"]:
        return {"version": __version__}
    if args[:1] == ["auth"] and len(args) >= 2:
        sub, rest = args[1], args[2:]
        if sub == "status" and not rest:
            return auth_status(knobs)
        if sub == "login":
            return auth_login(rest, knobs)
        if sub == "logout" and not rest:
            return auth_logout()
        if sub == "from-keychain" and not rest:
            return auth_from_keychain(knobs)
    if args[:1] == ["onboard"]:
        return onboard(args[1:])
    if args[:1] == ["ui"]:
        return ui(args[1:], knobs, json_mode, silent)
    raise Failure("unknown command: " + _shown(args), kind="usage")


def main(argv=None):
    args = list(sys.argv[1:] if argv is None else argv)
    json_mode = bool(args) and args[0] == "--json"
    if json_mode:
        args = args[1:]
    knobs = _knobs_apply(args)

    if knobs and _env("VT_STANDIN_HELPER") == "1":
        _start_helper()
    if knobs and _env("VT_STANDIN_DELAY"):
        time.sleep(float(_env("VT_STANDIN_DELAY")))
    _diag(_shown(args))
    silent = knobs and _env("VT_STANDIN_SILENT") == "1"
    if knobs and _env("VT_STANDIN_BANNER") and not silent:
        sys.stdout.write(_env("VT_STANDIN_BANNER") + "\n")
        sys.stdout.flush()

    code = 0
    try:
        data = _dispatch(args, knobs, json_mode, silent)
        if data is not None and not silent:
            _emit(json_mode, {"ok": True, "data": data})
    except Failure as failure:
        code = 1
        if not silent:
            _emit(json_mode, {"ok": False, "data": failure.data, "message": str(failure), "kind": failure.kind})
    if knobs and _env("VT_STANDIN_EXIT"):
        code = int(_env("VT_STANDIN_EXIT"))
    return code


if __name__ == "__main__":
    sys.exit(main())
