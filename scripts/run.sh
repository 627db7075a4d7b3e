#!/usr/bin/env bash
# Installs what running the shell needs and is missing (not what only the tests need), builds,
# lays the development runtime (the stand-in command-line tool) next to the program and starts
# the desktop shell, which signs in and opens the stand-in workbench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display to open the Vantrel window on (DISPLAY is not set); run it in a desktop session or under xvfb-run" >&2
  exit 1
fi
"$root/scripts/install-deps.sh" run
"$root/scripts/build.sh" plain
"$root/scripts/dev-runtime.sh" "$root/build/plain/desktop"
exec "$root/build/plain/desktop/vantrel_desktop"
