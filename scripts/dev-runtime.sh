#!/usr/bin/env bash
# Lays a development built-in runtime next to a built program, in the layout the shell looks for:
#   runtime/python          a Python venv holding the stand-in command-line tool (python -m vantrel_cli)
#                           and the stand-in engine modules the warm-up imports
#   runtime/node/bin/node   a link to this machine's node
#   runtime/agents          empty
# Usage: scripts/dev-runtime.sh <folder of vantrel_desktop>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:?usage: dev-runtime.sh <folder of vantrel_desktop>}
rt="$dest/runtime"

python=$(command -v python3) || { echo "dev-runtime: python3 not found" >&2; exit 1; }
node=$(command -v node) || { echo "dev-runtime: node not found" >&2; exit 1; }
node=$(readlink -f "$node")

mkdir -p "$rt"
if [ ! -x "$rt/python/bin/python3" ]; then
  "$python" -m venv --without-pip "$rt/python"
fi
site=$("$rt/python/bin/python3" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
rm -rf "$site/vantrel_cli"
mkdir -p "$site/vantrel_cli"
cp "$root"/tools/vantrel_cli/*.py "$site/vantrel_cli/"
cp "$root/desktop/product.json" "$site/vantrel_cli/product.json"
for module in vantrel_engine cadquery; do
  rm -rf "${site:?}/$module"
  cp -R "$root/tools/standin_engine/$module" "$site/$module"
done
cat > "$rt/python/bin/vantrel" <<'LAUNCHER'
#!/bin/sh
exec "$(dirname "$0")/python3" -m vantrel_cli "$@"
LAUNCHER
chmod 755 "$rt/python/bin/vantrel"

mkdir -p "$rt/node/bin" "$rt/agents"
ln -sfn "$node" "$rt/node/bin/node"
echo "development runtime ready in $rt"
