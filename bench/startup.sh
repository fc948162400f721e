#!/usr/bin/env bash
# How long the commands that never talk to a server take from exec to exit,
# and how many shared libraries each maps, beside a C++ program that links
# only libstdc++ and prints one line. Median and 90th percentile of many
# runs (default 300), each started with posix_spawn.
#
#   bench/startup.sh [RUNS]        (BUILD=dir to pick the build)
#
# Goal: every command within 1 ms of the plain program.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-300}
build=${BUILD:-$root/build/bench-pipeline}

if [ -z "${BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" pm-client >/dev/null
fi
client=$build/pm-client

work=$(mktemp -d "${TMPDIR:-/tmp}/pm-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '#include <iostream>\nint main() { std::cout << "pm-client 0.0.0\\n"; }\n' >"$work/plain.cpp"
g++ -O2 -o "$work/plain" "$work/plain.cpp"

# A configuration of its own, so that `interval` reads no user's file.
config=$work/config.json
printf '{"server_url": "http://127.0.0.1:9", "token": "t", "workspace": "%s"}\n' "$work" >"$config"

python3 - "$runs" "$work/plain" "$client" "$config" <<'EOF'
import os, statistics, subprocess, sys, time

runs = int(sys.argv[1])
plain, client, config = sys.argv[2:5]
commands = [
    ("plain C++ program", [plain]),
    ("pm-client version", [client, "version"]),
    ("pm-client prompt --default", [client, "prompt", "--default"]),
    ("pm-client interval", [client, "interval", "--config", config]),
]
null = os.open(os.devnull, os.O_WRONLY)

def once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, null, 1),
                                       (os.POSIX_SPAWN_DUP2, null, 2)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed")
    return elapsed / 1e6

def libraries(argv):
    env = dict(os.environ, LD_DEBUG="files")
    out = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True).stderr
    # One "generating link map" per library the loader maps.
    return sum(1 for line in out.splitlines() if "generating link map" in line)

print(f"{'command':<30} {'median ms':>10} {'p90 ms':>8} {'libraries':>10}")
for name, argv in commands:
    for _ in range(10):
        once(argv)  # warm the page cache
    times = sorted(once(argv) for _ in range(runs))
    p90 = times[int(len(times) * 0.9)]
    print(f"{name:<30} {statistics.median(times):>10.2f} {p90:>8.2f} {libraries(argv):>10}")
EOF
