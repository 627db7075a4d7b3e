import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "window"))

from harness import Display, Driver, Sandbox  # noqa: E402

SPLASH = "vantrel://app/index.html"


@pytest.fixture(scope="session")
def display():
    d = Display()
    yield d
    d.close()


@pytest.fixture(scope="session")
def sandbox():
    s = Sandbox()
    yield s
    s.close()


@pytest.fixture(scope="session")
def browser(display, sandbox):
    """One window for the module; each test starts from a fresh load of the page."""
    d = Driver(display, sandbox, "--no-launch", "--stand-in-bridge", "--inject", str(HERE / "fake_clock.js"))
    yield d
    d.close()


@pytest.fixture
def page(browser):
    """The splash page, freshly loaded; the stand-in bridge answers commands with its defaults."""
    for cmd in ("submit_key", "retry", "new_trial", "open_logs"):
        browser.request("answer", cmd=cmd)
    # The page pulls its state once at load and applies the answer whenever it arrives; a
    # refused pull changes nothing, so a test's own states cannot be overwritten by it later
    browser.request("answer", cmd="splash_state", error="no state in this test")
    browser.events.clear()
    browser.request("navigate", url=SPLASH)
    browser.wait_loaded(SPLASH)
    browser.wait_js("typeof window.vtSplash", "object")
    browser.wait_event(lambda e: e["event"] == "call" and e["cmd"] == "splash_state")
    return browser
