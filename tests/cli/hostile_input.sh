#!/bin/bash
# Bad inputs, options and outputs: each must give a message on standard
# error and a non-zero exit (a truncated last picture: a warning and exit 0),
# never a crash or a sanitizer report, and never an output file that looks
# complete (the output is absent afterwards, or unchanged if it was there).
# Usage: hostile_input.sh path/to/mpeg1enc scratch-dir
set -u
enc=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir" || exit 1
failures=0

# 16x16 pictures: 256 luma and 2 x 64 chroma bytes.
pic() { head -c 384 /dev/zero | tr '\0' "${1:-\200}"; }
header() { printf 'YUV4MPEG2 %s\n' "$1"; }
good='W16 H16 F25:1 Ip A1:1 C420jpeg'
{ header "$good"; for i in 1 2 3; do printf 'FRAME\n'; pic; done; } > good.y4m
: > empty.y4m
header "$good" > header-only.y4m
printf 'YUV4MPEG1 W16 H16\nFRAME\n' > wrong-magic.y4m
cp wrong-magic.y4m wrong-magic.bin
header 'W0 H16' > zero-size.y4m
header 'W99999999999 H16' > absurd-size.y4m
header 'W4096 H16' > wide.y4m
header 'W16 H5000' > tall.y4m
header 'F25:1' > no-size.y4m
header 'W16 H16 C422' > c422.y4m
header 'W16 H16 C444' > c444.y4m
header 'W16 H16 Cmono' > mono.y4m
header 'W16 H16 It' > interlaced-top.y4m
header 'W16 H16 Ib' > interlaced-bottom.y4m
header 'W16 H16 Fabc' > bad-rate.y4m
printf 'YUV4MPEG2 W16 H16' > unterminated-header.y4m
{ printf 'YUV4MPEG2 W16 H16 '; head -c 6000 /dev/zero | tr '\0' 'X'; printf '\n'; } > long-header.y4m
{ printf 'YUV4MPEG2 \001\377\376'; head -c 50 /dev/urandom; } > binary-header.y4m
{ cat good.y4m; printf 'FRAME\n'; pic | head -c 100; } > truncated.y4m
{ cat good.y4m; printf 'FRA'; } > truncated-marker.y4m
{ cat good.y4m; printf 'GARBAGE\n'; pic; } > garbage-marker.y4m
{ cat good.y4m; head -c 2000 /dev/urandom; } > garbage-tail.y4m
pic > raw.yuv
pic | head -c 200 >> raw.yuv
ffmpeg -nostdin -v error -f lavfi -i sine=sample_rate=44100:duration=1 -ac 2 -c:a mp2 -b:a 224k tone.mp2
head -c 3000 tone.mp2 > truncated.mp2
ffmpeg -nostdin -v error -f lavfi -i sine=sample_rate=48000:duration=1 -ac 2 -c:a mp2 -b:a 384k fast.mp2
mkdir a-directory
echo text > a-file
printf 'existing stream\n' > existing.m1v
cp existing.m1v existing.orig

# check NAME EXPECT OUTPUT -- ARGS...   EXPECT: fail | warn
check() {
  name=$1 expect=$2 out=$3
  shift 4
  before=absent
  [ -f "$out" ] && before=present
  "$enc" "$@" > "${STDOUT_TO:-$name.stdout}" 2> "$name.stderr"
  rc=$?
  bad=""
  if [ "$rc" -ge 128 ]; then bad="$bad; killed by signal $((rc - 128))"; fi
  if grep -q -e 'Sanitizer' -e 'runtime error' "$name.stderr"; then bad="$bad; sanitizer report"; fi
  if ! grep -q '^mpeg1enc: ' "$name.stderr"; then bad="$bad; no message on stderr"; fi
  case $expect in
    fail)
      [ "$rc" -ne 0 ] || bad="$bad; exit 0"
      if [ "$before" = present ]; then
        cmp -s "$out" existing.orig || bad="$bad; existing $out changed"
      elif [ -f "$out" ]; then
        bad="$bad; $out left behind"
      fi ;;
    warn)
      [ "$rc" -eq 0 ] || bad="$bad; exit $rc"
      grep -q 'warning' "$name.stderr" || bad="$bad; no warning"
      [ -s "$out" ] || bad="$bad; no output" ;;
  esac
  if ls -a | grep -q '\.part$'; then bad="$bad; temporary left behind"; rm -f ./.*.part; fi
  if [ -n "$bad" ]; then
    echo "FAIL $name${bad}: $(head -c 300 "$name.stderr")"
    failures=$((failures + 1))
  else
    echo "ok   $name: $(head -n 1 "$name.stderr")"
  fi
  [ "$before" = present ] || [ ! -f "$out" ] || rm -f "$out"
}

# A port another program holds.
python3 -c 'import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(); print(s.getsockname()[1], flush=True); time.sleep(60)' > port.txt &
holder=$!
for _ in $(seq 50); do [ -s port.txt ] && break; sleep 0.1; done
port_taken=$(cat port.txt)

o=out.m1v
check empty-file          fail $o -- empty.y4m -o $o
check header-only         fail $o -- header-only.y4m -o $o
check wrong-magic         fail $o -- wrong-magic.y4m -o $o
check wrong-magic-no-size fail $o -- wrong-magic.bin -o $o
check zero-size           fail $o -- zero-size.y4m -o $o
check absurd-size         fail $o -- absurd-size.y4m -o $o
check width-above-4095    fail $o -- wide.y4m -o $o
check height-above-4095   fail $o -- tall.y4m -o $o
check no-size             fail $o -- no-size.y4m -o $o
check chroma-422          fail $o -- c422.y4m -o $o
check chroma-444          fail $o -- c444.y4m -o $o
check chroma-mono         fail $o -- mono.y4m -o $o
check interlaced-top      fail $o -- interlaced-top.y4m -o $o
check interlaced-bottom   fail $o -- interlaced-bottom.y4m -o $o
check bad-rate            fail $o -- bad-rate.y4m -o $o
check unterminated-header fail $o -- unterminated-header.y4m -o $o
check long-header         fail $o -- long-header.y4m -o $o
check binary-header       fail $o -- binary-header.y4m -o $o
check garbage-marker      fail $o -- garbage-marker.y4m -o $o
check garbage-tail        fail $o -- garbage-tail.y4m -o $o
check garbage-keeps-existing fail existing.m1v -- garbage-marker.y4m -o existing.m1v
check truncated-picture   warn $o -- truncated.y4m -o $o
check truncated-marker    warn $o -- truncated-marker.y4m -o $o
check truncated-raw       warn $o -- raw.yuv --size 16x16 --fps 25 -o $o
check raw-without-size    fail $o -- raw.yuv -o $o
check stdin-empty         fail $o -- - -o $o < empty.y4m
check bitrate-not-number  fail $o -- good.y4m -b abc -o $o
check frames-not-number   fail $o -- good.y4m -n ten -o $o
check qscale-out-of-range fail $o -- good.y4m -b 0 -q 40 -o $o
check gop-out-of-range    fail $o -- good.y4m -g 601 -o $o
check gop-classic-long    fail $o -- good.y4m -g 36 --coding classic -o $o
check bframes-too-many    fail $o -- good.y4m -g 12 --bframes 12 -o $o
check search-out-of-range fail $o -- good.y4m --search 9 -o $o
check fps-zero            fail $o -- good.y4m --fps 0 -o $o
check aspect-unknown      fail $o -- good.y4m --aspect 5:4 -o $o
check mode-unknown        fail $o -- good.y4m --mode fast -o $o
check preset-unknown      fail $o -- good.y4m --preset nonsense -o $o
check size-mismatch       fail $o -- good.y4m --size 32x32 -o $o
check vcd-wrong-size      fail $o -- good.y4m --vcd -o $o
check unknown-option      fail $o -- good.y4m --frobnicate -o $o
# Containers: an output named for a format the tool does not write, audio
# that is not Layer II, cut short, or too fast for a Video CD's sectors.
check unknown-extension   fail out.mp4 -- good.y4m -o out.mp4
check audio-not-layer2    fail out.ts -- good.y4m --audio a-file -o out.ts
check audio-truncated     fail out.ts -- good.y4m --audio truncated.mp2 -o out.ts
check audio-too-fast-vcd  fail out.mpg -- -n 10 --vcd --audio fast.mp2 -o out.mpg
check audio-format        fail $o -- good.y4m --format mp4 -o $o
# Live: what a live stream cannot carry, and where it cannot be served.
check live-vcd            fail $o -- -n 5 --live --vcd -o $o
check live-audio          fail out.ts -- -n 5 --live --audio tone.mp2 -o out.ts
check live-system-stream  fail out.mpg -- -n 5 --live -o out.mpg
check live-b-pictures     fail $o -- -n 5 --live --bframes 2 -o $o
check serve-bad-address   fail $o -- -n 5 --serve nowhere:80
check serve-bad-port      fail $o -- -n 5 --serve 127.0.0.1:70000
check serve-port-taken    fail $o -- -n 5 --serve 127.0.0.1:$port_taken
check missing-value       fail $o -- good.y4m -o
check missing-input       fail $o -- does-not-exist.y4m -o $o
check input-is-directory  fail $o -- a-directory -o $o
check output-dir-missing  fail no-such-dir/out.m1v -- good.y4m -o no-such-dir/out.m1v
check output-under-file   fail a-file/out.m1v -- good.y4m -o a-file/out.m1v
check output-is-directory fail a-directory -- good.y4m -o a-directory
check stats-unwritable    fail $o -- good.y4m --stats no-such-dir/s.csv -o $o
check disk-full           fail /dev/full -- good.y4m -o /dev/full
STDOUT_TO=/dev/full check disk-full-stdout fail /dev/full -- good.y4m -o -

# A closed pipe: the encoder sees the failed write, says so and exits non-zero.
"$enc" -n 50 -o - 2> pipe.stderr | head -c 100 > /dev/null
rc=${PIPESTATUS[0]}
if [ "$rc" -eq 0 ] || [ "$rc" -ge 128 ] || ! grep -q 'standard output' pipe.stderr; then
  echo "FAIL closed-pipe: exit $rc: $(cat pipe.stderr)"
  failures=$((failures + 1))
else
  echo "ok   closed-pipe: $(head -n 1 pipe.stderr)"
fi

# SIGTERM in the middle of an encode: no output, no temporary.
"$enc" -n 100000 -o killed.m1v --quiet 2> killed.stderr &
pid=$!
for _ in $(seq 50); do ls -a | grep -q '\.part$' && break; sleep 0.1; done
sleep 0.3
kill -TERM "$pid"
wait "$pid"
if [ -e killed.m1v ] || ls -a | grep -q '\.part$'; then
  echo "FAIL sigterm: output or temporary left behind"
  failures=$((failures + 1))
else
  echo "ok   sigterm: nothing left behind"
fi

echo "$failures failures"
kill "$holder" 2>/dev/null
[ "$failures" -eq 0 ]
