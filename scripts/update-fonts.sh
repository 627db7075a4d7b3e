#!/usr/bin/env bash
# Refreshes the splash page's fonts in splash/fonts/ from the npm packages pinned in package.json
# (@fontsource/mona-sans, @fontsource/jetbrains-mono; SIL Open Font License), with their licences.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
npm ci --no-audit --no-fund --silent
src=node_modules/@fontsource
cp "$src/mona-sans/files/mona-sans-latin-400-normal.woff2" splash/fonts/MonaSans.woff2
cp "$src/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2" splash/fonts/JetBrainsMono.woff2
cp "$src/mona-sans/LICENSE" splash/fonts/MONA-SANS-LICENSE.txt
cp "$src/jetbrains-mono/LICENSE" splash/fonts/JETBRAINS-MONO-LICENSE.txt
