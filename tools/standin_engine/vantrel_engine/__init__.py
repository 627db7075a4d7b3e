"""Stand-in for the CAD engine of the built-in runtime: importable, and nothing more.

Knobs for tests (unset means off): VT_STANDIN_WARMUP_DELAY=<seconds> makes the import take that
long; VT_STANDIN_WARMUP_FAIL=1 makes it fail.
"""

import os
import time

if os.environ.get("VT_STANDIN_WARMUP_DELAY"):
    time.sleep(float(os.environ["VT_STANDIN_WARMUP_DELAY"]))
if os.environ.get("VT_STANDIN_WARMUP_FAIL") == "1":
    raise ImportError("stand-in engine told to fail")
