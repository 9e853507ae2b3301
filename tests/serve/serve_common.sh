# Sourced by the live tests (POSIX sh): their npm packages, and an encoder
# started serving on a free loopback port.

# install_packages HERE: the pinned packages into the current folder, once.
install_packages() {
  [ -d node_modules/ws ] && [ -d node_modules/playwright-core ] && return 0
  cp "$1/package.json" "$1/package-lock.json" .
  npm ci --ignore-scripts --no-audit --no-fund > npm.log 2>&1 || { cat npm.log; exit 1; }
}

# start_serving ENCODER ARGS...: runs ENCODER --serve 127.0.0.1:0 ARGS in
# the background, its messages in serve.log; sets pid and port (exits
# should it not start serving within 10 s).
start_serving() {
  rm -f serve.log
  start_enc=$1
  shift
  "$start_enc" --serve 127.0.0.1:0 "$@" > /dev/null 2> serve.log &
  pid=$!
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's|.*serving http://127.0.0.1:\([0-9]*\)/.*|\1|p' serve.log)
    [ -n "$port" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the encoder did not start serving"; cat serve.log; exit 1; }
}
