#!/usr/bin/env bash
# The worker's whole-run overhead around a trivial Gemini CLI run: the wall
# time of `pm-client run --once --todo N` (settings, todo list, run
# registration, the launch with its folder settings and routine, activity,
# closing, session record, harness report) for a todo that asks for Gemini,
# beside the same tool run by hand with the same answer in the same kind of
# folder. The model is the scripted backend (one short text answer). Median
# and spread of RUNS runs each (default 10).
#
#   bench/gemini_run.sh [RUNS]        (BUILD=dir to pick the build)
#
# The harness report asks every tool on the search path its version, which
# for the node tools is a start of node; a long-running worker keeps the
# answer while the executable is unchanged, a `run --once` asks once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-10}
# shellcheck source=bench/lib.sh
. bench/lib.sh

gemini=$root/.cache/gemini/node_modules/.bin/gemini
if [ ! -x "$gemini" ]; then
  echo "gemini_run: the pinned Gemini CLI is missing — run scripts/bootstrap" >&2
  exit 1
fi
bench_build pm-client pm-devserver pm-model-backend
bench_workdir gemini-run

bench_harness_todos "$runs" '"ai_harness":"gemini","ai_model":"gemini-2.5-pro"'
echo '{"gemini": {"default_text": "Done."}}' >"$work/script.json"
token=bench-token
bench_devserver "$token"
bench_model_backend

mkdir -p "$work/home/.gemini" "$work/bin" "$work/workspace" "$work/bare"
ln -s "$gemini" "$work/bin/gemini"
cat >"$work/home/.gemini/settings.json" <<'JSON'
{"security": {"auth": {"selectedType": "gemini-api-key"}},
 "privacy": {"usageStatisticsEnabled": false},
 "telemetry": {"enabled": false},
 "general": {"maxAttempts": 1}}
JSON
export HOME=$work/home PATH=$work/bin:/usr/bin:/bin
export GEMINI_API_KEY=bench-key GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:$model_port
printf '{"server_url":"http://127.0.0.1:%s","token":"%s","workspace":"%s","harness":"claude-code","interval_minutes":5,"concurrency":1,"auto_update":false}\n' \
  "$port" "$token" "$work/workspace" >"$work/config.json"

python3 - "$runs" "$client" "$work" <<'PY'
import os, statistics, subprocess, sys, time
runs, client, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
env = dict(os.environ, GEMINI_CLI_NO_RELAUNCH="true", GEMINI_CLI_TRUST_WORKSPACE="true")

def timed(argv, cwd):
    start = time.perf_counter()
    done = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({done.returncode})")
    return time.perf_counter() - start

bare = [timed(["gemini", "--skip-trust", "-p", "Work the AI tasks now.",
               "--output-format", "stream-json", "--approval-mode", "yolo",
               "-m", "gemini-2.5-pro"], work + "/bare") for _ in range(runs)]
worker = [timed([client, "run", "--once", "--todo", str(i + 1), "--config",
                 work + "/config.json"], work) for i in range(runs)]
version = [timed(["gemini", "--version"], work) for _ in range(runs)]

def show(name, xs):
    print(f"{name:<44} median {statistics.median(xs)*1000:7.0f} ms   "
          f"min {min(xs)*1000:6.0f}   max {max(xs)*1000:6.0f}")
show("gemini by hand (one answer)", bare)
show("pm-client run --once --todo N (gemini)", worker)
show("gemini --version (the harness report)", version)
over = statistics.median(worker) - statistics.median(bare)
print(f"worker overhead around the run: {over*1000:.0f} ms, of which the "
      f"version query {statistics.median(version)*1000:.0f} ms")
PY
