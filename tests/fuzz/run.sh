#!/usr/bin/env bash
# Runs every fuzzer for SECONDS on a working copy of its seed corpus (the committed corpus
# never grows), then prints one line per target. Exits nonzero when any target crashed,
# leaked, timed out or ran out of memory; the input that did it is kept and named.
#   tests/fuzz/run.sh SECONDS [TARGET...]
# FUZZ_BUILD: the clang build folder (default build-fuzz), configured and built when needed.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:?usage: tests/fuzz/run.sh SECONDS [TARGET...]}"
shift
build="${FUZZ_BUILD:-$root/build-fuzz}"
[[ "$build" = /* ]] || build="$root/$build"
mapfile -t all_targets < <(sed -n '/^set(QUENRA_FUZZ_TARGETS/,/)/p' "$root/tests/fuzz/targets.cmake" |
                           tr ' ()' '\n\n\n' | grep -vx 'set' | grep -E '^[a-z0-9_]+$')
targets=("${@:-${all_targets[@]}}")

if [[ ! -f "$build/build.ninja" ]]; then
  # Warnings are the g++ build's business; CUDA stays out of an instrumented build.
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENRA_FUZZ=ON \
    -DQUENRA_WERROR=OFF -DBUILD_TESTING=OFF -DQUENRA_BUILD_BENCH=OFF -DCMAKE_CUDA_COMPILER=none >/dev/null || exit 2
fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}" -- -j "$(nproc)" >"$build/fuzz-build.log" 2>&1 ||
  { tail -30 "$build/fuzz-build.log"; echo "fuzz: build failed (log: $build/fuzz-build.log)"; exit 2; }

# The path-only parsers get their input as a file: on tmpfs when there is one.
scratch_root="${TMPDIR:-/tmp}"
[[ -d /dev/shm && -w /dev/shm ]] && scratch_root=/dev/shm
scratch="$(mktemp -d "$scratch_root/quenra-fuzz-run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export QUENRA_FUZZ_SCRATCH="$scratch"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The final "#N DONE cov: C ft: F ..." line (or, after a crash, the last status line) and the
# exit statistics.
field() { grep -oE "$1: *[0-9]+" "$2" | tail -1 | grep -oE '[0-9]+$' || echo "-"; }

failed=0
printf '%-18s %8s %10s %7s %7s %s\n' target seconds exec/s cov ft result
for target in "${targets[@]}"; do
  exe="$build/tests/fuzz/fuzz_$target"
  work="$build/fuzz-results/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -n "$root/tests/fuzz/corpus/$target/"* "$work/corpus/" 2>/dev/null
  rm -f "$work/artifacts/"*
  log="$work/last.log"
  "$exe" "$work/corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/artifacts/" >"$log" 2>&1
  status=$?
  artifacts=("$work/artifacts/"*)
  result="ok"
  if ((status != 0)) || [[ -e "${artifacts[0]}" ]]; then
    failed=1
    result="FAILED (exit $status): ${artifacts[*]} — log $log"
  fi
  printf '%-18s %8s %10s %7s %7s %s\n' "$target" "$seconds" "$(field 'stat::average_exec_per_sec' "$log")" \
    "$(field cov "$log")" "$(field ft "$log")" "$result"
done
exit "$failed"
