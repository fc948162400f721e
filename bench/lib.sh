# shellcheck shell=bash
# shellcheck disable=SC2034  # the variables are for the sourcing scripts
# Shared by the whole-program benchmarks (sourced, not run): the optimised
# build, a work folder that goes away with everything started in it, and the
# development server.
#
# Expects $root (the project) and sets $build, $client, $devserver, $fake.
# BUILD=dir picks a ready build instead of (re)building build/bench-pipeline.

build=${BUILD:-$root/build/bench-pipeline}
client=$build/pm-client
devserver=$build/tools/devserver/pm-devserver
fake=$build/tests/fakes/pm-fake-harness

# bench_build TARGET...: builds the targets, unless BUILD names the build.
bench_build() {
  if [ -z "${BUILD:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$build" "$@" >/dev/null
  fi
}

# bench_workdir NAME: makes $work; on exit every process in $pids is asked to
# stop and waited for, and $work is removed.
pids=()
bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/pm-$1.XXXXXX")
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# bench_devserver TOKEN: serves $work/seed.json with TOKEN; sets $port and
# $server_pid.
bench_devserver() {
  "$devserver" --token "$1" --seed "$work/seed.json" --port 0 \
    --port-file "$work/server.port" 2>"$work/server.log" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do [ -s "$work/server.port" ] && break; sleep 0.1; done
  port=$(cat "$work/server.port")
}

# bench_model_backend: serves $work/script.json from the scripted model
# backend (built with bench_build pm-model-backend); sets $model_port.
bench_model_backend() {
  "$build/tools/model-backend/pm-model-backend" --script "$work/script.json" --port 0 \
    --port-file "$work/model.port" 2>"$work/model.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/model.port" ] && break; sleep 0.1; done
  model_port=$(cat "$work/model.port")
}

# bench_harness_todos COUNT FIELDS: writes $work/seed.json with COUNT new AI
# todos ready to run, each with the JSON members FIELDS (the harness asked
# for, its model).
bench_harness_todos() {
  local todos="" i
  for i in $(seq "$1"); do
    todos+="${todos:+,}{\"id\":\"$i\",\"title\":\"T$i\",\"status\":\"new\",\"ai_task\":true,\"ai_ready\":true,$2}"
  done
  cat >"$work/seed.json" <<JSON
{"settings":{"pre_prompt":"","harness":"","model":"","effort":""},
 "todos":[$todos],"runs":[]}
JSON
}

# bench_waiting_worker NAME: starts the worker on $work/config.json and waits
# until it waits for the next iteration, its log in $work/client.log; sets
# $client_pid. NAME names the benchmark in the message if it never does.
bench_waiting_worker() {
  HOME=$work/home PATH=$work/bin:/usr/bin:/bin "$client" run --config "$work/config.json" \
    2>"$work/client.log" &
  client_pid=$!
  pids=("$client_pid" "${pids[@]}")
  for _ in $(seq 200); do
    grep -q 'no new AI tasks' "$work/client.log" && break
    sleep 0.1
  done
  if ! grep -q 'no new AI tasks' "$work/client.log"; then
    echo "$1: pm-client did not reach its wait" >&2
    cat "$work/client.log" >&2
    exit 1
  fi
}

# bench_cpu_ticks PID: the CPU time PID has used (user and system), in clock
# ticks. bench_status PID FIELD: a field of /proc/PID/status (VmRSS, ...).
bench_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
bench_status() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
