#!/usr/bin/env bash
# Runs test suites again and again while every core is kept busy (the tests'
# BusyThreads, in build/Tests/hushwall-busy-cores), and says how many runs
# passed and which tests failed. After a build, from the top of the checkout:
#   bash scripts/test-under-load.sh [runs] [ctest regex]
# Defaults: 30 runs of the workspace suites (X11 under openbox, the session
# scope, sway).
set -uo pipefail
runs=${1:-30}
regex=${2:-'^(WorkspaceWindows|WorkspaceSession|WorkspaceSway)\.'}
build=${BUILD_DIR:-build}
busy="$build/Tests/hushwall-busy-cores"
if [ ! -x "$busy" ]; then
  echo "build first: cmake --build $build --target hushwall-busy-cores" >&2
  exit 2
fi
logs="$build/under-load"
mkdir -p "$logs"
"$busy" &
busyPID=$!
trap 'kill "$busyPID" 2>/dev/null; wait "$busyPID" 2>/dev/null' EXIT
passed=0
for run in $(seq 1 "$runs"); do
  log="$logs/run-$run.log"
  start=$(date +%s)
  if ctest --test-dir "$build" -R "$regex" -j3 --output-on-failure >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "run $run: passed ($(grep -o 'out of [0-9]*' "$log" | tail -1 | sed 's/out of //') tests, $(( $(date +%s) - start )) s)"
  else
    echo "run $run: FAILED, see $log"
    grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted)\)' "$log" | sed 's/^/    /'
  fi
done
echo "$passed of $runs runs passed under load (every core busy): ctest -R '$regex'"
[ "$passed" -eq "$runs" ]
