#!/bin/sh
# Installs the web player the live page runs (JSMpeg, pinned in
# package-lock.json) from npm into OUT_DIR: its browser build and its
# licence, beside the page.
# Usage: fetch_player.sh SOURCE_DIR WORK_DIR OUT_DIR
set -eu
src=$1 work=$2 out=$3
mkdir -p "$work" "$out"
cp "$src/package.json" "$src/package-lock.json" "$work/"
cd "$work"
# Without the registry the encoder still builds; only --serve lacks its
# player, and says so when asked to serve.
if ! npm ci --ignore-scripts --no-audit --no-fund > npm.log 2>&1; then
  tail -5 npm.log >&2
  echo "warning: npm could not install the web player; mpeg1enc --serve will not start" >&2
  exit 0
fi
pkg=node_modules/@cycjimmy/jsmpeg-player
cp "$pkg/dist/jsmpeg-player.umd.min.js" "$out/jsmpeg.min.js"
cp "$pkg/LICENSE" "$out/jsmpeg-player-LICENSE.txt"
