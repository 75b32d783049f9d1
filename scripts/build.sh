#!/usr/bin/env bash
# Configures and builds into ./build (or $BUILD_DIR).
#   bash scripts/build.sh                everything: the application, the tests and the benchmarks
#   bash scripts/build.sh --application  the application alone (what scripts/setup-and-run.sh needs);
#                                        a new build directory is configured without tests and benchmarks,
#                                        one that exists keeps its settings
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
build_type="${BUILD_TYPE:-RelWithDebInfo}"
if [ "${1:-}" = --application ]; then
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" -DHUSHWALL_BUILD_TESTS=OFF -DHUSHWALL_BUILD_BENCH=OFF
  fi
  cmake --build "$build_dir" -j"$(nproc)" --target HushwallPanel
  exit 0
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" -DHUSHWALL_BUILD_TESTS=ON -DHUSHWALL_BUILD_BENCH=ON
cmake --build "$build_dir" -j"$(nproc)"
