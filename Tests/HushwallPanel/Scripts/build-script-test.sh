#!/usr/bin/env bash
# scripts/build.sh and scripts/setup-and-run.sh's use of it, with a stand-in
# cmake that records each call: the application's build configures a new
# build directory without tests and benchmarks and builds the application
# target alone; an existing directory keeps its settings; the full build
# turns tests and benchmarks on again.
# Usage: build-script-test.sh <source tree>
set -euo pipefail
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat > "$work/bin/cmake" <<'STANDIN'
#!/bin/sh
printf '%s\n' "$*" >> "$CMAKE_CALLS"
# Configuring makes the cache, as cmake does.
while [ $# -gt 0 ]; do
  if [ "$1" = -B ]; then mkdir -p "$2" && : > "$2/CMakeCache.txt"; fi
  shift
done
STANDIN
printf '#!/bin/sh\necho 3\n' > "$work/bin/nproc"
chmod +x "$work/bin/cmake" "$work/bin/nproc"
export PATH="$work/bin:$PATH" CMAKE_CALLS="$work/calls"

passed=0
failed=0
expect_calls() {
  local name=$1
  shift
  local want
  want=$(printf '%s\n' "$@")
  if [ "$(cat "$work/calls")" = "$want" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n  wanted:\n%s\n  got:\n%s\n' "$name" "$want" "$(cat "$work/calls")"
  fi
  : > "$work/calls"
}
: > "$work/calls"
dir="$work/build dir"

BUILD_DIR="$dir" bash "$repo/scripts/build.sh" --application
expect_calls "a new directory: the application alone, without tests and benchmarks" \
  "-S . -B $dir -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUSHWALL_BUILD_TESTS=OFF -DHUSHWALL_BUILD_BENCH=OFF" \
  "--build $dir -j3 --target HushwallPanel"

BUILD_DIR="$dir" bash "$repo/scripts/build.sh" --application
expect_calls "an existing directory keeps its settings" "--build $dir -j3 --target HushwallPanel"

BUILD_DIR="$dir" BUILD_TYPE=Debug bash "$repo/scripts/build.sh"
expect_calls "the full build turns tests and benchmarks on" \
  "-S . -B $dir -DCMAKE_BUILD_TYPE=Debug -DHUSHWALL_BUILD_TESTS=ON -DHUSHWALL_BUILD_BENCH=ON" \
  "--build $dir -j3"

# The scripts that use it: the run builds the application alone, the tests everything.
if grep -q 'scripts/build.sh" --application$' "$repo/scripts/setup-and-run.sh" &&
  grep -q 'bash scripts/build.sh --application$' "$repo/scripts/setup-and-run.sh" &&
  grep -qx 'bash scripts/build.sh' "$repo/scripts/setup-and-test.sh"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAILED: setup-and-run.sh builds the application alone, setup-and-test.sh everything"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
