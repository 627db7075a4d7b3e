#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: plain, under
# AddressSanitizer + UndefinedBehaviorSanitizer, the shell under ThreadSanitizer, and the
# Windows builds of the shell and of the integrator plug-ins under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
status=0
for flavour in plain asan tsan windows windows-integrators; do
  echo "=== build: $flavour"
  "$root/scripts/build.sh" "$flavour"
  echo "=== test: $flavour"
  (cd "$root/build/$flavour" && ctest --output-on-failure --timeout 900) || status=1
done
exit $status
