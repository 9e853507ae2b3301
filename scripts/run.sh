#!/bin/sh
# One command: install what is missing, build, and run the encoder on its
# built-in default input.  Arguments are passed to the encoder.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/cli/mpeg1enc "$@"
