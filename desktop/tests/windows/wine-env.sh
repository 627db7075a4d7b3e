#!/usr/bin/env bash
# Runs a Windows test program under Wine in the build tree's own prefix, headless.
#   wine-env.sh init          creates the prefix if it is missing
#   wine-env.sh stop          ends the prefix's Wine server and every program it runs
#   wine-env.sh run PROG ARGS runs PROG
# WINEPREFIX must name the prefix (the build sets it to a folder inside the build tree).
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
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
    exec wine "$@"
    ;;
  *)
    echo "usage: $0 init|stop|run PROGRAM [ARGS...]" >&2
    exit 2
    ;;
esac
