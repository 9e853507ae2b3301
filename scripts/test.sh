#!/bin/sh
# One command: install what is missing (decoders included), build, and run
# every test: the normal build, then the sanitizer build, then the threaded
# tests under ThreadSanitizer, then 45 s of each fuzz target (clang).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh --with-decoders
jobs=$(nproc 2>/dev/null || echo 2)
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$jobs"
BUILD_DIR=build-sanitize scripts/build.sh -DMPEG1ENC_SANITIZE=ON -DMPEG1ENC_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
# Threads that search and prepare ahead of the coder, and the host's
# pipeline: same bytes for every thread count, and no data race on the way.
BUILD_DIR=build-tsan scripts/build.sh -DMPEG1ENC_TSAN=ON -DMPEG1ENC_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R 'Thread|MotionSearchThreads|LiveServer'
scripts/fuzz.sh 45
