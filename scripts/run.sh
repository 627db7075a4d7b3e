#!/usr/bin/env bash
# Installs what is missing, builds, lays the development runtime next to the
# program and starts the desktop shell.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" plain
"$root/scripts/dev-runtime.sh" "$root/build/plain/desktop"
exec "$root/build/plain/desktop/vantrel_desktop"
