#!/bin/sh
# Times whole encodes against a peer encoder (ffmpeg's mpeg1video) on the
# same input in one run and prints quality and speed ratios.
# Usage: bench/compare_peers.sh [build-dir]   (needs ffmpeg; both encoders
# single-threaded, the same GOP structure and constant bit rate)
set -eu
build=${1:-build}
enc="$build/cli/mpeg1enc"
[ -x "$enc" ] || { echo "build the encoder first (scripts/build.sh)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# PSNR (average over Y, U, V as ffmpeg reports it) of a stream against the
# source, picture by picture: both are turned into raw frames first so that
# no timestamp guessing can pair the wrong pictures.
psnr() {
  ffmpeg -nostdin -v error -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y "$dir/dec.yuv"
  ffmpeg -nostdin -v error -i "$2" -f rawvideo -pix_fmt yuv420p -y "$dir/src.yuv"
  ffmpeg -nostdin -v info -f rawvideo -pix_fmt yuv420p -s "$3" -i "$dir/dec.yuv" \
    -f rawvideo -pix_fmt yuv420p -s "$3" -i "$dir/src.yuv" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
    sed -n 's/.*average:\([0-9.inf]*\).*/\1/p' | tail -1
}
now() { date +%s.%N; }

printf '%-26s %9s %9s %8s %8s %9s %9s %7s\n' case ours_kbps peer_kbps ours_dB peer_dB ours_s peer_s speed
for spec in "cif 352x288 testsrc2 1150k I" "cif-mandel 352x288 mandelbrot 1150k I" "d1 720x576 testsrc2 5000k I" \
            "cif 352x288 testsrc2 1150k IBBP" "cif-mandel 352x288 mandelbrot 1150k IBBP" "d1 720x576 testsrc2 5000k IBBP" \
            "cif-pan 352x288 pan 1150k I" "cif-pan 352x288 pan 1150k IBBP"; do
  set -- $spec
  name=$1 size=$2 src=$3 rate=$4 gop=$5
  if [ "$gop" = I ]; then
    ours_gop="-g IIIIIIIIIIII"; peer_gop="-g 1"
  else
    ours_gop="-g IBBPBBPBBPBB"; peer_gop="-g 12 -bf 2"
  fi
  if [ ! -f "$dir/$name.y4m" ]; then
    if [ "$src" = pan ]; then  # a detailed still scene under a steady camera pan
      ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=1024x768:rate=25" -vf "crop=352:288:x='t*30':y='t*11'" \
        -t 10 -pix_fmt yuv420p "$dir/$name.y4m"
    else
      ffmpeg -nostdin -v error -f lavfi -i "$src=size=$size:rate=25" -t 10 -pix_fmt yuv420p "$dir/$name.y4m"
    fi
  fi
  bits=$(echo "$rate" | sed 's/k$/000/')
  # The peer gets the VBV buffer our encoder declares for this size and rate.
  case "$size" in 720x576) vbv=1835008 ;; *) vbv=327680 ;; esac
  t0=$(now)
  # shellcheck disable=SC2086
  "$enc" -i "$dir/$name.y4m" -o "$dir/$name-$gop-ours.m1v" -b "$bits" $ours_gop >/dev/null
  t1=$(now)
  # shellcheck disable=SC2086
  ffmpeg -nostdin -v error -i "$dir/$name.y4m" -threads 1 -c:v mpeg1video $peer_gop -b:v "$rate" -minrate "$rate" -maxrate "$rate" \
    -bufsize "$vbv" -f mpeg1video "$dir/$name-$gop-peer.m1v"
  t2=$(now)
  ours_kbps=$(echo "$(stat -c %s "$dir/$name-$gop-ours.m1v") * 8 / 10000" | bc)
  peer_kbps=$(echo "$(stat -c %s "$dir/$name-$gop-peer.m1v") * 8 / 10000" | bc)
  ours_db=$(psnr "$dir/$name-$gop-ours.m1v" "$dir/$name.y4m" "$size")
  peer_db=$(psnr "$dir/$name-$gop-peer.m1v" "$dir/$name.y4m" "$size")
  ours_s=$(echo "$t1 - $t0" | bc)
  peer_s=$(echo "$t2 - $t1" | bc)
  speed=$(echo "scale=2; $peer_s / $ours_s" | bc)
  printf '%-26s %9s %9s %8s %8s %9.2f %9.2f %6sx\n' "$name ($gop)" "$ours_kbps" "$peer_kbps" "$ours_db" "$peer_db" \
    "$ours_s" "$peer_s" "$speed"
done
