#!/usr/bin/env bash
# Release build of the Python package vantrel-integrators: an sdist of the files git tracks
# (scripts/sdist.sh) and, built from that sdist,
# one wheel for every Python 3 (py3-none) with the platform tag manylinux_2_17_x86_64, the same
# policy as CasADi's own wheels. auditwheel checks the libraries' symbol versions and sets the tag;
# CasADi's libcasadi stays out of the wheel (the plug-ins use the one of the installed casadi
# package). And the same package for Windows (py3-none-win_amd64), cross-built with mingw-w64.
# All files are checked with `twine check --strict`; upload them with `twine upload`.
#
# Usage: scripts/release.sh [--out DIR] [--work DIR] [--python PY]
#   --out DIR     where the sdist and the wheels go, emptied first (default: build/release/dist)
#   --work DIR    scratch folder: unpacked sdist, wheel build, tool venv (default: build/release)
#   --python PY   a Python with the tools of scripts/release-requirements.txt; default: a venv in
#                 the work folder, made and filled on first use
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/release/dist
work=$root/build/release
py=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --python) py=$2; shift 2 ;;
    *) echo "usage: scripts/release.sh [--out DIR] [--work DIR] [--python PY]" >&2; exit 2 ;;
  esac
done
plat=manylinux_2_17_x86_64
mkdir -p "$work"
out=$(mkdir -p "$out" && cd "$out" && pwd)
work=$(cd "$work" && pwd)

tools_ok() {
  "$1" -c "import casadi, scikit_build_core, build, twine, auditwheel" 2>/dev/null \
    && [ -x "$(dirname "$1")/patchelf" ]
}
if [ -z "$py" ]; then
  py=$work/venv/bin/python
  if ! tools_ok "$py"; then
    echo "=== release tools into $work/venv"
    python3 -m venv "$work/venv"
    "$py" -m pip install -q --disable-pip-version-check -r "$root/scripts/release-requirements.txt"
  fi
fi
if ! tools_ok "$py"; then
  echo "release: $py lacks the tools of scripts/release-requirements.txt" >&2; exit 1
fi
# patchelf (for auditwheel) comes with the tools
export PATH="$(dirname "$py"):$PATH"
casadi_version=$("$py" -c "import casadi; print(casadi.__version__)")

rm -rf "$out"/* "$work/sdist" "$work/sdist-src" "$work/raw" "$work/raw-win" "$work/wheel-build" \
  "$work/wheel-build-win"

echo "=== sdist"
"$root/scripts/sdist.sh" --python "$py" --out "$out" --work "$work/sdist-src" >"$work/sdist.log" 2>&1 \
  || { cat "$work/sdist.log" >&2; exit 1; }
sdists=("$out"/vantrel_integrators-*.tar.gz)
if [ ${#sdists[@]} -ne 1 ] || [ ! -f "${sdists[0]}" ]; then
  echo "release: no single sdist in $out" >&2; exit 1
fi
sdist=${sdists[0]}

echo "=== wheel, built from the sdist"
mkdir -p "$work/sdist"
tar -xzf "$sdist" -C "$work/sdist"
src=$(find "$work/sdist" -mindepth 1 -maxdepth 1 -type d)
# CasADi's internal headers: the copy of scripts/install-deps.sh, else the build fetches them
src_opts=()
if [ -f "$root/.deps/casadi-$casadi_version/PKG-INFO" ]; then
  src_opts+=(-C "cmake.define.VANTREL_CASADI_SRC=$root/.deps/casadi-$casadi_version")
fi
opts=(-C "build-dir=$work/wheel-build" "${src_opts[@]}")
command -v ninja >/dev/null 2>&1 && export CMAKE_GENERATOR=Ninja
command -v ccache >/dev/null 2>&1 && export CMAKE_CXX_COMPILER_LAUNCHER=ccache
unset CASADIPATH
"$py" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
  -w "$work/raw" "${opts[@]}" "$src" >"$work/wheel.log" 2>&1 \
  || { cat "$work/wheel.log" >&2; exit 1; }
raw=("$work"/raw/vantrel_integrators-*-py3-none-*.whl)
if [ ${#raw[@]} -ne 1 ] || [ ! -f "${raw[0]}" ]; then
  echo "release: no single py3-none wheel in $work/raw" >&2; exit 1
fi

echo "=== auditwheel repair --plat $plat"
"$py" -m auditwheel show "${raw[0]}" >"$work/auditwheel-show.txt" 2>&1 || true
if ! "$py" -m auditwheel repair --plat "$plat" --exclude 'libcasadi.so*' -w "$out" "${raw[0]}" \
    >"$work/auditwheel.log" 2>&1; then
  cat "$work/auditwheel.log" "$work/auditwheel-show.txt" >&2
  echo "release: the libraries need symbol versions newer than $plat allows (above); see" \
    "casadi/python/manylinux.cmake" >&2
  exit 1
fi

echo "=== Windows wheel (py3-none-win_amd64), cross-built from the sdist"
# Built with mingw-w64 against CasADi's Windows wheel of the same version (its libcasadi.dll.a and
# headers; the plug-ins use its libcasadi.dll and runtime DLLs when installed next to it)
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  echo "release: x86_64-w64-mingw32-g++-posix missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
win_casadi=$root/.deps/casadi-$casadi_version-win_amd64/casadi
if [ ! -f "$win_casadi/libcasadi.dll.a" ]; then
  win_casadi=$work/casadi-win_amd64/casadi
  if [ ! -f "$win_casadi/libcasadi.dll.a" ]; then
    rm -rf "$work/dl-win" "$work/casadi-win_amd64"
    "$py" -m pip download -q --disable-pip-version-check --only-binary=:all: --platform win_amd64 \
      --python-version 3.11 --no-deps "casadi==$casadi_version" -d "$work/dl-win"
    "$py" -m zipfile -e "$work/dl-win/casadi-$casadi_version-cp311-none-win_amd64.whl" \
      "$work/casadi-win_amd64"
  fi
fi
win_opts=(-C "build-dir=$work/wheel-build-win" "${src_opts[@]}"
  -C "wheel.tags=py3-none-win_amd64"
  -C "cmake.define.CMAKE_TOOLCHAIN_FILE=$src/cmake/mingw-w64-x86_64.cmake"
  -C "cmake.define.VANTREL_CASADI_DIR=$win_casadi"
  -C "cmake.define.VANTREL_MANYLINUX=OFF")
"$py" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
  -w "$work/raw-win" "${win_opts[@]}" "$src" >"$work/wheel-win.log" 2>&1 \
  || { cat "$work/wheel-win.log" >&2; exit 1; }
win=("$work"/raw-win/vantrel_integrators-*-py3-none-win_amd64.whl)
if [ ${#win[@]} -ne 1 ] || [ ! -f "${win[0]}" ]; then
  echo "release: no single py3-none-win_amd64 wheel in $work/raw-win" >&2; exit 1
fi
cp "${win[0]}" "$out/"

echo "=== twine check"
"$py" -m twine check --strict "$out"/* 

echo "=== done"
ls -l "$out"
