#!/bin/sh
# Times whole encodes against a peer encoder (ffmpeg's mpeg1video) on the
# same input in one run and prints quality and speed ratios.
# Usage: bench/compare_peers.sh [build-dir]   (needs ffmpeg; intra-only for now;
# both encoders single-threaded)
set -eu
build=${1:-build}
enc="$build/cli/mpeg1enc"
[ -x "$enc" ] || { echo "build the encoder first (scripts/build.sh)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# PSNR (average over Y, U, V as ffmpeg reports it) of a stream against the source.
psnr() {
  ffmpeg -nostdin -v info -i "$1" -i "$2" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
    sed -n 's/.*average:\([0-9.inf]*\).*/\1/p' | tail -1
}
now() { date +%s.%N; }

printf '%-26s %9s %9s %8s %8s %9s %9s %7s\n' case ours_kbps peer_kbps ours_dB peer_dB ours_s peer_s speed
for spec in "cif 352x288 testsrc2 1150k" "cif-mandel 352x288 mandelbrot 1150k" "d1 720x576 testsrc2 5000k"; do
  set -- $spec
  name=$1 size=$2 src=$3 rate=$4
  ffmpeg -nostdin -v error -f lavfi -i "$src=size=$size:rate=25" -t 10 -pix_fmt yuv420p "$dir/$name.y4m"
  bits=$(echo "$rate" | sed 's/k$/000/')
  t0=$(now)
  "$enc" -i "$dir/$name.y4m" -o "$dir/$name-ours.m1v" -b "$bits" >/dev/null
  t1=$(now)
  ffmpeg -nostdin -v error -i "$dir/$name.y4m" -threads 1 -c:v mpeg1video -g 1 -b:v "$rate" -minrate "$rate" -maxrate "$rate" \
    -bufsize 1835008 -f mpeg1video "$dir/$name-peer.m1v"
  t2=$(now)
  ours_kbps=$(echo "$(stat -c %s "$dir/$name-ours.m1v") * 8 / 10000" | bc)
  peer_kbps=$(echo "$(stat -c %s "$dir/$name-peer.m1v") * 8 / 10000" | bc)
  ours_db=$(psnr "$dir/$name-ours.m1v" "$dir/$name.y4m")
  peer_db=$(psnr "$dir/$name-peer.m1v" "$dir/$name.y4m")
  ours_s=$(echo "$t1 - $t0" | bc)
  peer_s=$(echo "$t2 - $t1" | bc)
  speed=$(echo "scale=2; $peer_s / $ours_s" | bc)
  printf '%-26s %9s %9s %8s %8s %9.2f %9.2f %6sx\n' "$name (I only)" "$ours_kbps" "$peer_kbps" "$ours_db" "$peer_db" \
    "$ours_s" "$peer_s" "$speed"
done
