#!/bin/bash
# The tool's options end to end: every stream decodes in ffmpeg and
# mpeg2dec with the expected picture count; the sequence header carries what
# the options asked for; --stats, --quiet, standard input and output.
# Usage: options.sh path/to/mpeg1enc scratch-dir
set -u
enc=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir" || exit 1
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

for p in ffmpeg ffprobe mpeg2dec; do
  command -v $p > /dev/null || { echo "$p is needed (scripts/install-deps.sh --with-decoders)"; exit 1; }
done

# Pictures each decoder finds in a stream.
ffmpeg_count() {
  ffprobe -v error -f mpegvideo -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$1" 2> /dev/null
}
mpeg2dec_count() { mpeg2dec -o null "$1" 2>&1 | sed -n 's/^\([0-9]*\) frames decoded.*/\1/p'; }

# Sequence header fields: width height aspect_code rate_code bit_rate vbv_code constrained.
header_fields() {
  od -A n -t u1 -N 12 "$1" | awk '{
    w = $5 * 16 + int($6 / 16); h = ($6 % 16) * 256 + $7
    v = (($9 * 256 + $10) * 256 + $11) * 256 + $12
    print w, h, int($8 / 16), $8 % 16, int(v / 16384), int(v / 8) % 1024, int(v / 4) % 2 }'
}

# encode NAME PICTURES ARGS...: encodes, then both decoders must find PICTURES.
encode() {
  name=$1 want=$2
  shift 2
  "$enc" "$@" -o "$name.m1v" > "$name.out" 2> "$name.err"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "$name: exit $rc: $(cat "$name.err")"
    return
  fi
  got_ff=$(ffmpeg_count "$name.m1v")
  got_m2=$(mpeg2dec_count "$name.m1v")
  if [ "$got_ff" != "$want" ] || [ "$got_m2" != "$want" ]; then
    fail "$name: ffmpeg found ${got_ff:-none}, mpeg2dec ${got_m2:-none} pictures, want $want"
  elif ! ffmpeg -nostdin -v error -xerror -err_detect explode -f mpegvideo -i "$name.m1v" -f null - 2> "$name.ff"; then
    fail "$name: ffmpeg reports damage: $(head -c 300 "$name.ff")"
  else
    echo "ok   $name: $want pictures, $(wc -c < "$name.m1v") bytes"
  fi
}

# Y4M fixtures from ffmpeg's test source.
y4m() { ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=$1:rate=$2" -frames "$3" -pix_fmt yuv420p -f yuv4mpegpipe -; }
y4m 352x288 25 20 > pal.y4m
y4m 352x240 30000/1001 12 > ntsc.y4m
y4m 176x144 15 8 > cif15.y4m
y4m 320x240 50 16 > fifty.y4m
y4m 62x34 25 6 > odd.y4m
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=25 -frames 5 -pix_fmt yuv420p -f rawvideo raw.yuv

encode default-pattern  12 -n 12
encode fixed-qscale     10 -n 10 -b 0 -q 4,6,8
encode gop-bframes      20 -n 20 -g 15 --bframes 2 --closed-gop
encode gop-pattern      13 -n 13 -g IBBPBBPBBPBB
encode intra-only        6 -n 6 -g 1
encode ffmpeg-bf         9 -n 9 -bf 3 -g 12
encode search-auto      12 -n 12 --search auto
encode search-none       8 -n 8 --search -2
encode search-8          8 -n 8 --level 8 --pattern object
encode zero-motion       8 -n 8 --mode zero-motion
encode still             3 -n 3 --still -b 300k
encode bitrate-suffix   12 -n 12 -b 2M --vbv-size 100
encode preset-fast       8 -n 8 --preset fast
encode preset-jsmpeg     8 -n 8 --preset jsmpeg
encode repeat            8 -n 4 --repeat 1 -g 6 --bframes 0
encode threads           6 -n 6 --threads 4
encode size-pattern      6 -n 6 --size 200x120 --pattern bars
encode fps-ntsc          6 -n 6 --fps 30000/1001
encode y4m-file         20 pal.y4m
encode y4m-odd-size      6 odd.y4m
encode y4m-frame-limit   7 pal.y4m -n 7
encode raw-yuv           5 raw.yuv --size 64x48 --fps 25
encode rate-multiple    16 cif15.y4m
encode rate-decimate     8 fifty.y4m --rate-policy decimate
encode rate-fifty       16 fifty.y4m

# Input converted up from 10 to 25 pictures/s repeats pictures: by default
# (enhanced coding) they are skipped pictures, with --detect-repeats 0 or
# the classic coding every one is coded.
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=176x144:rate=10 -vf fps=25 -frames 20 -pix_fmt yuv420p \
  -f yuv4mpegpipe - > upconverted.y4m
for t in "default:" "off:--detect-repeats 0" "classic:--coding classic"; do
  name=repeats-${t%%:*}
  # shellcheck disable=SC2086
  encode "$name" 20 upconverted.y4m ${t#*:}
  if [ "$name" = repeats-default ]; then
    grep -q ', 12 repeated)' "$name.err" && echo "ok   $name: repeats skipped" || fail "$name: $(cat "$name.err")"
  else
    grep -q ', 0 repeated)' "$name.err" && echo "ok   $name: every picture coded" || fail "$name: $(cat "$name.err")"
  fi
done

# The ffmpeg pipe on standard input, the stream on standard output.  -n
# tells the pipe's length, which a file's size tells (the rate control plans
# the stream's end by it).
y4m 352x288 25 10 | "$enc" - -n 10 -o - > pipe.m1v 2> pipe.err
if [ "$(ffmpeg_count pipe.m1v)" != 10 ] || ! grep -q '^standard output: 10 pictures' pipe.err; then
  fail "pipe: $(ffmpeg_count pipe.m1v) pictures: $(cat pipe.err)"
else
  echo "ok   pipe: $(cat pipe.err)"
fi
cmp -s pipe.m1v <("$enc" -i pal.y4m -n 10 -o - 2> /dev/null) || fail "pipe: standard input and -i FILE differ"
# A file's length is known, and its stream holds the rate over it (48
# pictures at 1150 kbit/s: 276000 bytes, within 0.5%); through a pipe the
# length is unknown, and the first I picture's bits stay owed (over 1%).
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=352x288:rate=25" -frames 48 -pix_fmt yuv420p \
  -f yuv4mpegpipe - > rate48.y4m
"$enc" -i rate48.y4m -b 1150k -o rate48.m1v 2> rate48.err || fail "rate48: $(cat rate48.err)"
cat rate48.y4m | "$enc" - -b 1150k -o rate48-pipe.m1v 2> rate48-pipe.err || fail "rate48 pipe: $(cat rate48-pipe.err)"
size=$(wc -c < rate48.m1v)
piped=$(wc -c < rate48-pipe.m1v)
if [ "$size" -ge 274620 ] && [ "$size" -le 277380 ] && [ "$piped" -gt 278760 ] && [ "$(ffmpeg_count rate48.m1v)" = 48 ]; then
  echo "ok   rate48: $size bytes from the file, $piped through a pipe, 276000 at the rate"
else
  fail "rate48: $size bytes from the file, $piped through a pipe, $(ffmpeg_count rate48.m1v) pictures; 276000 bytes at the rate"
fi

# Sequence headers: size, aspect code, rate code, bit_rate (400 bit/s units), vbv code, constrained flag.
expect_header() {
  got=$(header_fields "$1.m1v")
  [ "$got" = "$2" ] && echo "ok   $1 header: $got" || fail "$1 header: got '$got', want '$2'"
}
encode vcd-pal  20 pal.y4m --vcd
encode vcd-ntsc 12 ntsc.y4m --vcd
expect_header vcd-pal  "352 288 1 3 2875 20 1"   # ffmpeg's testsrc has square pixels (A1:1)
expect_header vcd-ntsc "352 240 1 4 2875 20 1"
# Without -b the rate follows the size and picture rate: 1.15 Mbit/s at
# 352x288 and 25/s, so 1.379 Mbit/s at 29.97/s; presets keep theirs.
expect_header fps-ntsc "352 288 8 4 3448 20 0"
# 50 pictures/s as it is (code 6, never constrained), or halved to 25 (code 3).
expect_header rate-fifty "320 240 1 6 2613 20 0"
expect_header rate-decimate "320 240 1 3 2178 20 0"
encode rate-by-size 3 -n 3 -s 720x576
expect_header rate-by-size "720 576 8 3 11763 112 0"
grep -q "(target 4705 kbit/s)" rate-by-size.err || fail "rate-by-size: the summary gives no target: $(cat rate-by-size.err)"
{ printf 'YUV4MPEG2 W32 H32 F24000:1001 A1:1 C420mpeg2\n'; for i in 1 2; do printf 'FRAME\n'; head -c 1536 /dev/zero; done; } > square.y4m
encode y4m-square 2 square.y4m -b 0
expect_header y4m-square "32 32 1 1 262143 20 0"
# F0:0 (rate unknown): coded at 25 pictures/s, and the tool says so; --fps
# chooses another rate, and then nothing is said.
{ printf 'YUV4MPEG2 W32 H32 F0:0 A1:1 C420mpeg2\n'; for i in 1 2; do printf 'FRAME\n'; head -c 1536 /dev/zero; done; } > norate.y4m
encode y4m-no-rate 2 norate.y4m -b 0
expect_header y4m-no-rate "32 32 1 3 262143 20 0"
grep -q "no picture rate (F0:0): coded at 25 pictures/s; choose another with --fps" y4m-no-rate.err ||
  fail "y4m-no-rate: no word about the assumed rate: $(cat y4m-no-rate.err)"
encode y4m-no-rate-fps 2 norate.y4m -b 0 --fps 30000/1001
expect_header y4m-no-rate-fps "32 32 1 4 262143 20 0"
grep -q "F0:0" y4m-no-rate-fps.err && fail "y4m-no-rate-fps: warned although --fps was given"
# Raw input carries no rate either: the same word without --fps.
encode raw-no-rate 5 raw.yuv --size 64x48 -b 0
grep -q "raw input carries no picture rate: coded at 25 pictures/s; choose another with --fps" raw-no-rate.err ||
  fail "raw-no-rate: no word about the assumed rate: $(cat raw-no-rate.err)"
grep -q "picture rate" raw-yuv.err && fail "raw-yuv: warned although --fps was given"
encode aspect-wide 4 -n 4 --aspect 16:9 -b 0
expect_header aspect-wide "352 288 3 3 262143 20 0"
# A display aspect asked for on a size without a standard code takes the
# nearest pel_aspect_ratio (640x480 at 16:9: code 4, shown at 1.75:1), or is
# refused when none is near (640x360 at 4:3: 1.48:1 at best).
encode aspect-vga-wide 3 -n 3 -s 640x480 --aspect 16:9 -b 0
expect_header aspect-vga-wide "640 480 4 3 262143 112 0"
dar=$(ffprobe -v error -show_entries stream=display_aspect_ratio -of csv=p=0 aspect-vga-wide.m1v)
[ "$dar" = "478:273" ] && echo "ok   aspect-vga-wide shown at $dar" || fail "aspect-vga-wide: ffmpeg shows $dar"
if "$enc" -n 3 -s 640x360 --aspect 4:3 -o aspect-refused.m1v 2> aspect-refused.err || [ -e aspect-refused.m1v ]; then
  fail "aspect-refused: encoded anyway"
else
  grep -q "cannot show 640x360 at that aspect" aspect-refused.err && echo "ok   aspect-refused: $(cat aspect-refused.err)" ||
    fail "aspect-refused: $(cat aspect-refused.err)"
fi

# A Video CD preset on input of the other standard's size or rate is refused.
if "$enc" pal.y4m --preset vcd-ntsc -o refused-preset.m1v 2> refused-preset.err || [ -e refused-preset.m1v ]; then
  fail "vcd-preset-refused: encoded anyway"
elif ! grep -q "needs 352x240 at 29.97" refused-preset.err; then
  fail "vcd-preset-refused: $(cat refused-preset.err)"
else
  echo "ok   vcd-preset-refused: $(cat refused-preset.err)"
fi
encode vcd-preset-pal 20 pal.y4m --preset vcd-pal

# --vcd with a setting the Video CD constraints forbid is refused.
if "$enc" pal.y4m --vcd -b 3M -o refused.m1v 2> refused.err || [ -e refused.m1v ]; then
  fail "vcd-refused: encoded anyway"
else
  echo "ok   vcd-refused: $(cat refused.err)"
fi

# A buffer that cannot take a picture period's bits is refused, naming the
# smallest that can (such streams broke their own VBV).
for kib in 1 4; do
  if "$enc" -n 4 --vbv-size "$kib" -o vbv-small.m1v 2> vbv-small.err || [ -e vbv-small.m1v ]; then
    fail "vbv-small-$kib: encoded anyway"
  elif ! grep -q "at least 65536 bits (8 KiB)" vbv-small.err; then
    fail "vbv-small-$kib: the message does not name the smallest buffer: $(cat vbv-small.err)"
  else
    echo "ok   vbv-small-$kib: $(cat vbv-small.err)"
  fi
done

# A stream that breaks its own VBV (the classic decisions at a starved rate)
# ends with an error that says so, and leaves no file.
if "$enc" -n 30 --coding classic -b 200000 --vbv-size 8 -o vbv-broken.m1v 2> vbv-broken.err ||
   [ -e vbv-broken.m1v ]; then
  fail "vbv-broken: reported success or left the stream"
elif ! grep -q "breaks its own VBV" vbv-broken.err; then
  fail "vbv-broken: $(cat vbv-broken.err)"
else
  echo "ok   vbv-broken: $(cat vbv-broken.err)"
fi

# --stats: a header and one row per coded picture.
"$enc" -n 9 --stats stats.csv -o stats.m1v > /dev/null 2> stats.err
rows=$(($(wc -l < stats.csv) - 1))
if [ "$(head -n 1 stats.csv)" != "display_index,coded_index,type,bytes,average_quantiser,vbv_fullness" ] ||
   [ "$rows" != 9 ] || [ "$(awk -F, 'NR > 1 { s += $4 } END { print s }' stats.csv)" != "$(wc -c < stats.m1v)" ] ||
   [ "$(cut -d, -f1 stats.csv | tail -n +2 | sort -n | paste -sd' ')" != "0 1 2 3 4 5 6 7 8" ]; then
  fail "stats: $(cat stats.csv)"
else
  echo "ok   stats: $rows rows, bytes add up to the stream"
fi

# --plot: a valid SVG whose series are the --stats rows: a bar a picture
# with its bytes and type, a buffer point and a quantiser point a picture.
"$enc" -n 20 -g 12 --bframes 2 --stats plot.csv --plot plot.svg -o plot.m1v 2> plot.err ||
  fail "plot: $(cat plot.err)"
if python3 - plot.svg plot.csv <<'PY'
import csv, sys, xml.etree.ElementTree as ET
ns = {"s": "http://www.w3.org/2000/svg"}
root = ET.parse(sys.argv[1]).getroot()
rows = list(csv.DictReader(open(sys.argv[2])))
bars = root.findall(".//s:g[@id='bits']/s:rect", ns)
assert [(b.get("data-type"), b.get("data-bytes")) for b in bars] == [(r["type"], r["bytes"]) for r in rows], "bars"
def ys(series):
    return [float(p.split(",")[1]) for p in root.find(".//s:polyline[@id='%s']" % series, ns).get("points").split()]
# The buffer panel spans 230..380 (full at the top), the quantiser's 420..570 (its largest at the top).
fullness = [float(r["vbv_fullness"]) for r in rows]
assert all(abs(y - (230 + 150 * (1 - f))) < 0.2 for y, f in zip(ys("vbv"), fullness)) and len(ys("vbv")) == len(rows), "vbv"
q = [float(r["average_quantiser"]) for r in rows]
assert all(abs(y - (420 + 150 * (1 - v / max(q)))) < 0.5 for y, v in zip(ys("quantiser"), q)) and len(ys("quantiser")) == len(rows), "quantiser"
PY
then echo "ok   plot: $(grep -c '<rect' plot.svg) rects, matches plot.csv"; else fail "plot: the SVG does not match the stats"; fi

# --quiet: nothing on either stream; without it, a summary on standard
# error, and nothing on standard output when the stream goes to a file.
"$enc" -n 3 --quiet -o quiet.m1v > quiet.out 2> quiet.err
[ -s quiet.out ] || [ -s quiet.err ] && fail "quiet: printed $(cat quiet.out quiet.err)" || echo "ok   quiet"
grep -q '^default-pattern.m1v: 12 pictures (.* I, .* P, .* B, 0 repeated), [0-9]* bytes, .* kbit/s' default-pattern.err &&
  echo "ok   summary: $(cat default-pattern.err)" || fail "summary: $(cat default-pattern.err)"
[ -s default-pattern.out ] && fail "summary: standard output holds $(cat default-pattern.out)" || echo "ok   stdout empty"

# A rate coded through repeats: the summary counts time at the coded rate
# (15 pictures at 15/s are 1 s of video, not 2).
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=176x144:rate=15 -t 1 -pix_fmt yuv420p -y rate15.y4m
"$enc" rate15.y4m -o rate15.m1v > rate15.out 2> rate15.err
grep -q ' 1\.00 s of video' rate15.err && echo "ok   summary at a repeated rate" ||
  fail "summary at 15 pictures/s: $(cat rate15.err)"

# GOPs by default: 18 pictures with the enhanced coding, 12 with the
# classic, as many as asked for otherwise.
ipositions() { ffprobe -v error -select_streams v -show_entries frame=pict_type -of default=nw=1:nk=1 "$1" | grep -x '[IPB]' | grep -nx I | cut -d: -f1 | tr '\n' ' '; }
"$enc" -n 40 -o gauto.m1v 2> /dev/null
"$enc" -n 40 -g auto --coding classic -o gclassic.m1v 2> /dev/null
"$enc" -n 40 -g 12 -o gtwelve.m1v 2> /dev/null
if [ "$(ipositions gauto.m1v)" != "1 19 37 " ] || [ "$(ipositions gclassic.m1v)" != "1 13 25 37 " ] ||
   [ "$(ipositions gtwelve.m1v)" != "1 13 25 37 " ]; then
  fail "GOPs: I pictures at $(ipositions gauto.m1v)by default, $(ipositions gclassic.m1v)classic, $(ipositions gtwelve.m1v)with -g 12"
else
  echo "ok   GOPs: I pictures at $(ipositions gauto.m1v)by default, $(ipositions gclassic.m1v)classic and with -g 12"
fi

# MPEG transport streams: by the output's name, or --format ts on a pipe.
# ffmpeg reads them as mpegts and decodes exactly the pictures of the same
# encode's elementary stream, mpeg2dec demultiplexes the video PID, and the
# pictures are shown at 25/s from the first PTS on.
# (--bframes 2: the same structure as the .m1v's; see web.ts below.)
"$enc" -n 30 -o ts.m1v 2> /dev/null
"$enc" -n 30 --bframes 2 -o ts.ts 2> ts.err
"$enc" -n 30 --bframes 2 --format ts -o - 2> /dev/null > ts-pipe.bin
framemd5() { ffmpeg -nostdin -v error -xerror -err_detect explode -i "$1" -f framemd5 - | grep -v '^#' | awk -F, '{print $6}'; }
if [ "$(ffprobe -v error -show_entries format=format_name -of csv=p=0 ts.ts)" != mpegts ]; then
  fail "ts: not read as a transport stream"
elif [ "$(framemd5 ts.ts)" != "$(framemd5 ts.m1v)" ] || [ "$(framemd5 ts.ts | wc -l)" != 30 ]; then
  fail "ts: ffmpeg decodes other pictures than the elementary stream's"
elif [ "$(mpeg2dec -t 0x100 -o md5 ts.ts 2>/dev/null | tail -1)" != "$(mpeg2dec -o md5 ts.m1v 2>/dev/null | tail -1)" ]; then
  fail "ts: mpeg2dec -t decodes other pictures"
elif ! cmp -s ts.ts ts-pipe.bin; then
  fail "ts: --format ts on standard output differs from the file"
elif ! ffmpeg -nostdin -v warning -err_detect explode -i ts.ts -map 0:v -c copy -f mpeg1video -y ts-demuxed.m1v 2> ts-demux.err ||
     [ -s ts-demux.err ] || ! cmp -s ts-demuxed.m1v ts.m1v; then
  fail "ts: ffmpeg's demuxed video is not the elementary stream, or it warns: $(head -c 300 ts-demux.err)"
elif [ "$(ffprobe -v error -select_streams v -show_entries frame=pts_time -of default=nw=1:nk=1 ts.ts | grep . | sort -n | awk 'NR > 1 { d = $1 - p; if (d < 0.0399 || d > 0.0401) bad = 1 } { p = $1 } END { print bad ? "uneven" : "even" }')" != even ]; then
  fail "ts: presentation times are not 1/25 s apart"
else
  echo "ok   ts: $(wc -c < ts.ts) bytes, $(cat ts.err)"
fi

# A transport stream without a structure asked for is coded for web
# players, which show I and P pictures only, and the tool says so.
"$enc" -n 12 -o web.ts 2> web.err
if [ "$(ffprobe -v error -select_streams v -show_entries frame=pict_type -of csv=p=0 web.ts | grep -c B)" != 0 ]; then
  fail "web.ts: B pictures in a stream for web players"
elif ! grep -q 'coded for web players (JSMpeg): no B pictures' web.err; then
  fail "web.ts: no word of the web players' structure: $(cat web.err)"
else
  echo "ok   web.ts: no B pictures, and said so"
fi

# MPEG-1 system streams: by the output's name; ffmpeg and mpeg2dec -s
# decode the same pictures as from the .m1v.  With --vcd, whole 2324-byte
# sectors that vcdimager takes with no word about the video (it asks for
# an audio stream, which a video-only stream lacks).
"$enc" -n 30 -o ps.mpg 2> ps.err
if [ "$(ffprobe -v error -show_entries format=format_name -of csv=p=0 ps.mpg)" != mpeg ]; then
  fail "ps: not read as a system stream"
elif [ "$(framemd5 ps.mpg)" != "$(framemd5 ts.m1v)" ]; then
  fail "ps: ffmpeg decodes other pictures than the elementary stream's"
elif [ "$(mpeg2dec -s -o md5 ps.mpg 2>/dev/null | tail -1)" != "$(mpeg2dec -o md5 ts.m1v 2>/dev/null | tail -1)" ]; then
  fail "ps: mpeg2dec -s decodes other pictures"
elif ! ffmpeg -nostdin -v warning -err_detect explode -i ps.mpg -map 0:v -c copy -f mpeg1video -y ps-demuxed.m1v 2> ps-demux.err ||
     [ -s ps-demux.err ] || ! cmp -s ps-demuxed.m1v ts.m1v; then
  fail "ps: ffmpeg's demuxed video is not the elementary stream, or it warns: $(head -c 300 ps-demux.err)"
else
  echo "ok   ps: $(cat ps.err)"
fi
"$enc" -n 50 --vcd -o vcd.mpg 2> vcd.err
if [ $(( $(wc -c < vcd.mpg) % 2324 )) != 0 ]; then
  fail "vcd: not whole sectors"
elif [ "$(framemd5 vcd.mpg | wc -l)" != 50 ]; then
  fail "vcd: ffmpeg decodes $(framemd5 vcd.mpg | wc -l) pictures"
elif ! command -v vcdimager > /dev/null; then
  fail "vcd: vcdimager is not installed (scripts/install-deps.sh --with-decoders)"
elif ! vcdimager -t vcd2 -c vcd.cue -b vcd.bin vcd.mpg > vcdimager.log 2>&1; then
  fail "vcd: vcdimager refuses it: $(cat vcdimager.log)"
elif grep -i 'warn\|error' vcdimager.log | grep -v 'requires an audio stream' | grep -q .; then
  fail "vcd: vcdimager warns: $(grep -i 'warn\|error' vcdimager.log)"
else
  echo "ok   vcd: $(wc -c < vcd.mpg) bytes, vcdimager: $(tail -1 vcdimager.log)"
fi

# Audio from an existing Layer II file beside the video, in sync: both
# containers carry it whole from the first picture's time on, and a Video
# CD with audio passes vcdimager without a single warning.
ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2 -c:a mp2 -b:a 224k tone.mp2
for f in av.ts av.mpg; do
  "$enc" -n 75 --audio tone.mp2 -o "$f" 2> "$f.err"
  starts=$(ffprobe -v error -show_entries stream=codec_name,start_time -of csv=p=0 "$f" | grep . | sort -u | tr '\n' ' ')
  ffmpeg -nostdin -v error -y -i "$f" -map 0:a -c:a copy -f mp2 "$f.mp2"
  if ! ffmpeg -nostdin -v error -xerror -i "$f" -f null - 2> "$f.ff"; then
    fail "audio $f: ffmpeg reports damage: $(head -c 300 "$f.ff")"
  elif [ "$starts" != "mp2,1.000000 mpeg1video,1.000000 " ]; then
    fail "audio $f: streams and start times $starts"
  elif ! cmp -s "$f.mp2" tone.mp2; then
    fail "audio $f: the audio carried differs from tone.mp2"
  else
    echo "ok   audio $f: $starts"
  fi
done
"$enc" -n 75 --vcd --audio tone.mp2 -o avcd.mpg 2> avcd.err
if ! vcdimager -t vcd2 -c avcd.cue -b avcd.bin avcd.mpg > avcd.log 2>&1 || grep -qi 'warn\|error' avcd.log; then
  fail "audio vcd: vcdimager: $(cat avcd.log)"
else
  echo "ok   audio vcd: vcdimager: $(tail -1 avcd.log)"
fi
"$enc" -n 5 --audio tone.mp2 -o audio.m1v > /dev/null 2> audio-es.err && fail "audio in an elementary stream accepted" ||
  { grep -q 'needs a container' audio-es.err && echo "ok   audio refused without a container" || fail "audio-es: $(cat audio-es.err)"; }
"$enc" -n 5 --audio ts.m1v -o bad.ts > /dev/null 2> audio-bad.err && fail "video as audio accepted" ||
  { grep -q 'not an MPEG-1 Layer II' audio-bad.err && [ ! -e bad.ts ] && echo "ok   not audio refused" || fail "audio-bad: $(cat audio-bad.err)"; }

# --live: a file is read at its picture rate (20 pictures: about 0.8 s), a
# pipe as it comes; no B pictures, the stream whole (its end code in a packet
# of its own), and the pictures those of the same options off line.
start=$(date +%s%N)
encode live-file 20 -i pal.y4m --live
took=$((($(date +%s%N) - start) / 1000000))
[ "$took" -ge 700 ] && echo "ok   live-file paced: $took ms" || fail "live-file took $took ms for 20 pictures at 25/s"
tail -c 4 live-file.m1v | od -A n -t x1 | grep -q '00 00 01 b7' || fail "live-file: no end code at the end"
y4m 352x288 25 20 | "$enc" - --live -o - 2> live-pipe.err | cmp -s - live-file.m1v &&
  echo "ok   live pipe: the same stream" || fail "live pipe: differs from the paced file"
ffprobe -v error -show_frames -show_entries frame=pict_type -of csv=p=0 live-file.m1v | grep -q B &&
  fail "live-file: B pictures" || echo "ok   live-file: no B pictures"
"$enc" -i pal.y4m --live -o live.ts 2> live-ts.err &&
  [ "$(ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 live.ts | grep . | head -n 1)" = 20 ] &&
  echo "ok   live ts: 20 pictures" || fail "live ts: $(cat live-ts.err)"

# --help and --version.
"$enc" --help | grep -q 'usage: mpeg1enc' && echo "ok   help" || fail help
"$enc" --version | grep -q '^mpeg1enc [0-9]' && echo "ok   version" || fail version

echo "$failures failures"
[ "$failures" -eq 0 ]
