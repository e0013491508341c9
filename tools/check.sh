#!/usr/bin/env bash
# Runs each named preset's workflow (configure, build, test), as `make check`
# does: the presets' tests one after another, and while one preset is
# tested, the next one is configured and built at the lowest priority. The
# tests spend most of their time waiting for echoes, pauses and timeouts,
# which leaves the processors to the compiler, and at the lowest priority it
# delays no wake-up of a test. Each step's output goes into build/check-logs;
# printed are each preset's test results, the first failure's log, and at
# the end the time of every step.
# Usage: tools/check.sh PRESET...
set -uo pipefail
cd "$(dirname "$0")/.."
logs=build/check-logs
rm -rf "$logs"
mkdir -p "$logs"
TIMEFORMAT="%R %U %S"

# Runs a step, its output into its log, its wall and CPU seconds (user,
# system) into the log's .time.
step() {
  local log=$logs/$1
  shift
  { time "$@" >"$log.log" 2>&1; } 2>"$log.time"
}

configure_and_build() {
  step "$1.configure" nice -n 19 cmake --preset "$1" && step "$1.build" nice -n 19 cmake --build --preset "$1"
}

# The preset's configure and build, run meanwhile (process id $2): a failed
# one's log.
await_build() {
  wait "$2" && return
  local failed=$1.build
  [ -f "$logs/$failed.log" ] || failed=$1.configure
  echo "== $failed failed; the end of its log, $logs/$failed.log:"
  tail -n 100 "$logs/$failed.log"
  return 1
}

# The preset's tests, run meanwhile (process id $2): what ctest wrote.
await_tests() {
  wait "$2"
  local status=$?
  cat "$logs/$1.test.log"
  [ $status -eq 0 ] || echo "== $1's tests failed"
  return $status
}

seconds() {
  [ -f "$logs/$1.time" ] && awk '{printf "%4.0f [%3.0f]", $1, $2 + $3}' "$logs/$1.time"
}

# The time of every step that ran, however the run ended.
print_times() {
  echo "== seconds per step, wall [CPU]; each preset was built while the one before it was tested"
  printf '%-10s %12s %12s %12s\n' preset configure build test
  for preset in "${presets[@]}"; do
    printf '%-10s %12s %12s %12s\n' "$preset" "$(seconds "$preset.configure")" "$(seconds "$preset.build")" \
           "$(seconds "$preset.test")"
  done
  echo "== ${#presets[@]} presets: $(( $(date +%s) - started )) s"
}

presets=("$@")
started=$(date +%s)
trap print_times EXIT
tested=""
for preset in "${presets[@]}"; do
  configure_and_build "$preset" &
  building=$!
  if [ -n "$tested" ] && ! await_tests "$tested" "$testing"; then
    wait "$building"
    exit 1
  fi
  await_build "$preset" "$building" || exit 1
  step "$preset.test" ctest --preset "$preset" &
  testing=$!
  tested=$preset
done
[ -z "$tested" ] || await_tests "$tested" "$testing"
