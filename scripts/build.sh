#!/bin/sh
# Configures and builds into ${BUILD_DIR:-build}.  Extra arguments go to cmake.
# BUILD_TARGET, when set, builds only that target (and what it needs).
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$BUILD_DIR" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
