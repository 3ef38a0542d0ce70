#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them all (or those named).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/env.sh

configure_release
cmake --build "$release_build" -j "$(nproc)"
benches=("$@")
if [ ${#benches[@]} -eq 0 ]; then
  mapfile -t benches < <(find "$release_build/bench" -maxdepth 1 -type f -executable -name 'bench_*' -printf '%f\n' | sort)
fi
# Every benchmark runs; those whose accuracy check failed are listed at the end.
failed=()
for b in "${benches[@]}"; do
  echo "== $b"
  "$release_build/bench/$b" || failed+=("$b")
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
