#!/usr/bin/env bash
# pm-client supervising silent harnesses: the worker's own CPU time while
# eight parallel runs wait on harnesses that print nothing (the stall watch
# and the time limit must wait on timers, never poll), read from
# /proc/<pid>/stat over a stretch (default 60 s).
#
#   bench/supervise.sh [SECONDS] [RUNS]     (BUILD=dir to pick the build)
#
# STALL_MINUTES=0 RUN_TIMEOUT_MINUTES=0 runs the same without supervision,
# for comparison.
#
# Goal: no more CPU time than the idle wait's goal per run and minute
# (bench/idle.sh: < 20 ms in 60 s).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
runs=${2:-8}
# shellcheck source=bench/lib.sh
. bench/lib.sh

bench_build pm-client pm-devserver pm-fake-harness
bench_workdir supervise

todos=""
for i in $(seq "$runs"); do
  todos+="${todos:+,}{\"id\":\"$i\",\"title\":\"T$i\",\"status\":\"new\",\"ai_task\":true,\"ai_ready\":true}"
done
cat >"$work/seed.json" <<EOF
{"settings":{"pre_prompt":"","harness":"","model":"","effort":""},
 "project":{"id":"p","name":"P"}, "todos":[$todos], "runs":[]}
EOF
bench_devserver bench-token
mkdir -p "$work/home" "$work/workspace" "$work/bin"
cp "$fake" "$work/bin/claude"
printf 'out {"type":"system","subtype":"init"}\nhang\n' >"$work/bin/claude.control"
cat >"$work/config.json" <<EOF
{"server_url":"http://127.0.0.1:$port","token":"bench-token","workspace":"$work/workspace",
 "harness":"claude-code","interval_minutes":60,"concurrency":$runs,"auto_update":false,
 "start_spacing_seconds":0,"stall_minutes":${STALL_MINUTES:-30},
 "run_timeout_minutes":${RUN_TIMEOUT_MINUTES:-360}}
EOF

HOME=$work/home PATH=$work/bin:/usr/bin:/bin "$client" run --config "$work/config.json" \
  2>"$work/client.log" &
client_pid=$!
pids=("$client_pid" "${pids[@]}")
for _ in $(seq 300); do
  [ "$(grep -c 'run registered' "$work/client.log")" -ge "$runs" ] && break
  sleep 0.1
done
if [ "$(grep -c 'run registered' "$work/client.log")" -lt "$runs" ]; then
  echo "supervise: pm-client did not start $runs runs" >&2
  cat "$work/client.log" >&2
  exit 1
fi
sleep 3  # the first activity flushes settle

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$client_pid/stat"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$client_pid/status"; }
harnesses=$(pgrep -P "$client_pid" -c claude || true)

before=$(cpu_ticks)
sleep "$seconds"
after=$(cpu_ticks)

cpu_ms=$(( (after - before) * 1000 / ticks ))
echo "harnesses supervised:   $harnesses silent, $runs runs; worker threads: $(threads)"
echo "worker CPU in ${seconds} s:  ${cpu_ms} ms (clock ticks of $((1000 / ticks)) ms)"
kill -INT "$client_pid"
wait "$client_pid" || true
