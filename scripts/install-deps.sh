#!/usr/bin/env bash
# Installs what is missing. Safe to run again.
#   scripts/install-deps.sh run    what building and running the desktop shell needs
#   scripts/install-deps.sh        that and what the tests need (Xvfb, the Windows build, Wine)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
case "${1:-all}" in
  run) tests=0 ;;
  all) tests=1 ;;
  *) echo "usage: $0 [run]" >&2; exit 2 ;;
esac

# Debian packages: building and running the shell (xdg-utils: the opener that shows the log folder)
apt_pkgs=(build-essential cmake ninja-build pkg-config
  libwebkit2gtk-4.1-dev nlohmann-json3-dev googletest libgtest-dev libgmock-dev
  zlib1g-dev python3 python3-venv ccache
  fonts-noto-cjk xdg-utils)
# The tests: a virtual display for the window tests; the Windows build: mingw-w64 (posix
# threads), widl for WebView2.h, Wine to run its tests, xdotool and ImageMagick to close and
# photograph its message box under Xvfb
test_pkgs=(xvfb xauth x11-utils
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev mingw-w64-tools
  libwine-dev libz-mingw-w64-dev wine wine64 xdotool imagemagick)
[ "$tests" -eq 0 ] || apt_pkgs+=("${test_pkgs[@]}")
# Node.js for the development runtime (runtime/node)
command -v node >/dev/null 2>&1 || apt_pkgs+=(nodejs)
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Python venv: CasADi (the version pinned in requirements.txt), numpy, pytest, hypothesis
casadi_version=$(sed -n 's/^casadi==\([0-9.]*\)$/\1/p' requirements.txt)
[ -n "$casadi_version" ] || { echo "install-deps: requirements.txt pins no casadi==X.Y.Z" >&2; exit 1; }
py=$(command -v python3)
if [ ! -x .venv/bin/python ]; then
  "$py" -m venv .venv
fi
if ! .venv/bin/python -c "import casadi, numpy, pytest, hypothesis; assert casadi.__version__ == '$casadi_version'" 2>/dev/null; then
  .venv/bin/pip install -q --disable-pip-version-check -r requirements.txt
fi

# CasADi internal headers from the source distribution of the same version (the build fetches
# it into its own folder when missing; here it is fetched once for every build)
casadi_src=.deps/casadi-$casadi_version
if [ ! -f "$casadi_src/casadi/core/integrator_impl.hpp" ]; then
  mkdir -p .deps/dl
  .venv/bin/pip download -q --disable-pip-version-check --no-binary casadi --no-deps \
    "casadi==$casadi_version" -d .deps/dl
  tar -xzf ".deps/dl/casadi-$casadi_version.tar.gz" -C .deps
fi

# CasADi's Windows wheel of the same version for the Windows build of the plug-ins: libcasadi.dll,
# its import library, the runtime DLLs and the public headers, unpacked once (tests only)
casadi_win=.deps/casadi-$casadi_version-win_amd64
if [ "$tests" -eq 1 ] && [ ! -f "$casadi_win/casadi/libcasadi.dll.a" ]; then
  mkdir -p .deps/dl
  .venv/bin/pip download -q --disable-pip-version-check --only-binary=:all: --platform win_amd64 \
    --python-version 3.11 --no-deps "casadi==$casadi_version" -d .deps/dl
  rm -rf "$casadi_win.part"
  .venv/bin/python -m zipfile -e ".deps/dl/casadi-$casadi_version-cp311-none-win_amd64.whl" "$casadi_win.part"
  mv "$casadi_win.part" "$casadi_win"
fi
