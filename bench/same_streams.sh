#!/bin/sh
# An optimisation must not change a single byte of output: codes the same
# inputs with two encoder binaries (say, a copy of the build before a change
# and the build after it) under a spread of settings and compares the streams.
# Usage: bench/same_streams.sh OLD_ENCODER NEW_ENCODER [clip.y4m ...]
# Without clips it codes the built-in test patterns only.
set -eu
old=$1 new=$2
shift 2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0

# Every encoder invocation goes through here (easy to adapt to new options).
encode() {  # encoder output args...
  e=$1 o=$2
  shift 2
  "$e" -o "$o" "$@" >/dev/null
}

check() {  # name args...
  name=$1
  shift
  encode "$old" "$dir/old.m1v" "$@"
  encode "$new" "$dir/new.m1v" "$@"
  if cmp -s "$dir/old.m1v" "$dir/new.m1v"; then
    echo "same: $name ($(wc -c < "$dir/new.m1v") bytes)"
  else
    echo "DIFFERENT: $name: $*"
    failed=1
  fi
}

gop=IBBPBBPBBPBBPBB
check demo-cbr-ibbp -n 60 -g $gop
check demo-cbr-intra -n 30
check object-q8-ibbp -n 45 -b 0 -q 8 -g $gop --pattern object
check noise-q1 -n 8 -b 0 -q 1 --pattern noise
check noise-cbr-ibbp -n 30 -g $gop --pattern noise
check bars-d1 -n 20 -s 720x576 -b 5000000 -g $gop --pattern bars
check odd-size -n 20 -s 200x120 -g IBBPBBP --pattern object
check repeat -n 12 --repeat 1 -g IPPP
check still -n 3 --mode 2 -b 300000
check mode10 -n 20 --mode 10 -g $gop
for level in -2 0 1 2 3 4 5 6 7; do
  check "level$level" -n 30 -g $gop --level $level --pattern demo
done
for clip in "$@"; do
  base=$(basename "$clip" .y4m)
  check "$base-cbr" -i "$clip" -g $gop
  check "$base-q8" -i "$clip" -b 0 -q 8 -g $gop
  check "$base-low-rate" -i "$clip" -b 600000 -g $gop
  check "$base-level1" -i "$clip" -g $gop --level 1
done
exit $failed
