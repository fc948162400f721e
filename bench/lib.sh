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
