#!/bin/sh
# Installs what building and testing need on Debian, skipping what is present.
# Usage: scripts/install-deps.sh [--with-decoders | --with-bench]
# (--with-bench: what bench/compare needs, the decoders and the photos its
# natural clips are made from)
set -eu
pkgs="cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev"
if [ "${1:-}" = "--with-decoders" ]; then
  pkgs="$pkgs ffmpeg mpeg2dec"
elif [ "${1:-}" = "--with-bench" ]; then
  pkgs="$pkgs ffmpeg mpeg2dec mate-backgrounds python3"
fi
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  # shellcheck disable=SC2086
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi
