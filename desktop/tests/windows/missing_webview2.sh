#!/usr/bin/env bash
# Starts vantrel_desktop.exe under Wine, where no WebView2 runtime exists, on a private Xvfb display:
# the message box must appear (photographed into SHOT), close on Enter, and the program must exit with
# status 101 after writing the log line. Usage: missing_webview2.sh PROGRAM SHOT
set -euo pipefail
program=$1
shot=$2
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=-all

xvfb_pid=""
wine_pid=""
cleanup() {
  [ -n "$wine_pid" ] && kill "$wine_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and reports it.
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$displayfile")"
rm -f "$displayfile"
[ "$DISPLAY" != ":" ] || { echo "Xvfb did not start" >&2; exit 1; }

# A Wine server started headless by an earlier test would keep its own desktop: wait for it to end.
wineserver -w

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
