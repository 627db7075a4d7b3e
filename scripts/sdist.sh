#!/usr/bin/env bash
# Source distribution of vantrel-integrators from the files git tracks, and nothing else: they are
# copied (as they are in the work tree) into a scratch folder and the sdist is built there, so
# whatever else lies in the work tree (venvs, build folders, a Wine prefix whose drive links lead
# to the root of the file system) is never walked. pyproject.toml's sdist.exclude still applies.
#
# Usage: scripts/sdist.sh --python PY --out DIR [--source DIR] [--work DIR]
#   --python PY   a Python with build and scikit-build-core
#   --out DIR     where the sdist goes
#   --source DIR  the git work tree to pack (default: this checkout)
#   --work DIR    scratch folder for the copy (default: a temporary folder, removed at the end)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
py="" out="" work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --python) py=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --source) src=$(cd "$2" && pwd); shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: scripts/sdist.sh --python PY --out DIR [--source DIR] [--work DIR]" >&2; exit 2 ;;
  esac
done
if [ -z "$py" ] || [ -z "$out" ]; then
  echo "usage: scripts/sdist.sh --python PY --out DIR [--source DIR] [--work DIR]" >&2; exit 2
fi
top=$(git -C "$src" rev-parse --show-toplevel 2>/dev/null) || top=""
if [ "$top" != "$src" ]; then
  echo "sdist: $src is not the top of a git work tree; the sdist packs the files git tracks" >&2
  exit 1
fi
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
stage=$work/tracked
rm -rf "$stage"
mkdir -p "$stage" "$out"

# Tracked files present in the work tree (a deleted one is left out, as the next commit would);
# links are copied as links, folders (submodules) are not walked.
git -C "$src" ls-files -z --cached \
  | (cd "$src" && while IFS= read -r -d '' f; do
       if [ -f "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
     done) \
  | tar -C "$src" --null --no-recursion -T - -cf - \
  | tar -C "$stage" -xf -

"$py" -m build --sdist --no-isolation --outdir "$out" "$stage"
