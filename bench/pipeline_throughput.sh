#!/usr/bin/env bash
# Throughput of the RAW pipeline on synthetic clips: seconds per frame by stage (the engine's
# timing summary) at each size, with all cores and with one (taskset). Usage:
#   bench/pipeline_throughput.sh [BUILD_DIR] [FRAMES] [SIZES...]
# e.g. bench/pipeline_throughput.sh build 20 1920x1080 4096x2160
set -euo pipefail
build="${1:-build}"
frames="${2:-20}"
shift $(( $# > 2 ? 2 : $# ))
sizes=("$@")
((${#sizes[@]})) || sizes=(1920x1080 4096x2160)
cli="$build/cli/quenra-cli"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

row() {  # label log
  awk -v label="$1" '
    /Optical flow:/ {flow=$5} /Temporal filter:/ {tf=$5} /Encode \+ write:/ {enc=$6}
    /Frame I\/O:/ {io=$5} /Wall clock:/ {wall=$5; fps=$6}
    END {gsub(/s\/frame/,"",flow); gsub(/s\/frame/,"",tf); gsub(/s\/frame/,"",enc); gsub(/s\/frame/,"",io);
         gsub(/s\/frame/,"",wall); gsub(/[()]/,"",fps);
         printf "| %s | %s | %s | %s | %s | %s | %s |\n", label, flow, tf, enc, io, wall, fps}' "$2"
}

echo "| clip, cores | flow s/frame | temporal filter s/frame | encode+write s/frame | frame I/O s/frame | wall s/frame | fps |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for size in "${sizes[@]}"; do
  w="${size%x*}"; h="${size#*x}"
  "$cli" make-test-clip "$work/$size" --frames "$frames" --width "$w" --height "$h" >/dev/null
  "$cli" denoise "$work/$size/noisy" "$work/$size/out-all" >/dev/null 2>"$work/all.log"
  row "$size window 15, $(nproc) cores" "$work/all.log"
  taskset -c 0 "$cli" denoise "$work/$size/noisy" "$work/$size/out-one" >/dev/null 2>"$work/one.log"
  row "$size window 15, 1 core" "$work/one.log"
  rm -rf "$work/$size"
done
