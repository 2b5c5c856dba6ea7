#!/usr/bin/env bash
# Load figures for pathecho, measured side by side with an nginx that answers
# a fixed JSON body of the same size, because on shared machines only the
# ratio of the two means anything. Both do the same work: one log line per
# request, written to a file (nginx's access log buffered). Both servers get
# the same two CPUs, wrk gets up to four others, at 64, 256 and 1,024
# connections. Then pathecho is measured again while another client holds
# idle keep-alive connections open (1,000; --idle N), and its memory with
# them is reported.
#
# usage: bench/pathecho.sh [--build-dir DIR] [--bin PATH] [--duration 10s]
#   --build-dir  Release build folder to configure and build (default: build-release)
#   --bin        an already built pathecho; skips the build
# Environment: SERVER_CPUS / CLIENT_CPUS override the CPU lists (e.g. "0,1").
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$repo/build-release"
bin=""
duration=10s
loads="64 256 1024"
idle_count=1000
target_path=/api/posts/2024/hello

while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --idle) idle_count="$2"; shift 2 ;;
    --loads) loads="$2"; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--bin PATH] [--duration 10s] [--idle N] [--loads \"64 256 1024\"]" >&2; exit 2 ;;
  esac
done

source "$repo/scripts/deps.sh"
corvel_install_deps wrk nginx curl

if [ -z "$bin" ]; then
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" --target pathecho >/dev/null
  bin="$build_dir/pathecho/pathecho"
fi
[ -x "$bin" ] || { echo "no pathecho at $bin" >&2; exit 1; }

# ---- CPUs: two for the servers, the rest for the load generator -------------
cpus=()
for part in $(taskset -pc $$ | sed 's/.*: //; s/,/ /g'); do
  if [[ "$part" == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$part")
  fi
done
if [ ${#cpus[@]} -lt 2 ]; then
  echo "need at least 2 CPUs, have ${#cpus[@]}" >&2
  exit 1
fi
server_cpus="${SERVER_CPUS:-${cpus[0]},${cpus[1]}}"
if [ -n "${CLIENT_CPUS:-}" ]; then
  client_cpus="$CLIENT_CPUS"
elif [ ${#cpus[@]} -gt 2 ]; then
  # At most four: more wrk threads than that only compete with each other.
  client_cpus="$(IFS=,; echo "${cpus[*]:2:4}")"
else
  client_cpus="$server_cpus"  # nothing else to run on: the figures share CPUs
fi
client_ncpu=$(awk -F, '{print NF}' <<<"$client_cpus")
[[ "$client_cpus" == *-* ]] && client_ncpu=4
wrk_threads=$((client_ncpu < 4 ? client_ncpu : 4))

# ---- scratch space and clean-up -------------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/pathecho-bench.XXXXXX")"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A port nothing answers on now (a connection attempt is refused).
free_port() {
  local p
  for _ in $(seq 100); do
    # Below the ephemeral range, where outgoing connections take their ports.
    p=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  echo "no free port found" >&2
  return 1
}

wait_listening() {  # port pid
  for _ in $(seq 500); do
    kill -0 "$2" 2>/dev/null || { echo "server exited before listening" >&2; return 1; }
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.01
  done
  echo "server did not listen on $1" >&2
  return 1
}

# Runs wrk against a port; leaves its output in $work/wrk-<name>.txt and sets
# rps, p99 and errors.
run_wrk() {  # name port connections
  local out="$work/wrk-$1.txt"
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$3" -d"$duration" --latency \
    "http://127.0.0.1:$2$target_path" >"$out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  done_requests=$(awk '/requests in/ {print $1}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  local sock non2xx
  sock=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$out")
  errors=$((${sock:-0} + ${non2xx:-0}))
}

body='{"handler":"posts/","path":"/api/posts/2024/hello"}'

# ---- pathecho ---------------------------------------------------------------
pe_port=$(free_port)
# Its log goes to a file, as nginx's access log does.
taskset -c "$server_cpus" "$bin" --addr "127.0.0.1:$pe_port" >"$work/pathecho.log" 2>"$work/pathecho.err" &
pe_pid=$!
pids+=("$pe_pid")
wait_listening "$pe_port" "$pe_pid"
got=$(curl -s "http://127.0.0.1:$pe_port$target_path")
[ "$got" = "$body" ] || { echo "pathecho answered: $got" >&2; exit 1; }

echo "servers on CPUs $server_cpus, wrk ($wrk_threads threads, $duration per run) on CPUs $client_cpus"
# Other work on a shared machine moves both figures; say how much there was.
load_avg() { cut -d' ' -f1 /proc/loadavg; }
echo "load average at the start: $(load_avg)"
# ---- nginx with the same body -----------------------------------------------
ng_port=$(free_port)
ng="$work/nginx"
mkdir -p "$ng/logs" "$ng/tmp"
cat >"$ng/nginx.conf" <<EOF
worker_processes 2;
pid $ng/nginx.pid;
error_log $ng/logs/error.log warn;
events { worker_connections 4096; }
http {
  # One line per request, as pathecho logs, written in 64 KiB batches.
  access_log $ng/logs/access.log combined buffer=64k flush=1s;
  client_body_temp_path $ng/tmp/body;
  proxy_temp_path $ng/tmp/proxy;
  fastcgi_temp_path $ng/tmp/fastcgi;
  uwsgi_temp_path $ng/tmp/uwsgi;
  scgi_temp_path $ng/tmp/scgi;
  # pathecho never closes a busy keep-alive connection; neither should nginx.
  keepalive_requests 1000000000;
  server {
    listen 127.0.0.1:$ng_port;
    location / {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
taskset -c "$server_cpus" nginx -p "$ng" -c "$ng/nginx.conf" -g 'daemon off;' 2>"$work/nginx.err" &
ng_pid=$!
pids+=("$ng_pid")
wait_listening "$ng_port" "$ng_pid"
got=$(curl -s "http://127.0.0.1:$ng_port$target_path")
[ "$got" = "$body" ] || { echo "nginx answered: $got" >&2; exit 1; }

# Each load runs against pathecho and then nginx back to back, so that both
# meet the same moment of a shared machine.
declare -A pe_rps pe_p99 ng_rps ng_p99
pe_done=0 ng_done=0
for c in $loads; do
  run_wrk "pathecho-$c" "$pe_port" "$c"
  pe_rps[$c]=$rps pe_p99[$c]=$p99 pe_done=$((pe_done + done_requests))
  printf 'pathecho, %4s connections: %s requests/s, p99 %s, errors %s\n' "$c" "$rps" "$p99" "$errors"
  run_wrk "nginx-$c" "$ng_port" "$c"
  ng_rps[$c]=$rps ng_p99[$c]=$p99 ng_done=$((ng_done + done_requests))
  printf 'nginx,    %4s connections: %s requests/s, p99 %s, errors %s (load average %s)\n' "$c" "$rps" "$p99" "$errors" "$(load_avg)"
done
kill "$ng_pid"
wait "$ng_pid" 2>/dev/null || true
# The same work on both sides: a line for every answer wrk counted (a few
# more for answers still on their way when a run ended, and the checks').
sleep 0.1  # pathecho writes a line within 20 ms
pe_lines=$(grep -c ' GOT posts/ handler: ' "$work/pathecho.log" || true)
ng_lines=$(wc -l <"$ng/logs/access.log")
echo "log lines: pathecho $pe_lines for $pe_done answers counted, nginx $ng_lines for $ng_done"

# ---- pathecho beside 1,000 idle keep-alive connections ------------------------
# Each idle connection sends one request and then nothing; its answer waits
# unread in the socket, as a browser's open tab would leave it.
(
  ulimit -n $((idle_count + 64)) 2>/dev/null || true
  for ((i = 0; i < idle_count; i++)); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$pe_port"
    printf 'GET /api/posts/idle HTTP/1.1\r\nHost: bench\r\n\r\n' >&"$fd"
  done
  echo ready >"$work/idle.ready"
  exec sleep 3600
) &
idle_pid=$!
pids+=("$idle_pid")
for _ in $(seq 3000); do
  [ -e "$work/idle.ready" ] && break
  kill -0 "$idle_pid" 2>/dev/null || { echo "idle client failed" >&2; exit 1; }
  sleep 0.01
done
[ -e "$work/idle.ready" ] || { echo "idle client did not connect" >&2; exit 1; }
held=$(ss -Htn state established "( sport = :$pe_port )" | wc -l)

worst_ms=0
failed=0
for _ in $(seq 20); do
  t=$(curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}' "http://127.0.0.1:$pe_port$target_path") || true
  if [ "${t%% *}" != 200 ]; then failed=$((failed + 1)); continue; fi
  ms=$(awk -v s="${t#* }" 'BEGIN {printf "%.1f", s * 1000}')
  worst_ms=$(awk -v a="$worst_ms" -v b="$ms" 'BEGIN {print (b > a) ? b : a}')
done
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pe_pid/status")
run_wrk pathecho-idle "$pe_port" 64
verdict=$(awk -v w="$worst_ms" -v f="$failed" 'BEGIN {print (f == 0 && w < 100) ? "within 100 ms" : "NOT within 100 ms"}')
printf 'pathecho with %s idle keep-alive connections held: resident memory %s KiB; fresh requests worst %s ms of 20 (%s failed, %s); under load %s requests/s, p99 %s, errors %s\n' \
  "$held" "$rss_kb" "$worst_ms" "$failed" "$verdict" "$rps" "$p99" "$errors"

# p99 as wrk prints it (us, ms or s) in milliseconds.
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[0-9]s$/ && v !~ /ms$/) n *= 1000; printf "%.3f", n }'; }
for c in $loads; do
  ratio=$(awk -v a="${pe_rps[$c]}" -v b="${ng_rps[$c]}" 'BEGIN {printf "%.2f", a / b}')
  p99_ratio=$(awk -v a="$(to_ms "${pe_p99[$c]}")" -v b="$(to_ms "${ng_p99[$c]}")" 'BEGIN {printf "%.2f", a / b}')
  echo "pathecho/nginx at $c connections: requests/s ratio $ratio, p99 ratio $p99_ratio"
done
echo "load average at the end: $(load_avg)"
