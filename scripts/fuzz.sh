#!/bin/sh
# Builds the libFuzzer targets with clang into build-fuzz and runs each one
# for SECONDS (default 60), all at once, from its seed corpus in
# fuzz/corpus/<target>/.  New inputs go to build-fuzz/corpus/<target>/ and a
# failing input to build-fuzz/artifacts/; the seeds are not changed.
# Usage: scripts/fuzz.sh [SECONDS]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac
scripts/install-deps.sh --with-fuzzers
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMPEG1ENC_FUZZ=ON -DMPEG1ENC_TESTS=OFF -DMPEG1ENC_BENCH=OFF >/dev/null
cmake --build build-fuzz --target mpeg1enc_fuzzers

mkdir -p build-fuzz/artifacts build-fuzz/logs
targets=""
for binary in build-fuzz/fuzz/*_fuzz; do
  [ -x "$binary" ] || continue
  name=$(basename "$binary")
  targets="$targets $name"
  mkdir -p "build-fuzz/corpus/$name"
  seeds=""
  [ -d "fuzz/corpus/$name" ] && seeds="fuzz/corpus/$name"
  # shellcheck disable=SC2086
  "$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$name-" "build-fuzz/corpus/$name" $seeds \
    >"build-fuzz/logs/$name.log" 2>&1 &
  echo $! >"build-fuzz/logs/$name.pid"
done
if [ -z "$targets" ]; then
  echo "fuzz.sh: no fuzz targets were built" >&2
  exit 1
fi

failed=0
for name in $targets; do
  if wait "$(cat "build-fuzz/logs/$name.pid")"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/logs/$name.log")
    echo "fuzz: $name: ${runs:-?} executions in ${seconds} s, no finding"
  else
    failed=1
    echo "fuzz: $name FAILED (log build-fuzz/logs/$name.log, input in build-fuzz/artifacts/):"
    tail -n 60 "build-fuzz/logs/$name.log"
  fi
done
exit $failed
