#!/bin/sh
# The live page in a real browser: mpeg1enc --serve codes the built-in
# pattern (with its picture counter) in real time, headless Chromium plays
# it through JSMpeg, and what its canvas shows is read back and judged:
#   - pictures keep coming for 10 s at the input's rate, none missing;
#   - each canvas read shows the picture its counter says, matching
#     ffmpeg's decode of the same stream (recorded with -o) and the input;
#   - a second tab that joins late draws within one GOP of connecting;
#   - latency, input picture read to sent (the tool) and to the canvas
#     (the page), median and 99th percentile.
# Usage: serve_browser.sh ENCODER LIVE_PATTERN WORK_DIR
set -eu
enc=$1 pattern=$2 dir=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cd "$dir"
. "$here/serve_common.sh"
install_packages "$here"
rm -f canvas-*.y browser.json rec.ts
start_serving "$enc" -o rec.ts
trap 'kill $pid 2>/dev/null || true' EXIT
node "$here/browser.cjs" "$dir/node_modules" "http://127.0.0.1:$port/" 10 "$dir"
kill -TERM $pid
wait $pid || { echo "the encoder failed"; cat serve.log; exit 1; }
trap - EXIT
cat serve.log

python3 - "$pattern" <<'PY'
import json, math, subprocess, sys
w, h = 352, 288
b = json.load(open("browser.json"))
fails = []
if b["errors"]:
    fails.append("page errors: %s" % b["errors"][:3])

# Drawn in order, none missing, at 25 pictures/s over the 10 s.
pics = b["pictures"]
ns = [p[0] for p in pics]
gaps = [(a, c) for a, c in zip(ns, ns[1:]) if c != a + 1]
if gaps:
    fails.append("pictures missing or out of order: %s" % gaps[:5])
span = (pics[-1][1] - pics[0][1]) / 1000.0
rate = (len(pics) - 1) / span if span > 0 else 0
longest = max(c[1] - a[1] for a, c in zip(pics, pics[1:])) if len(pics) > 1 else 1e9
print("page: %d pictures over %.2f s: %.2f pictures/s, longest wait %.0f ms; webgl %s" %
      (len(pics), span, rate, longest, b["webgl"]))
if span < 9.5 or not 23.5 <= rate <= 26.5:
    fails.append("pictures did not keep coming at 25 a second (%.2f over %.2f s)" % (rate, span))
if longest > 500:
    fails.append("the page waited %.0f ms for a picture" % longest)

lat = sorted(p[2] for p in pics if p[2] is not None)
def q(v, f): return v[min(len(v) - 1, int(f * len(v)))]
print("input to canvas: median %.1f ms, 99th percentile %.1f ms" % (q(lat, 0.5), q(lat, 0.99)))
if q(lat, 0.99) > 300:
    fails.append("input to canvas p99 %.1f ms is above 300 ms" % q(lat, 0.99))

# Canvas reads against ffmpeg's decode of the same stream and the input.
last = max(c["n"] for c in b["captures"])
subprocess.run([sys.argv[1], str(w), str(h), str(last + 1), "src.y4m"], check=True)
dec = subprocess.run(["ffmpeg", "-v", "error", "-i", "rec.ts", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                     check=True, capture_output=True).stdout
src = open("src.y4m", "rb").read()
frame = w * h * 3 // 2
def src_y(n):
    at = src.index(b"\n") + 1 + n * (frame + 6) + 6
    return src[at:at + w * h]
def dec_y(n): return dec[n * frame:n * frame + w * h]
clipped = []
def psnr(a, c):
    # Over the samples whose luminance the canvas still tells (0: clipped).
    d = [(x - y) ** 2 for x, y in zip(a, c) if x != 0]
    clipped.append(1 - len(d) / len(a))
    mse = sum(d) / len(d)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)
def counter(y):
    v = 0
    for bit in range(20):
        s = sum(y[(16 + r) * w + 16 + bit * 8 + c] for r in range(2, 6) for c in range(2, 6)) // 16
        if 80 < s < 170: return -1
        v |= (s >= 170) << bit
    return v
worst_dec, worst_src = 99.0, 99.0
for c in b["captures"]:
    y = open(c["file"], "rb").read()
    if (c["width"], c["height"]) != (w, h):
        fails.append("canvas %dx%d" % (c["width"], c["height"]))
        break
    if counter(y) != c["n"]:
        fails.append("canvas picture %d shows counter %d" % (c["n"], counter(y)))
    if c["n"] * frame + frame > len(dec):
        continue
    worst_dec = min(worst_dec, psnr(y, dec_y(c["n"])))
    worst_src = min(worst_src, psnr(y, src_y(c["n"])))
print("%d canvas reads: lowest PSNR-Y %.2f dB against ffmpeg's decode, %.2f dB against the input "
      "(at most %.1f%% of the samples clipped to a colour the canvas can show)" %
      (len(b["captures"]), worst_dec, worst_src, 100 * max(clipped + [0])))

if len(b["captures"]) < 40:
    fails.append("only %d canvas reads" % len(b["captures"]))
# Floors, from the lowest measured (39.5 and 32.3 dB): the canvas's RGB keeps
# the decoded luminance but where a colour clips in one channel (the
# pattern's saturated bars); against the input, what 1150 kbit/s keeps.  A
# picture drawn from the wrong data, or torn, falls far below both.
if worst_dec < 36:
    fails.append("canvas against ffmpeg's decode %.2f dB, below 36" % worst_dec)
if worst_src < 28:
    fails.append("canvas against the input %.2f dB, below 28" % worst_src)

s = b["second"]
join = s["firstAt"] - s["openedAt"]
print("second tab: first picture %d drawn %.0f ms after its socket opened" % (s["firstN"], join))
if join > 400 + 300:
    fails.append("the second tab took %.0f ms to draw, more than a GOP (400 ms) and 300 ms" % join)

for f in fails:
    print("FAIL:", f)
sys.exit(1 if fails else 0)
PY
