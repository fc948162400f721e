#!/usr/bin/env bash
# pm-client waiting between iterations: its resident memory and the CPU time
# it uses over a stretch of waiting (default 60 s), read from
# /proc/<pid>/status and /proc/<pid>/stat.
#
#   bench/idle.sh [SECONDS]        (BUILD=dir to pick the build)
#
# Goals: at most 10 MiB resident, less than 20 ms CPU time in 60 s.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
# shellcheck source=bench/lib.sh
. bench/lib.sh

bench_build pm-client pm-devserver
bench_workdir idle

cat >"$work/seed.json" <<'EOF'
{"settings":{"pre_prompt":"","harness":"","model":"","effort":""},
 "project":{"id":"p","name":"P"},
 "todos":[{"id":"1","title":"Not ready","status":"new","ai_task":true,"ai_ready":false}],
 "runs":[]}
EOF
bench_devserver idle-token
mkdir -p "$work/home" "$work/workspace" "$work/bin"
cat >"$work/config.json" <<EOF
{"server_url":"http://127.0.0.1:$port","token":"idle-token","workspace":"$work/workspace",
 "harness":"claude-code","interval_minutes":60,"concurrency":1,"auto_update":false}
EOF

bench_waiting_worker idle
sleep 1  # let the first iteration's last work settle

ticks=$(getconf CLK_TCK)
cpu_ticks() { bench_cpu_ticks "$client_pid"; }
rss_kib() { bench_status "$client_pid" VmRSS; }
hwm_kib() { bench_status "$client_pid" VmHWM; }
threads() { bench_status "$client_pid" Threads; }

before=$(cpu_ticks)
rss_before=$(rss_kib)
sleep "$seconds"
after=$(cpu_ticks)
rss_after=$(rss_kib)

cpu_ms=$(( (after - before) * 1000 / ticks ))
echo "resident while waiting: $((rss_before / 1024)).$(( (rss_before % 1024) * 10 / 1024 )) MiB at start," \
  "$((rss_after / 1024)).$(( (rss_after % 1024) * 10 / 1024 )) MiB after ${seconds} s   (goal <= 10 MiB)"
echo "peak resident so far:   $(( $(hwm_kib) / 1024 )) MiB; threads: $(threads)"
echo "proportional (PSS):     $(awk '/^Pss:/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$client_pid/smaps_rollup") (shared library pages split among their users)"
echo "resident by kind:       $(awk '/^Rss(Anon|File|Shmem):/ { printf "%s %d KiB  ", $1, $2 }' "/proc/$client_pid/status")"
echo "largest mappings (KiB resident):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 } /^Rss:/ { rss[name] += $2 } END { for (n in rss) if (rss[n] >= 256) printf "  %6d  %s\n", rss[n], (n == "" ? "[anonymous]" : n) }' \
  "/proc/$client_pid/smaps" | sort -rn | head -12
echo "CPU time in ${seconds} s:     ${cpu_ms} ms (clock ticks of $((1000 / ticks)) ms)   (goal < 20 ms)"
kill -INT "$client_pid"
wait "$client_pid" || true
