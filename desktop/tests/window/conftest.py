import pytest

from harness import Display, Driver, Sandbox

SPLASH = "vantrel://app/index.html"


@pytest.fixture(scope="session")
def display():
    d = Display()
    yield d
    d.close()


@pytest.fixture
def sandbox():
    s = Sandbox()
    yield s
    s.close()


@pytest.fixture
def shell(display, sandbox):
    """The shell with its own commands, on the splash page."""
    d = Driver(display, sandbox, "--no-launch")
    d.wait_loaded(SPLASH)
    d.wait_js("typeof window.vtSplash", "object")
    yield d
    d.close()
