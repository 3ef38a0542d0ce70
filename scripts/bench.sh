#!/usr/bin/env bash
# Builds the benchmarks in Release and runs every program once (or those
# named), one after the other. Prints one line per program: its name, "pass"
# or "FAILED" with the first line of its output that says FAILED (or its
# exit status when none does). Each program's whole output is kept in
# build/release/bench-logs/<program>.log. Exits 1 when any program failed.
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
logs="$release_build/bench-logs"
mkdir -p "$logs"
failed=0
start=$SECONDS
for b in "${benches[@]}"; do
  log="$logs/$b.log"
  t0=$SECONDS
  status=0
  "$release_build/bench/$b" >"$log" 2>&1 || status=$?
  took=$((SECONDS - t0))
  if [ "$status" -eq 0 ]; then
    printf '%-40s pass    %4ds\n' "$b" "$took"
  else
    failed=$((failed + 1))
    # The first line that says why, without the console's colour codes.
    why=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -m1 'FAILED' || true)
    [ -n "$why" ] || why="exit status $status"
    printf '%-40s FAILED  %4ds  %s\n' "$b" "$took" "${why:0:300}"
  fi
done
echo "${#benches[@]} programs in $((SECONDS - start)) s, $failed failed; logs in $logs"
[ "$failed" -eq 0 ]
