#!/bin/sh
# One command: install what is missing, build, and run the encoder on its
# built-in default input as a motion-compensated IBBP stream.  Arguments are
# passed to the encoder (and come after the GOP option, so -g overrides it).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The tool alone: the tests, fuzzers and benchmarks are the test command's.
BUILD_TARGET=mpeg1enc_cli scripts/build.sh
exec build/cli/mpeg1enc -g IBBPBBPBBPBB "$@"
