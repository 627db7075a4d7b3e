"""Behaviour of the stand-in command-line tool, run as a child process like the shell runs it."""

import json
import os
import signal
import stat
import subprocess
import sys
import time
import urllib.request

import pytest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TOOLS)
from vantrel_cli.product import KEY_PREFIX  # noqa: E402

GOOD_KEY = KEY_PREFIX + "0123456789abcdef"


@pytest.fixture
def env(tmp_path):
    e = {k: v for k, v in os.environ.items() if not k.startswith("VT_")}
    e.update(HOME=str(tmp_path / "home"), XDG_CONFIG_HOME=str(tmp_path / "config"), PYTHONPATH=TOOLS)
    return e


def run(env, *args, stdin=None, **extra):
    e = dict(env, **extra)
    return subprocess.run([sys.executable, "-m", "vantrel_cli", "--json", *args], input=stdin,
                          capture_output=True, text=True, env=e, timeout=30)


def reply(proc):
    lines = proc.stdout.splitlines()
    assert len(lines) == 1, proc.stdout
    return json.loads(lines[0])


def config(env):
    return os.path.join(env["XDG_CONFIG_HOME"], "vantrel")


def test_login_stores_key_owner_only_and_never_echoes_it(env):
    p = run(env, "auth", "login", "--key", "-", stdin=GOOD_KEY + "\n")
    assert reply(p) == {"ok": True, "data": {"key_source": "login"}}
    assert GOOD_KEY not in p.stdout + p.stderr
    folder = config(env)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    creds = os.path.join(folder, "credentials.json")
    assert stat.S_IMODE(os.stat(creds).st_mode) == 0o600
    assert os.listdir(folder) == ["credentials.json"]
    assert reply(run(env, "auth", "status"))["data"] == {"key_source": "login", "keychain_key": False}
    assert not os.path.exists(env["HOME"])  # nothing written outside the redirected folder


@pytest.mark.parametrize("key", [
    "",
    KEY_PREFIX + "12345678",            # 11 bytes
    "xx_0123456789abcdef",
    KEY_PREFIX + "0123 456789",
    KEY_PREFIX + "0123\u3000456789",   # ideographic space
])
def test_malformed_keys_are_refused_and_not_stored(env, key):
    p = run(env, "auth", "login", "--key", "-", stdin=key + "\n")
    r = reply(p)
    assert r["ok"] is False and r["kind"] == "invalid_key"
    assert not os.path.exists(os.path.join(config(env), "credentials.json"))
    if key:
        assert key not in p.stdout + p.stderr


@pytest.mark.parametrize("encoding", [
    {"PYTHONUTF8": "1"},
    {"PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8"},  # as the desktop shell starts the tool
])
def test_key_that_is_not_utf8_is_refused(env, encoding):
    p = subprocess.run([sys.executable, "-m", "vantrel_cli", "--json", "auth", "login", "--key", "-"],
                       input=KEY_PREFIX.encode() + b"\xff0123456789ab\n", capture_output=True,
                       env=dict(env, **encoding), timeout=30)
    r = json.loads(p.stdout)
    assert r["ok"] is False and r["kind"] == "invalid_key"
    assert b"Traceback" not in p.stderr


def test_shortest_key_passes_and_crlf_is_stripped(env):
    key = KEY_PREFIX + "123456789"  # 12 bytes
    assert reply(run(env, "auth", "login", "--key", "-", stdin=key + "\r\n"))["ok"] is True


def test_key_on_the_command_line_is_refused_and_not_echoed(env):
    for args in (["auth", "login", "--key", GOOD_KEY], ["auth", "login", "--key=" + GOOD_KEY],
                 ["auth", "nope", "--key", GOOD_KEY]):
        p = run(env, *args)
        r = reply(p)
        assert r["ok"] is False and r["kind"] == "usage"
        assert GOOD_KEY not in p.stdout + p.stderr


def test_refuse_knob(env):
    p = run(env, "auth", "login", "--key", "-", stdin=GOOD_KEY + "\n", VT_STANDIN_REFUSE_KEY="1")
    assert reply(p)["kind"] == "auth_failed"
    assert not os.path.exists(os.path.join(config(env), "credentials.json"))
    run(env, "auth", "login", "--key", "-", stdin=GOOD_KEY + "\n")
    r = reply(run(env, "auth", "status", VT_STANDIN_REFUSE_KEY="1"))
    assert r["ok"] is False and r["kind"] == "auth_failed" and r["message"]
    # one named key refused: the stored one, and it alone
    assert reply(run(env, "auth", "status", VT_STANDIN_REFUSED_KEY=GOOD_KEY))["kind"] == "auth_failed"
    other = KEY_PREFIX + "another_key_0123"
    assert reply(run(env, "auth", "login", "--key", "-", stdin=GOOD_KEY + "\n",
                     VT_STANDIN_REFUSED_KEY=GOOD_KEY))["kind"] == "auth_failed"
    assert reply(run(env, "auth", "login", "--key", "-", stdin=other + "\n", VT_STANDIN_REFUSED_KEY=GOOD_KEY))["ok"]
    assert reply(run(env, "auth", "status", VT_STANDIN_REFUSED_KEY=GOOD_KEY))["ok"] is True


def test_keychain_entry(env):
    r = reply(run(env, "auth", "from-keychain"))
    assert r["ok"] is False
    os.makedirs(config(env), mode=0o700)
    with open(os.path.join(config(env), "keychain"), "wb") as f:
        f.write(b"\xff\xfe")  # unreadable entry: no key
    assert reply(run(env, "auth", "status"))["data"]["keychain_key"] is False
    with open(os.path.join(config(env), "keychain"), "w") as f:
        f.write(GOOD_KEY)
    assert reply(run(env, "auth", "status"))["data"] == {"key_source": None, "keychain_key": True}
    assert reply(run(env, "auth", "from-keychain", VT_STANDIN_REFUSE_KEY="1"))["kind"] == "auth_failed"
    assert reply(run(env, "auth", "from-keychain"))["ok"] is True
    assert reply(run(env, "auth", "status"))["data"]["key_source"] == "keychain"


def test_onboard_then_logout(env):
    p = run(env, "onboard", "--agent", "desktop")
    assert reply(p) == {"ok": True, "data": {"key_source": "trial", "trial": True}}
    with open(os.path.join(config(env), "credentials.json")) as f:
        key = json.load(f)["key"]
    assert key.startswith(KEY_PREFIX) and key not in p.stdout + p.stderr
    assert reply(run(env, "auth", "logout"))["ok"] is True
    assert reply(run(env, "auth", "status"))["data"]["key_source"] is None


def test_output_knobs(env):
    p = run(env, "auth", "status", VT_STANDIN_BANNER="Loading…")
    assert p.stdout.splitlines()[0] == "Loading…"
    assert json.loads(p.stdout.splitlines()[1])["ok"] is True
    p = run(env, "auth", "status", VT_STANDIN_SILENT="1", VT_STANDIN_EXIT="2")
    assert (p.stdout, p.returncode) == ("", 2)
    p = run(env, "auth", "status", VT_STANDIN_EXIT="1")
    assert p.returncode == 1 and reply(p)["ok"] is True
    p = run(env, "auth", "status", VT_STANDIN_SILENT="1", VT_STANDIN_ONLY="ui")
    assert reply(p)["ok"] is True


def start_ui(env, **extra):
    e = dict(env, VT_UI_WATCH_STDIN="1", **extra)
    return subprocess.Popen([sys.executable, "-m", "vantrel_cli", "--json", "ui", "--no-browser"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=e, text=True)


def test_ui_serves_loopback_page_and_ends_at_end_of_input(env):
    assert reply(run(env, "ui", "--no-browser"))["kind"] == "auth_failed"  # no key yet
    run(env, "auth", "login", "--key", "-", stdin=GOOD_KEY + "\n")
    proc = start_ui(env)
    try:
        first = json.loads(proc.stdout.readline())
        url = first["data"]["url"]
        assert first["ok"] is True and url.startswith("http://127.0.0.1:") and url.endswith("/")
        with urllib.request.urlopen(url, timeout=10) as resp:
            assert 'id="new-chat"' in resp.read().decode("utf-8")
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
    finally:
        proc.kill()
        proc.wait()


def test_ui_knobs(env):
    run(env, "auth", "login", "--key", "-", stdin=GOOD_KEY + "\n")
    proc = start_ui(env, VT_STANDIN_ANNOUNCE_URL="http://localhost:1/", VT_STANDIN_IGNORE_STDIN="1")
    try:
        assert json.loads(proc.stdout.readline())["data"]["url"] == "http://localhost:1/"
        proc.stdin.close()
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=1.5)
    finally:
        proc.kill()
        proc.wait()
    proc = start_ui(env, VT_STANDIN_BANNER="starting", VT_STANDIN_REFUSE_KEY="1")
    try:
        assert proc.stdout.readline() == "starting\n"
        r = json.loads(proc.stdout.readline())
        assert r["ok"] is False and "invalid_key" in r["message"]
        assert proc.wait(timeout=10) == 1
    finally:
        proc.kill()
        proc.wait()
    proc = start_ui(env, VT_STANDIN_NO_LINE_FEED="70000")
    try:
        assert proc.stdout.read(70000) == "x" * 70000
        proc.stdin.close()
        assert proc.stdout.read() == ""
        assert proc.wait(timeout=10) == 0
    finally:
        proc.kill()
        proc.wait()
    proc = start_ui(env, VT_STANDIN_SILENT="1", VT_STANDIN_EXIT="3")
    try:
        assert proc.stdout.read() == ""
        assert proc.wait(timeout=10) == 3
    finally:
        proc.kill()
        proc.wait()


def test_helper_knob_leaves_a_stubborn_helper_in_the_tools_process_group(env):
    tool = subprocess.Popen([sys.executable, "-m", "vantrel_cli", "--json", "auth", "status"], env=dict(
        env, VT_STANDIN_HELPER="1"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        assert tool.wait(timeout=30) == 0
        helpers = []
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if b"vt-standin-helper" in f.read() and os.getpgid(int(entry)) == tool.pid:
                        helpers.append(int(entry))
            except (OSError, ValueError):
                pass
        assert len(helpers) == 1
        os.kill(helpers[0], signal.SIGTERM)
        os.kill(helpers[0], signal.SIGINT)
        time.sleep(0.3)
        with open("/proc/%d/stat" % helpers[0]) as f:
            assert f.read().rsplit(")", 1)[1].split()[0] != "Z"  # the signals were ignored
    finally:
        try:
            os.killpg(tool.pid, signal.SIGKILL)
        except OSError:
            pass
