#!/bin/sh
# Every case of the HQ evaluation: pan (1.5, 0.5) and a static clip at the default noise and
# three other (gain, read) pairs, each scored with hq_eval (our filters, built-in and exact
# flow) and peers.py (FFmpeg fftdnoiz). Usage: run_all.sh BUILD_DIR SCRATCH_DIR
set -eu
build=$1
scratch=$2
here=$(dirname "$0")
mkdir -p "$scratch"
for noise in 180,616 54,53 410,340 803,659; do
  gain=${noise%,*}
  read=${noise#*,}
  for pan in 1.5,0.5 0,0; do
    clip="$scratch/clip_${gain}_${read}_${pan}"
    [ -d "$clip" ] || "$build/cli/quenra-cli" make-test-clip "$clip" --frames 16 --width 960 --height 540 \
      --pan "$pan" --gain "$gain" --read "$read" > /dev/null
    "$build/bench/hq_eval/hq_eval" "$clip" --centres 7,8 2> /dev/null
    /usr/bin/python3 "$here/peers.py" "$clip" --centres 7,8 --cli "$build/cli/quenra-cli" | grep BEST
  done
done
