#!/usr/bin/env bash
# Rewrites tests/golden/manifest.txt from the current engine. Only on purpose: when a change is
# meant to alter output bytes. The commit carrying the new manifest says which outputs changed
# and why. BUILD selects the build tree (default build, the release tree the manifest pins).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD:-build}"
cd "$root"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target golden_outputs
"$build/tests/golden/golden_outputs" write tests/golden/manifest.txt >/dev/null
git --no-pager diff --stat -- tests/golden/manifest.txt
