#!/usr/bin/env bash
# Runs Windows test programs under Wine in the build tree's own prefix.
#   wine-env.sh init            creates the prefix if it is missing
#   wine-env.sh stop            ends the prefix's Wine server and every program it runs
#   wine-env.sh run PROG ARGS   runs PROG headless, then ends the prefix's Wine server and every
#                               Wine process it still serves
#   wine-env.sh with-x CMD ARGS runs CMD with DISPLAY set to a private Xvfb display, then ends that
#                               display and the Wine server that used it
# WINEPREFIX must name the prefix (the build sets it to a folder inside the build tree).
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# Wine processes of this prefix still running, other than the services and helpers its server
# keeps for a few seconds after the last program: one line each.
leftovers() {
  local pid cmd
  for pid in $(pgrep -f '^[A-Z]:\\' || true); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    cmd=$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null) || continue
    [ -n "${cmd// /}" ] || continue  # it has just ended
    case "$cmd" in
      *\\services.exe*|*\\winedevice.exe*|*\\plugplay.exe*|*\\svchost.exe*|*\\rpcss.exe*|*\\explorer.exe*) ;;
      *\\winemenubuilder.exe*) ;;
      *) echo "  $cmd" ;;
    esac
  done
}
case "${1:-}" in
  init)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      wine wineboot -i >/dev/null 2>&1
      # Chinese text in dialogs: link the system's Noto CJK font to Wine's dialog fonts.
      for face in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif"; do
        wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v "$face" \
          /t REG_MULTI_SZ /d 'NotoSansCJK-Regular.ttc,Noto Sans CJK SC' /f >/dev/null 2>&1
      done
      wineserver -w
    fi
    ;;
  stop)
    if [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null || true; fi
    ;;
  run)
    shift
    status=0
    wine "$@" || status=$?
    # The test program has ended: end the server and whatever Wine still runs, so nothing holds the
    # test's output open. Wine 8 leaves the console host of a child terminated while it was
    # starting up running for good; that is Wine's, and only reported. A program of the test's own
    # still running is a child that outlived its parent: the test fails.
    # Children that the program's end ends go within moments: give them two seconds.
    left=$(leftovers)
    for _ in $(seq 20); do
      grep -qv '^  C:\\windows\\' <<<"$left" || break
      sleep 0.1
      left=$(leftovers)
    done
    wineserver -k 2>/dev/null || true
    if [ -n "$left" ]; then
      printf 'wine-env: still running after the test, now ended:\n%s\n' "$left" >&2
      if grep -qv '^  C:\\windows\\' <<<"$left" && [ "$status" -eq 0 ]; then
        echo "wine-env: the test left programs of its own running" >&2
        status=1
      fi
    fi
    exit $status
    ;;
  with-x)
    shift
    xvfb_pid=""
    cleanup() {
      wineserver -k 2>/dev/null || true
      if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    }
    trap cleanup EXIT
    # Xvfb picks a free display number and reports it. -noreset: a server that resets when its
    # last client leaves drops the connections that arrive meanwhile.
    displayfile=$(mktemp)
    Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
    display=$(head -n1 "$displayfile")
    rm -f "$displayfile"
    [ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$display"
    # A Wine server started headless by an earlier test keeps its own desktop (and whatever still
    # runs in it): end it, so the programs below get a server that uses this display. Tests that
    # run under with-x are serial.
    wineserver -k 2>/dev/null || true
    status=0
    "$@" || status=$?
    exit $status
    ;;
  *)
    echo "usage: $0 init|stop|run PROGRAM [ARGS...]|with-x COMMAND [ARGS...]" >&2
    exit 2
    ;;
esac
