#!/bin/sh
# Fails unless the library's only defined dynamic symbol is the factory.
set -eu
syms=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort -u)
echo "defined dynamic symbols: $syms"
[ "$syms" = "CreateTslMPEG1Encoder" ]
