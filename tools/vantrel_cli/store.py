"""The key store: a file readable by its owner only, in the user's config folder."""

import json
import os
import tempfile

from .product import KEY_MIN_BYTES, KEY_PREFIX


def config_dir():
    base = os.environ.get("XDG_CONFIG_HOME", "")
    if not os.path.isabs(base):
        home = os.environ.get("HOME") or os.path.expanduser("~")
        base = os.path.join(home, ".config")
    return os.path.join(base, "vantrel")


def _credentials_path():
    return os.path.join(config_dir(), "credentials.json")


def keychain_path():
    """The stand-in keychain entry: a file holding one key."""
    return os.path.join(config_dir(), "keychain")


def key_problem(key):
    """Why `key` is not a well-formed key, or None."""
    try:
        encoded = key.encode("utf-8")
    except UnicodeEncodeError:  # bytes that are not UTF-8 arrive as lone surrogates
        return "the key must be UTF-8 text"
    if not key.startswith(KEY_PREFIX):
        return "the key must start with %s" % KEY_PREFIX
    if len(encoded) < KEY_MIN_BYTES:
        return "the key is too short"
    if any(ch.isspace() for ch in key):
        return "the key must not contain white space"
    return None


def _ensure_dir():
    path = config_dir()
    os.makedirs(path, mode=0o700, exist_ok=True)
    os.chmod(path, 0o700)
    return path


def save_key(key, source):
    folder = _ensure_dir()
    fd, tmp = tempfile.mkstemp(prefix=".credentials-", dir=folder)  # created 0600
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump({"key": key, "source": source}, f)
        os.chmod(tmp, 0o600)
        os.replace(tmp, _credentials_path())
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def load():
    """The stored record {"key", "source"}, or None."""
    try:
        with open(_credentials_path(), encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(record, dict) or not isinstance(record.get("key"), str):
        return None
    return record


def forget():
    try:
        os.unlink(_credentials_path())
        return True
    except FileNotFoundError:
        return False


def keychain_key():
    """The key in the stand-in keychain entry, or None."""
    try:
        with open(keychain_path(), encoding="utf-8") as f:
            key = f.read().strip()
    except (OSError, ValueError):
        return None
    return key or None
