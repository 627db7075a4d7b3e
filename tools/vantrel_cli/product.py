"""Product constants, read from the product file shared with the desktop shell.

An installed copy of the package carries the file as ``product.json`` beside this module; a
source checkout reads ``desktop/product.json`` of the repository.
"""

import json
import os

_HERE = os.path.dirname(os.path.abspath(__file__))
_CANDIDATES = (
    os.path.join(_HERE, "product.json"),
    os.path.join(_HERE, os.pardir, os.pardir, "desktop", "product.json"),
)


def _load():
    for path in _CANDIDATES:
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                return json.load(f)
    raise RuntimeError("product.json not found beside vantrel_cli or in the source tree")


PRODUCT = _load()
KEY_PREFIX = PRODUCT["key_prefix"]
SUPPORT_EMAIL = PRODUCT.get("support_email", "")
KEY_MIN_BYTES = 12
