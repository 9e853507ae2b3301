#!/bin/sh
# The live server under load: mpeg1enc --serve codes its pattern in real
# time while fifty WebSocket viewers (load.cjs) watch it for LOAD_SECONDS
# (60 unless set; 15 at least): healthy ones, slow ones, ones that stop
# reading and ones that come and go.  Healthy viewers must get every
# picture, the encoder must keep to real time with flat memory, and the
# misbehaving viewers must be skipped forward or dropped.
# Usage: serve_load.sh ENCODER WORK_DIR
set -eu
enc=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dir=$2
seconds=${LOAD_SECONDS:-60}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cd "$dir"
. "$here/serve_common.sh"
install_packages "$here"
start_serving "$enc" --max-clients 64
trap 'kill -KILL $pid 2>/dev/null || true' EXIT

# load.cjs stops the encoder (SIGTERM) at the end and reads its summary.
status=0
timeout -k 5 $((seconds + 90)) node "$here/load.cjs" "$dir/node_modules" "$port" $pid "$dir/serve.log" "$seconds" ||
  status=$?

# load.cjs has stopped the encoder (a second SIGTERM would kill it); should
# it have failed before that, the encoder stops now.  20 s at the most.
tr '\r' '\n' < serve.log | grep -q '^live: ' || kill -TERM $pid 2>/dev/null || true
i=0
while [ $i -lt 200 ] && [ -e /proc/$pid ] && ! grep -q '^State:[[:space:]]*Z' /proc/$pid/status 2>/dev/null; do
  sleep 0.1
  i=$((i + 1))
done
[ $i -lt 200 ] || { echo "FAIL: the encoder did not stop within 20 s of SIGTERM"; kill -KILL $pid 2>/dev/null || true; }
rc=0
wait $pid || rc=$?
trap - EXIT
if [ $rc -ne 0 ]; then
  echo "FAIL: the encoder exited with status $rc"
  tr '\r' '\n' < serve.log | grep -v '^ *$' | tail -5
  exit 1
fi
tr '\r' '\n' < serve.log | grep -E '^(live|mpeg1enc)' || true
[ $status -eq 0 ] || { echo "FAIL: the load test failed (status $status)"; exit 1; }
