#!/usr/bin/env bash
# Builds the fuzz targets with clang 16 and libFuzzer and runs each one for
# SECONDS (default 60) on a working copy of its seed corpus, as many at a time
# as there are CPUs. Prints the executions each target reached; fails when a
# target crashes, leaks, hangs or breaks its invariant (the input is kept
# under build-fuzz/crashes/). A crash found here becomes a regression test in
# the normal suite, and its input a seed.
#   fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
source scripts/deps.sh
corvel_install_deps "${corvel_fuzz_packages[@]}"

seconds=${1:-60}
shift || true
out=$repo/build-fuzz
cmake -S fuzz -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null
cmake --build "$out" -j "$(nproc)" >/dev/null

if [ $# -gt 0 ]; then targets=("$@"); else
  mapfile -t targets < <(sed -n 's/^set(CORVEL_FUZZ_TARGETS \(.*\))$/\1/p' fuzz/CMakeLists.txt | tr ' ' '\n')
fi
mkdir -p "$out/crashes" "$out/logs"

run_one() {
  local t=$1 corpus=$out/corpus/$1
  mkdir -p "$corpus"
  cp -n fuzz/seeds/"$t"/* "$corpus"/ 2>/dev/null || true
  # The seeds are read first; -timeout turns a hang into a failure.
  (cd "$out" && "./fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/crashes/$t-" "$corpus" "$repo/fuzz/seeds/$t" >"$out/logs/$t.log" 2>&1)
}

declare -A pids
status=0
running=0
for t in "${targets[@]}"; do
  run_one "$t" & pids[$t]=$!
  running=$((running + 1))
  if [ "$running" -ge "$(nproc)" ]; then wait -n || true; running=$((running - 1)); fi
done
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log" | tail -1)
    printf '%-18s %12s executions in %s s, no crash\n' "$t" "${runs:-?}" "$seconds"
  else
    status=1
    printf '%-18s FAILED: see %s\n' "$t" "$out/logs/$t.log"
    grep -E 'ERROR|SUMMARY|Test unit written' "$out/logs/$t.log" | head -5 | sed "s/^/    /" || true
  fi
done
exit $status
