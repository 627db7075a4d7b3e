#!/usr/bin/env bash
# Regenerates the benchmark plots in docs/plots/ from a plain build, and the line of README.md
# that says on which machine and when they were made. Each script below takes --plot DIR and
# writes its PNG files there; its printed tables go to build/plots/<script>.log.
# Timings need a quiet machine: nothing else should run meanwhile (a few minutes).
# Usage: scripts/plots.sh [script ...]   (default: every script of the list)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The benchmark scripts that draw plots: add new ones here
scripts=(
  bench/rosenbrock_stiff.py
  bench/erk_overhead.py
  bench/rosenbrock_adjoint.py
  bench/erk_adjoint.py
  bench/rosenbrock_scale.py
  bench/rosenbrock_outputs.py
  bench/erk_rk8.py
)
[ $# -gt 0 ] && scripts=("$@")

out=docs/plots
plugins=build/plain/casadi/plugins
"$root/scripts/install-deps.sh"
.venv/bin/python -c "import matplotlib" 2>/dev/null \
  || .venv/bin/pip install -q --disable-pip-version-check -r bench/requirements.txt
"$root/scripts/build.sh" plain
mkdir -p "$out" build/plots
for s in "${scripts[@]}"; do
  log=build/plots/$(basename "$s" .py).log
  echo "=== $s (log: $log)"
  # One BLAS thread, as the integrators themselves use one core
  CASADIPATH="$root/$plugins" OPENBLAS_NUM_THREADS=1 \
    .venv/bin/python "$s" --plot "$out" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  grep -E "plot: " "$log" || true
done

# README.md: the line between the markers names the machine and the date
.venv/bin/python - <<'PY'
import re, sys
sys.path.insert(0, "bench")
import plotting
with open("README.md") as f:
    text = f.read()
line = "Made by `scripts/plots.sh` on %s." % plotting.machine_note()
new, n = re.subn(r"(<!-- plots-made-on -->).*?(<!-- /plots-made-on -->)",
                 lambda m: m.group(1) + line + m.group(2), text, flags=re.S)
if n != 1:
    sys.exit("README.md: no <!-- plots-made-on --> marker pair")
with open("README.md", "w") as f:
    f.write(new)
print(line)
PY
