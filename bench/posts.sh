#!/usr/bin/env bash
# The post store against the raw read of the same files, several runs:
# one task pinned to one CPU, the store's default tasks to two, each run
# with its own read baseline. Prints every run's ratios, then min–max.
#
#   bench/posts.sh [BUILD_DIR] [RUNS]      (defaults: build-release, 3)
#   POSTS_CPU=6 POSTS_CPUS=6-7 POSTS_ARGS="--posts=20000" bench/posts.sh
set -euo pipefail
build=${1:-build-release}
runs=${2:-3}
bin="$build/bench/posts_bench"
[[ -x "$bin" ]] || { echo "no $bin: build the bench target first" >&2; exit 1; }
one=${POSTS_CPU:-6}
two=${POSTS_CPUS:-6-7}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

echo "load before: $(uptime)"
for ((r = 1; r <= runs; r++)); do
  echo "== run $r: one task on CPU $one"
  # shellcheck disable=SC2086
  taskset -c "$one" "$bin" ${POSTS_ARGS:-} --benchmark_repetitions=3 \
    --benchmark_filter='ReadBaseline|/1task|SearchPosts|GetPostLast' 2>&1 | grep -E 'ratio|baseline|watches|memory' |
    tee -a "$out"
  echo "== run $r: default tasks on CPUs $two"
  # shellcheck disable=SC2086
  taskset -c "$two" "$bin" ${POSTS_ARGS:-} --benchmark_repetitions=3 \
    --benchmark_filter='ReadBaseline|tasks$' 2>&1 | grep -E 'ratio|baseline' | grep -v '/1task' | tee -a "$out"
done
echo "load after: $(uptime)"
echo "== min–max over $runs runs (ratio to the read of the same run)"
awk '/read baseline:/ { v = $3 + 0; if (!bl || v < blo) blo = v; if (!bl || v > bhi) bhi = v; bl = 1 }
     END { printf "%-28s %.1f–%.1f ms\n", "read baseline", blo, bhi }' "$out"
awk '/\/read ratio:/ {
       name = $1; sub(/\/read$/, "", name); v = $3 + 0
       if (!(name in lo) || v < lo[name]) lo[name] = v
       if (!(name in hi) || v > hi[name]) hi[name] = v
     }
     END { for (name in lo) printf "%-28s %.3f–%.3f\n", name, lo[name], hi[name] }' "$out" | sort
