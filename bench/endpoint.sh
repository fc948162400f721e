#!/usr/bin/env bash
# What the health and metrics endpoint costs a waiting worker: its resident
# memory and CPU time over a stretch of waiting (default 30 s) without and
# with listen_address (scraped once a second, as Prometheus might, in the
# second case), and the latency of a /metrics scrape (200 scrapes, one
# connection each).
#
#   bench/endpoint.sh [SECONDS]        (BUILD=dir to pick the build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-30}
# shellcheck source=bench/lib.sh
. bench/lib.sh

bench_build pm-client pm-devserver
bench_workdir endpoint

cat >"$work/seed.json" <<'JSON'
{"settings":{"pre_prompt":"","harness":"","model":"","effort":""},
 "project":{"id":"p","name":"P"},
 "todos":[{"id":"1","title":"Not ready","status":"new","ai_task":true,"ai_ready":false}],
 "runs":[]}
JSON
bench_devserver endpoint-token
mkdir -p "$work/home" "$work/workspace" "$work/bin"

ticks=$(getconf CLK_TCK)

# measure LISTEN SCRAPE: starts a worker, waits `seconds`, prints its figures.
measure() {
  local listen=$1 scrape=$2 extra=""
  [ -n "$listen" ] && extra=",\"listen_address\":\"$listen\""
  cat >"$work/config.json" <<JSON
{"server_url":"http://127.0.0.1:$port","token":"endpoint-token","workspace":"$work/workspace",
 "harness":"claude-code","interval_minutes":60,"concurrency":1,"auto_update":false$extra}
JSON
  : >"$work/client.log"
  bench_waiting_worker endpoint
  address=$(sed -n 's/.*msg=listening address=\([^ ]*\).*/\1/p' "$work/client.log")
  sleep 1
  local before rss after rss_after cpu_ms
  before=$(bench_cpu_ticks "$client_pid")
  rss=$(bench_status "$client_pid" VmRSS)
  for _ in $(seq "$seconds"); do
    if [ "$scrape" = yes ]; then curl -fsS "http://$address/metrics" >/dev/null; fi
    sleep 1
  done
  after=$(bench_cpu_ticks "$client_pid")
  rss_after=$(bench_status "$client_pid" VmRSS)
  cpu_ms=$(( (after - before) * 1000 / ticks ))
  printf '%-34s resident %5d KiB -> %5d KiB, CPU %4d ms in %s s, threads %s\n' \
    "${3}" "$rss" "$rss_after" "$cpu_ms" "$seconds" \
    "$(bench_status "$client_pid" Threads)"
  if [ -n "$listen" ]; then
    # One scrape at a time, each on a new connection, as a scraper does.
    for _ in $(seq 200); do
      curl -fsS -o /dev/null -w '%{time_total}\n' "http://$address/metrics"
    done | sort -n | awk '{ t[NR] = $1 * 1000 } END {
      printf "/metrics scrape latency (200, ms)   median %.2f  p90 %.2f  p99 %.2f  max %.2f\n",
        t[int(NR * 0.5)], t[int(NR * 0.9)], t[int(NR * 0.99)], t[NR] }'
    printf '/metrics size                       %d bytes\n' \
      "$(curl -fsS "http://$address/metrics" | wc -c)"
  fi
  kill -INT "$client_pid"
  wait "$client_pid" || true
}

measure "" no "without listen_address"
measure "127.0.0.1:0" no "with listen_address, not scraped"
measure "127.0.0.1:0" yes "with listen_address, scraped 1/s"
