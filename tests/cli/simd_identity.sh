#!/bin/sh
# The plain C++ kernels and the SIMD kernels must give byte-identical streams,
# and so must one thread and several.
# Usage: simd_identity.sh path/to/mpeg1enc scratch-dir
set -eu
enc=$1
dir=$2
mkdir -p "$dir"
run() {
  name=$1; shift
  "$enc" -o "$dir/$name-simd.m1v" --threads 4 "$@" >/dev/null
  "$enc" -o "$dir/$name-one.m1v" --threads 1 "$@" >/dev/null
  MPEG1ENC_NO_SIMD=1 "$enc" -o "$dir/$name-plain.m1v" --threads 1 "$@" >/dev/null
  cmp "$dir/$name-simd.m1v" "$dir/$name-one.m1v"
  cmp "$dir/$name-simd.m1v" "$dir/$name-plain.m1v"
  echo "$name: identical ($(wc -c < "$dir/$name-simd.m1v") bytes)"
}
run demo-rate -n 30
run noise-q1 -n 6 -b 0 -q 1 --pattern noise
run odd-repeat -n 12 -s 200x120 --repeat 1 --pattern object
run still -n 4 --mode 2 -b 300000
run d1 -n 6 -s 720x576 -b 5000000 --mode 10
run ibbp -n 13 -g IBBPBBPBBPBB --level 2
run ibbp-level7 -n 7 -s 200x120 -g IBBPBBP --level 7 --pattern object
run ipp-mode10 -n 8 -g IPPPPPPP --mode 10 -b 0 -q 5
run classic-ibbp -n 13 -g IBBPBBPBBPBB --coding classic
run best-ibbp -n 13 -s 200x120 --preset best --pattern object
run classic-d1 -n 6 -s 720x576 -b 5000000 --coding classic --level 7
