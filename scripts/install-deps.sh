#!/bin/sh
# Installs what building and testing need on Debian, skipping what is present.
# Usage: scripts/install-deps.sh [--with-decoders] [--with-fuzzers] [--with-bench]
# (--with-bench: what bench/compare needs, ffmpeg, the camera footage its
# natural clips are made from and the photos of its synthetic ones)
set -eu
pkgs="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libboost-dev"
# npm fetches the web player that mpeg1enc --serve ships (a machine's own
# Node.js comes with npm).
command -v node > /dev/null || pkgs="$pkgs nodejs"
command -v npm > /dev/null || pkgs="$pkgs npm"
for option in "$@"; do
  case "$option" in
    --with-decoders)
      # python3 reads the --plot SVG; vcdimager judges Video CD streams;
      # Chromium plays the live page.
      pkgs="$pkgs ffmpeg mpeg2dec python3 vcdimager chromium" ;;
    --with-fuzzers) pkgs="$pkgs clang libclang-rt-dev" ;;  # libFuzzer and the sanitizer runtimes
    --with-bench) pkgs="$pkgs ffmpeg mpeg2dec mate-backgrounds python3 python3-imageio pd-extendedview python3-mecavideo forensics-samples-files" ;;
    *) echo "install-deps.sh: unknown option $option" >&2; exit 2 ;;
  esac
done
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
