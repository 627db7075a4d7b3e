#!/usr/bin/env bash
# Starts vantrel_desktop.exe under Wine, where no WebView2 runtime exists, on the display that
# wine-env.sh with-x provides: the message box must appear (photographed into SHOT), close on
# Enter, and the program must exit with status 101 after writing the log line.
# Usage: wine-env.sh with-x missing_webview2.sh PROGRAM SHOT
set -euo pipefail
program=$1
shot=$2
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=-all

: "${DISPLAY:?run under wine-env.sh with-x}"
wine_pid=""
cleanup() {
  if [ -n "$wine_pid" ]; then kill "$wine_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

log_glob="$WINEPREFIX/drive_c/users/*/AppData/Local/app.vantrel.desktop/logs/desktop.log"
rm -f $log_glob

wine "$program" &
wine_pid=$!

window=""
for _ in $(seq 600); do
  window=$(xdotool search --name '^Vantrel$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  kill -0 "$wine_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$window" ] || { echo "no message box appeared" >&2; exit 1; }
sleep 0.5  # let it paint
import -window root "$shot"

xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key --window "$window" Return
status=0
for _ in $(seq 300); do kill -0 "$wine_pid" 2>/dev/null || break; sleep 0.1; done
wait "$wine_pid" || status=$?
wine_pid=""
echo "exit status: $status"
[ "$status" -eq 101 ] || { echo "expected exit status 101" >&2; exit 1; }

log=$(cat $log_glob 2>/dev/null || true)
echo "log: $log"
grep -q '^\[desktop [0-9]*\] error: .*WebView2 runtime.*0x80070002' <<<"$log" || { echo "log line missing" >&2; exit 1; }
echo "screenshot: $shot"
