#!/usr/bin/env bash
# Configures and builds one flavour: plain (default), asan (address + undefined), tsan,
# windows (the desktop shell cross-built for 64-bit Windows with mingw-w64; its tests run under Wine),
# or windows-integrators (the plug-ins and their host library cross-built the same way against
# CasADi's Windows wheel, which scripts/install-deps.sh unpacks into .deps; their tests run under Wine
# and compare with the plug-ins of the plain flavour, which it builds as well).
# Usage: scripts/build.sh [plain|asan|tsan|windows|windows-integrators]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-plain}
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
# A compiler cache, where the machine has one, makes repeated builds of the three flavours cheap.
# Paths are hashed relative to the checkout, so another clone of the tree reuses the cache.
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
case "$flavour" in
  plain) ;;
  asan) args+=(-DVANTREL_SANITIZE=address,undefined) ;;
  tsan) args+=(-DVANTREL_SANITIZE=thread -DVANTREL_INTEGRATORS=OFF) ;;
  windows) args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVANTREL_INTEGRATORS=OFF) ;;
  windows-integrators)
    casadi_version=$(sed -n 's/^casadi==\([0-9.]*\)$/\1/p' "$root/requirements.txt")
    args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVANTREL_DESKTOP=OFF
           -DVANTREL_CASADI_DIR="$root/.deps/casadi-$casadi_version-win_amd64/casadi") ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$flavour" "${args[@]}" >/dev/null
cmake --build "$root/build/$flavour" -j "$(nproc)"
if [ "$flavour" = windows-integrators ]; then
  # The Linux plug-ins the Windows tests compare with
  [ -f "$root/build/plain/CMakeCache.txt" ] || "$0" plain
  cmake --build "$root/build/plain" -j "$(nproc)" --target casadi_integrator_erk casadi_integrator_rosenbrock
fi
