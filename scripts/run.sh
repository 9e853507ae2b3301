#!/bin/sh
# One command: install what is missing, build, and run the encoder on its
# built-in default input as a motion-compensated IBBP stream.  Arguments are
# passed to the encoder (and come after the GOP option, so -g overrides it);
# paths in them are the caller's, so the encoder runs where it was called.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
(cd "$root" && scripts/install-deps.sh)
# The tool alone: the tests, fuzzers and benchmarks are the test command's.
(cd "$root" && BUILD_TARGET=mpeg1enc_cli scripts/build.sh) >&2  # standard output is the stream's
exec "$root/build/cli/mpeg1enc" -g IBBPBBPBBPBB "$@"
