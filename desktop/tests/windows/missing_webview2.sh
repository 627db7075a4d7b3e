#!/usr/bin/env bash
# Starts vantrel_desktop.exe under Wine, where no WebView2 runtime exists, on the display that
# wine-env.sh with-x provides: the message box must appear (photographed into SHOT), close on
# Enter, and the program must exit with status 101 after writing the log line. A failure prints
# Wine's exit status, its output and the desktop log.
# Usage: wine-env.sh with-x missing_webview2.sh PROGRAM SHOT
set -euo pipefail
program=$1
shot=$2
: "${WINEPREFIX:?WINEPREFIX must be set}"
# Wine's errors and warnings of its loader, without the fixme chatter.
export WINEDEBUG=fixme-all

: "${DISPLAY:?run under wine-env.sh with-x}"
wine_pid=""
wine_out=$(mktemp)
cleanup() {
  if [ -n "$wine_pid" ]; then kill "$wine_pid" 2>/dev/null || true; fi
  rm -f "$wine_out"
}
trap cleanup EXIT

log_glob="$WINEPREFIX/drive_c/users/*/AppData/Local/app.vantrel.desktop/logs/desktop.log"
rm -f $log_glob

started=$(date +%s%N)
fail() {
  local status=running
  if [ -n "$wine_pid" ] && ! kill -0 "$wine_pid" 2>/dev/null; then
    status=0
    wait "$wine_pid" || status=$?
    wine_pid=""
  fi
  {
    echo "FAIL: $1 ($(( ($(date +%s%N) - started) / 1000000 )) ms after the start; Wine's exit status: $status)"
    echo "--- Wine's output:"
    cat "$wine_out"
    echo "--- desktop log:"
    cat $log_glob 2>/dev/null || echo "(none)"
  } >&2
  exit 1
}

wine "$program" >"$wine_out" 2>&1 &
wine_pid=$!

window=""
for _ in $(seq 600); do
  window=$(xdotool search --name '^Vantrel$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  kill -0 "$wine_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$window" ] || fail "no message box appeared"
sleep 0.5  # let it paint
import -window root "$shot"

xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key --window "$window" Return
status=0
for _ in $(seq 300); do kill -0 "$wine_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$wine_pid" 2>/dev/null && fail "the program did not end after Enter"
wait "$wine_pid" || status=$?
wine_pid=""
echo "exit status: $status"
[ "$status" -eq 101 ] || { wine_pid=""; fail "expected exit status 101, got $status"; }

log=$(cat $log_glob 2>/dev/null || true)
echo "log: $log"
grep -q '^\[desktop [0-9]*\] error: .*WebView2 runtime.*0x80070002' <<<"$log" || fail "log line missing"
echo "screenshot: $shot"
