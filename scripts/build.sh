#!/usr/bin/env bash
# Configures and builds one flavour: plain (default), asan (address + undefined), tsan, or
# windows (the desktop shell cross-built for 64-bit Windows with mingw-w64; its tests run under Wine).
# Usage: scripts/build.sh [plain|asan|tsan|windows]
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
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$flavour" "${args[@]}" >/dev/null
cmake --build "$root/build/$flavour" -j "$(nproc)"
