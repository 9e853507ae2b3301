#!/bin/bash
# Installs the build into a scratch prefix, then builds a small C program
# against it three ways, through pkg-config (shared and static) and
# through find_package(mpeg1enc), and runs each: each opens an encoder through the
# host API, codes a few pictures and checks the stream's first bytes.
# Usage: install_test.sh build-dir scratch-dir [extra C flags]
set -eu
build=$1
dir=$2
cflags=${3:-}
rm -rf "$dir"
mkdir -p "$dir"
prefix=$dir/prefix
cmake --install "$build" --prefix "$prefix" > "$dir/install.log"

for f in bin/mpeg1enc bin/m1v_check share/man/man1/mpeg1enc.1 include/mpeg1enc/host.h include/mpeg1enc/mpeg1enc.h; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
pc=$(find "$prefix" -name mpeg1enc.pc)
cfg=$(find "$prefix" -name mpeg1encConfig.cmake)
[ -n "$pc" ] && [ -n "$cfg" ] && [ -n "$(find "$prefix" -name mpeg1encConfigVersion.cmake)" ] ||
  { echo "pkg-config or CMake package files missing"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
"$prefix/bin/mpeg1enc" --version
# The installed checker judges what the installed encoder writes.
"$prefix/bin/mpeg1enc" -n 12 --quiet -o "$dir/checked.m1v"
"$prefix/bin/m1v_check" "$dir/checked.m1v" | grep -q "result: OK" || { echo "m1v_check: the stream fails"; exit 1; }
# The live page and its player go with the install, and the installed tool
# finds them (it refuses to serve without them).
for f in index.html jsmpeg.min.js jsmpeg-player-LICENSE.txt; do
  [ -s "$prefix/share/mpeg1enc/web/$f" ] || { echo "not installed: share/mpeg1enc/web/$f"; exit 1; }
done
"$prefix/bin/mpeg1enc" --serve 127.0.0.1:0 -n 3 --quiet || { echo "the installed tool does not serve"; exit 1; }

cat > "$dir/probe.c" <<'C'
#include <mpeg1enc/host.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    Mpeg1encSettings s;
    mpeg1enc_default_settings(&s);
    char why[256];
    if (mpeg1enc_parse_setting(&s, "size", "64x48", why, sizeof why) != MPEG1ENC_OK) { puts(why); return 1; }
    Mpeg1encContext* c = NULL;
    if (mpeg1enc_open(&c, &s, why, sizeof why) != MPEG1ENC_OK) { puts(why); return 1; }
    static uint8_t y[64 * 48], u[32 * 24], v[32 * 24];
    Mpeg1encPicture p = {{y, u, v}, {64, 32, 32}, 0};
    size_t bytes = 0;
    int packets = 0;
    unsigned char first[4] = {0};
    Mpeg1encPacket k;
    for (int i = 0; i <= 5; ++i) {
        memset(y, 16 + 20 * i, sizeof y);
        memset(u, 128, sizeof u);
        memset(v, 128, sizeof v);
        p.pts = i;
        if (i == 2) {  /* one picture written into the encoder's own buffer */
            Mpeg1encPictureBuffer b;
            if (mpeg1enc_get_picture_buffer(c, &b) != MPEG1ENC_OK) { puts(mpeg1enc_last_error(c)); return 1; }
            for (int r = 0; r < 48; ++r) memcpy(b.data[0] + r * b.stride[0], y + r * 64, 64);
            for (int r = 0; r < 24; ++r) {
                memcpy(b.data[1] + r * b.stride[1], u + r * 32, 32);
                memcpy(b.data[2] + r * b.stride[2], v + r * 32, 32);
            }
            if (mpeg1enc_send_picture_buffer(c, i) != MPEG1ENC_OK) { puts(mpeg1enc_last_error(c)); return 1; }
        } else if (mpeg1enc_send_picture(c, i < 5 ? &p : NULL) != MPEG1ENC_OK) {
            puts(mpeg1enc_last_error(c));
            return 1;
        }
        while (mpeg1enc_receive_packet(c, &k) == MPEG1ENC_OK) {
            if (packets++ == 0) memcpy(first, k.data, 4);
            bytes += k.size;
        }
    }
    mpeg1enc_close(&c);
    printf("%s: %d packets, %zu bytes\n", mpeg1enc_version(), packets, bytes);
    return packets == 5 && first[0] == 0 && first[1] == 0 && first[2] == 1 && first[3] == 0xB3 ? 0 : 1;
}
C

# pkg-config
export PKG_CONFIG_PATH=$(dirname "$pc")
# shellcheck disable=SC2046,SC2086
cc $cflags -o "$dir/probe-pc" "$dir/probe.c" $(pkg-config --cflags --libs mpeg1enc)
LD_LIBRARY_PATH=$libdir "$dir/probe-pc"

# pkg-config, the static archive: runs with no library path, and needs no
# shared library of ours.
# shellcheck disable=SC2046,SC2086
cc $cflags -o "$dir/probe-static" "$dir/probe.c" $(pkg-config --cflags --libs mpeg1enc-static)
"$dir/probe-static"
if ldd "$dir/probe-static" | grep -q libmpeg1enc; then
  echo "probe-static needs a shared library of ours:"; ldd "$dir/probe-static"; exit 1
fi

# find_package
mkdir -p "$dir/project"
cp "$dir/probe.c" "$dir/project/"
cat > "$dir/project/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(probe C)
find_package(mpeg1enc 0.1 REQUIRED)
add_executable(probe probe.c)
target_link_libraries(probe PRIVATE mpeg1enc::host)
CM
cmake -S "$dir/project" -B "$dir/project-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" > "$dir/project.log"
cmake --build "$dir/project-build" >> "$dir/project.log"
LD_LIBRARY_PATH=$libdir "$dir/project-build/probe"
