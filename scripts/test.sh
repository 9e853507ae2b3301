#!/bin/sh
# One command: install what is missing (decoders included), build, and run
# every test: the normal build, then the sanitizer build, then 45 s of
# each fuzz target (clang).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh --with-decoders
jobs=$(nproc 2>/dev/null || echo 2)
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$jobs"
BUILD_DIR=build-sanitize scripts/build.sh -DMPEG1ENC_SANITIZE=ON -DMPEG1ENC_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
scripts/fuzz.sh 45
