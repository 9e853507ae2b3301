#!/bin/sh
# JSMpeg, the web player, decodes the jsmpeg preset's streams as the
# encoder meant them: every picture, and every macroblock within the
# difference its inverse transform makes (it does not meet IEEE 1180, so it
# drifts a little along a GOP's P pictures).  The content makes the old
# fault show: the picture's last macroblock changes, then stays, so JSMpeg,
# had it skipped that macroblock, would show it two pictures old (its
# buffers swap).
# Usage: jsmpeg_exact.sh ENCODER WORK_DIR
set -eu
enc=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cd "$dir"
if [ ! -d node_modules/@cycjimmy/jsmpeg-player ]; then
  cp "$here/../../serve/web/package.json" "$here/../../serve/web/package-lock.json" .
  npm ci --ignore-scripts --no-audit --no-fund > npm.log 2>&1 || { cat npm.log; exit 1; }
fi

python3 - <<'PY'
import random
w, h, n = 352, 288, 40
random.seed(5)
texture = bytes(random.randrange(40, 216) for _ in range(w * h))
with open("corner.y4m", "wb") as f:
    f.write(b"YUV4MPEG2 W352 H288 F25:1 A1:1 C420mpeg2\n")
    for i in range(n):
        y = bytearray(texture)
        # The bottom row moves, so the macroblock before the last is coded
        # and the last one follows it with an increment of 1: as a P
        # macroblock without coefficients, 6 bits.
        for r in range(h - 16, h):
            y[r * w: r * w + w - 16] = bytes((v + 3 * i) & 255 for v in y[r * w: r * w + w - 16])
        # The last macroblock changes every third picture, then holds.
        shade = 30 + 60 * (i // 3 % 3)
        for r in range(h - 16, h):
            y[r * w + w - 16: r * w + w] = bytes([shade]) * 16
        f.write(b"FRAME\n" + bytes(y) + bytes([128]) * (w * h // 2))
PY

fail=0
# corner: the old fault; pattern: the moving test pattern; stuffed: a rate
# far above what the content needs, so most of each picture is stuffing.
for name in corner pattern stuffed; do
  case $name in
    corner) "$enc" corner.y4m --preset jsmpeg -b 800k -o $name.ts 2> $name.err ;;
    pattern) "$enc" -n 60 --preset jsmpeg -o $name.ts 2> $name.err ;;
    stuffed) "$enc" -n 30 --pattern gradient --preset jsmpeg -b 4M -o $name.ts 2> $name.err ;;
  esac
  ffmpeg -nostdin -v error -y -i $name.ts -fps_mode passthrough -f rawvideo -pix_fmt yuv420p $name.ffmpeg.yuv
  ffmpeg -nostdin -v error -y -i $name.ts -map 0:v -c copy -f mpeg1video $name.m1v
  for decoder in js wasm; do
  for input in $name.ts $name.m1v; do
  shown=$(node "$here/decode.cjs" "$dir/node_modules" $decoder $input $name.jsmpeg.yuv)
  if ! python3 - "$name" "$shown" "$decoder $input" <<'PY'
import math
import sys
name, shown, source = sys.argv[1], sys.argv[2].split(), sys.argv[3]
count, w, h = int(shown[0]), int(shown[1]), int(shown[2])
size = w * h * 3 // 2
a = open(name + ".jsmpeg.yuv", "rb").read()
b = open(name + ".ffmpeg.yuv", "rb").read()
if count != len(b) // size:
    sys.exit(f"{name}: JSMpeg drew {count} pictures, ffmpeg decodes {len(b) // size}")
# JSMpeg's transform alone differs by up to about a dozen levels late in a
# GOP; a macroblock it left undecoded, or decoded wrong, by far more.
limit = 20
worst, where, undecoded, lowest = 0, None, 0, 99.0
for p in range(count):
    x, y = a[p * size:p * size + w * h], b[p * size:p * size + w * h]
    sse = sum((x[i] - y[i]) ** 2 for i in range(0, w * h, 7)) / len(range(0, w * h, 7))
    lowest = min(lowest, 99.0 if sse == 0 else 10 * math.log10(255 * 255 / sse))
    for my in range(h // 16):
        for mx in range(w // 16):
            d = max(abs(x[(16 * my + r) * w + 16 * mx + c] - y[(16 * my + r) * w + 16 * mx + c])
                    for r in range(0, 16, 3) for c in range(0, 16, 3))
            undecoded += d > limit
            if d > worst:
                worst, where = d, (p, mx, my)
print(f"{source}: {count} pictures, lowest PSNR-Y against ffmpeg {lowest:.2f} dB, {undecoded} macroblocks off, "
      f"largest difference {worst} (picture, column, row {where})")
sys.exit(0 if undecoded == 0 else 1)
PY
  then
    echo "FAIL $decoder $input: JSMpeg misdecodes it"
    fail=1
  fi
  done
  done
done
exit $fail
