#!/bin/sh
# The classic coding profile keeps its bytes: streams of the built-in
# patterns under a spread of settings, hashed as the encoder made them
# before the enhanced profile existed (B-picture fix included; the rate is
# given where the tool now derives another from the size).  A change
# here means the classic decisions changed: that must be deliberate.
# Usage: classic_streams.sh path/to/mpeg1enc
set -u
enc=$1
failed=0
check() {  # name expected-hash args...
  name=$1 want=$2
  shift 2
  got=$("$enc" "$@" --coding classic --quiet -o - 2>/dev/null | sha256sum | cut -c1-16)
  if [ "$got" = "$want" ]; then echo "same: $name"; else echo "CHANGED: $name: $got, was $want ($*)"; failed=1; fi
}
check ibbp-cbr e563e5894560af8f -n 40 -g IBBPBBPBBPBB
check ibbp-q4 bfd10c54af9ac5e8 -n 25 -g 12 -b 0 -q 4 --pattern object
check zero-motion-ibbp 8bb6e5e35283d56c -n 25 -g 16 --bframes 2 --closed-gop --mode zero-motion -b 0 -q 8
check d1-5m 44e76308494ef673 -n 10 -s 720x576 -b 5M
check level1-bars dafa2c4283c8e08b -n 20 --level 1 --pattern bars -b 600k
check still 216cd1ce0cea530a -n 3 --mode still -b 300000
check odd-size-repeat 816bbebc1f61b5bf -n 12 -s 200x120 -b 1150k --repeat 1 --pattern object
check ipp-noise e2cc447753051d7e -n 8 -g IPPPPPPP -b 0 -q 12 --pattern noise
exit $failed
