#!/usr/bin/env bash
# The activity pipeline end to end: a harness printing 256 MiB of stream-json
# lines (mixed sizes, a line of nearly 4 MiB in every 32 MiB) through
# `pm-client run --once` into the development server. Prints the bytes per
# second from the launch of pm-client to its end, and pm-client's peak
# resident memory (/usr/bin/time -v).
#
#   bench/pipeline.sh [MiB]        (default 256; BUILD=dir to pick the build)
#
# WRAP="perf record -g -o FILE --" runs pm-client under a profiler.
# DELAY_MS=N makes the server hold every reply N ms (a slow server); the
# harness's own run time then shows how long it was held back by pm-client
# (its stall: the time beyond what it takes with DELAY_MS unset).
#
# Goals: at least 150 MB/s, at most 48 MiB peak resident memory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mib=${1:-256}
# shellcheck source=bench/lib.sh
. bench/lib.sh

if [ ! -x /usr/bin/time ]; then
  echo "pipeline: /usr/bin/time is missing (Debian package: time)" >&2
  exit 1
fi
bench_build pm-client pm-devserver pm-fake-harness
bench_workdir pipeline

# One block of stream-json records, at most 32 MiB, played as often as the
# size asks (8 times per 256 MiB; twice 25 MiB for 50).
python3 - "$work/block.jsonl" "$mib" <<'EOF'
import json, random, sys
random.seed(7)
words = ["plain", "words", "<tag>", "a&b", "Grüße", "—", "日本語", "😀", 'q"uote', "back\\slash"]
out = []
size = 0
mib = int(sys.argv[2])
target = ((mib << 20) + (mib + 31) // 32 - 1) // ((mib + 31) // 32)
big_done = False
n = 0
while size < target:
    if not big_done and size > target // 2:
        want = (4 << 20) - 1024          # just under the 4 MiB line limit
        big_done = True
    else:
        want = random.choice([120, 400, 1500, 6000, 20000, 70000])
    text = []
    length = 0
    while length < want:
        w = random.choice(words)
        text.append(w)
        length += len(json.dumps(w, ensure_ascii=False).encode()) - 1
    def encode(words):
        rec = {"type": "assistant", "seq": n,
               "message": {"content": [{"type": "text", "text": " ".join(words)}]}}
        return json.dumps(rec, ensure_ascii=False) + "\n"
    line = encode(text)
    while len(line.encode()) > want:   # the line with its line feed fits
        text.pop()
        line = encode(text)
    out.append(line)
    size += len(line.encode())
    n += 1
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write("".join(out))
EOF
block_bytes=$(stat -c %s "$work/block.jsonl")
repeats=$(( (mib * 1048576 + block_bytes - 1) / block_bytes ))
total=$(( repeats * block_bytes ))

mkdir -p "$work/bin" "$work/home" "$work/workspace" "$work/tmp"
{
  echo '#!/bin/bash'
  echo 'if [ "$1" = --version ]; then echo "2.1.328 (Claude Code)"; exit 0; fi'
  echo "date +%s.%N >'$work/harness.start'"
  echo "'$work/bin/pm-fake-harness' \"\$@\"; status=\$?"
  echo "date +%s.%N >'$work/harness.end'"
  echo 'exit $status'
} >"$work/bin/claude"
ln -s "$fake" "$work/bin/pm-fake-harness"
chmod +x "$work/bin/claude"
echo "repeat-file $repeats $work/block.jsonl" >"$work/bin/pm-fake-harness.control"

cat >"$work/seed.json" <<'EOF'
{"settings":{"pre_prompt":"","harness":"","model":"","effort":""},
 "project":{"id":"p","name":"P"},
 "todos":[{"id":"1","title":"Flood","status":"new","ai_task":true,"ai_ready":true}],
 "runs":[]}
EOF
bench_devserver bench-token
if [ -n "${DELAY_MS:-}" ]; then
  curl -fsS -X POST "http://127.0.0.1:$port/_dev/faults" \
    -d "{\"delay_ms\":$DELAY_MS}" >/dev/null
fi
cat >"$work/config.json" <<EOF
{"server_url":"http://127.0.0.1:$port","token":"bench-token","workspace":"$work/workspace",
 "harness":"claude-code","interval_minutes":5,"concurrency":1,"auto_update":false}
EOF

# Warm the page cache so the harness's reads cost nothing.
cat "$work/block.jsonl" >/dev/null
start=$(date +%s.%N)
HOME=$work/home TMPDIR=$work/tmp PATH=$work/bin:/usr/bin:/bin \
  /usr/bin/time -v -o "$work/time.txt" ${WRAP:-} "$client" run --once --config "$work/config.json" \
  2>"$work/client.log" &
time_pid=$!
# time's figure is the largest of pm-client and the children it waited for
# (the harness holds its 32 MiB block), so pm-client's own high-water mark
# is read from /proc while it runs.
client_pid=
hwm=0
while kill -0 "$time_pid" 2>/dev/null; do
  if [ -z "$client_pid" ]; then
    client_pid=$(ps -o pid= --ppid "$time_pid" | tr -d ' ' | head -n1)
  fi
  if [ -n "$client_pid" ]; then
    now=$(awk '/^VmHWM:/ { print $2 }' "/proc/$client_pid/status" 2>/dev/null || true)
    if [ -n "$now" ] && [ "$now" -gt "$hwm" ]; then hwm=$now; fi
  fi
  sleep 0.02
done
wait "$time_pid" || { echo "pipeline: pm-client failed"; cat "$work/client.log"; exit 1; }
end=$(date +%s.%N)
server_ticks=$(awk '{ print $14 + $15 }' "/proc/$server_pid/stat")
server_cpu=$(python3 -c "print($server_ticks / $(getconf CLK_TCK))")

harness_time=$(python3 -c "print($(cat "$work/harness.end") - $(cat "$work/harness.start"))")

python3 - "$port" "$total" "$start" "$end" "$work/time.txt" "$work/client.log" "$server_cpu" "$hwm" "$harness_time" <<'EOF'
import json, re, sys, urllib.request
port, total, start, end, time_file, log_file, server_cpu, hwm, harness_time = sys.argv[1:]
total, elapsed = int(total), float(end) - float(start)
with urllib.request.urlopen(f"http://127.0.0.1:{port}/_dev/state") as reply:
    state = json.load(reply)
run = state["runs"][0]
received = len(run["activity"].encode())
peak_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(time_file).read()).group(1))
cpu = open(time_file).read()
user = float(re.search(r"User time \(seconds\): ([\d.]+)", cpu).group(1))
system = float(re.search(r"System time \(seconds\): ([\d.]+)", cpu).group(1))
warns = sum(1 for l in open(log_file) if "activity append failed" in l)
print(f"harness output:    {total} bytes ({total / 1048576:.0f} MiB)")
print(f"server received:   {received} bytes in {run['activity_chunks']} chunks, run {run['status']}"
      f"{'' if received == total else '  <-- MISMATCH'}")
print(f"elapsed:           {elapsed:.2f} s")
print(f"harness run time:  {float(harness_time):.2f} s   (start to exit of the harness)")
print(f"throughput:        {total / elapsed / 1e6:.1f} MB/s   (goal >= 150 MB/s)")
print(f"pm-client CPU:     {user:.2f} s user, {system:.2f} s system")
print(f"pm-devserver CPU:  {float(server_cpu):.2f} s (user and system, its whole life)")
print(f"pm-client peak RSS: {int(hwm) / 1024:.1f} MiB   (goal <= 48 MiB; VmHWM, sampled every 20 ms)")
print(f"process tree peak:  {peak_kib / 1024:.1f} MiB   (/usr/bin/time -v: pm-client or the harness it waited for)")
print(f"failed uploads:    {warns}")
EOF
