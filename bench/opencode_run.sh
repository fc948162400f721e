#!/usr/bin/env bash
# The worker's whole-run overhead around a trivial opencode run: the wall
# time of `pm-client run --once --todo N` (settings, todo list, run
# registration, the launch with its configuration, routine and token files,
# activity, closing with the cost, session record, harness report) for a
# todo that asks for opencode, beside the same tool run by hand with the
# same answer in the same kind of folder. The model is the scripted backend
# (one short text answer). Median and spread of RUNS runs each (default 10).
#
#   bench/opencode_run.sh [RUNS]        (BUILD=dir to pick the build)
#
# The harness report asks every tool on the search path its version; a
# long-running worker keeps the answer while the executable is unchanged, a
# `run --once` asks once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-10}
# shellcheck source=bench/lib.sh
. bench/lib.sh

opencode=$root/.cache/opencode/node_modules/.bin/opencode
if [ ! -x "$opencode" ] || [ ! -d "$root/.cache/opencode-config/node_modules" ]; then
  echo "opencode_run: the pinned opencode is missing — run scripts/bootstrap" >&2
  exit 1
fi
bench_build pm-client pm-devserver pm-model-backend
bench_workdir opencode-run

bench_harness_todos "$runs" '"ai_harness":"opencode"'
echo '{"chat": {"default_text": "Done."}}' >"$work/script.json"
token=bench-token
bench_devserver "$token"
bench_model_backend

# The user's configuration: the scripted model as its provider, and the
# plugin package opencode would otherwise fetch at every start.
config_dir=$work/home/.config/opencode
mkdir -p "$config_dir" "$work/bin" "$work/workspace" "$work/bare"
cp "$root/.cache/opencode-config/package.json" \
  "$root/.cache/opencode-config/package-lock.json" "$config_dir/"
ln -s "$root/.cache/opencode-config/node_modules" "$config_dir/node_modules"
cat >"$config_dir/opencode.json" <<JSON
{"model": "fake/fake-model", "small_model": "fake/fake-model",
 "autoupdate": false, "share": "disabled", "lsp": false, "formatter": false,
 "provider": {"fake": {"npm": "@ai-sdk/openai-compatible", "name": "Fake",
   "options": {"baseURL": "http://127.0.0.1:$model_port/v1", "apiKey": "{env:FAKE_LLM_KEY}"},
   "models": {"fake-model": {"name": "Fake Model", "tool_call": true,
     "cost": {"input": 3, "output": 15, "cache_read": 0.3, "cache_write": 3.75},
     "limit": {"context": 200000, "output": 8192}}}}}}
JSON
ln -s "$opencode" "$work/bin/opencode"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config PATH=$work/bin:/usr/bin:/bin
export FAKE_LLM_KEY=bench-key OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_AUTOUPDATE=1 \
  OPENCODE_DISABLE_LSP_DOWNLOAD=1 OPENCODE_DISABLE_SHARE=1
printf '{"server_url":"http://127.0.0.1:%s","token":"%s","workspace":"%s","harness":"claude-code","interval_minutes":5,"concurrency":1,"auto_update":false}\n' \
  "$port" "$token" "$work/workspace" >"$work/config.json"

python3 - "$runs" "$client" "$work" <<'PY'
import os, statistics, subprocess, sys, time
runs, client, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def timed(argv, cwd, prompt=None):
    start = time.perf_counter()
    done = subprocess.run(argv, cwd=cwd, env=dict(os.environ, PWD=cwd),
                          input=prompt.encode() if prompt is not None else None,
                          stdin=None if prompt is not None else subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({done.returncode})")
    return time.perf_counter() - start

bare = [timed(["opencode", "run", "--format", "json", "--title", "bench"],
              work + "/bare", "Work the AI tasks now.") for _ in range(runs)]
worker = [timed([client, "run", "--once", "--todo", str(i + 1), "--config",
                 work + "/config.json"], work) for i in range(runs)]
version = [timed(["opencode", "--version"], work) for _ in range(runs)]

def show(name, xs):
    print(f"{name:<44} median {statistics.median(xs)*1000:7.0f} ms   "
          f"min {min(xs)*1000:6.0f}   max {max(xs)*1000:6.0f}")
show("opencode by hand (one answer)", bare)
show("pm-client run --once --todo N (opencode)", worker)
show("opencode --version (the harness report)", version)
over = statistics.median(worker) - statistics.median(bare)
print(f"worker overhead around the run: {over*1000:.0f} ms, of which the "
      f"version query {statistics.median(version)*1000:.0f} ms")
PY
