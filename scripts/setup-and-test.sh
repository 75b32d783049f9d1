#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then builds the
# suites that need no display again with AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-sanitize, or $SANITIZE_BUILD_DIR) and
# runs them there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build_dir="${BUILD_DIR:-build}"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" --timeout 600
# The Debian package: built, checked, installed, run and removed again.
BUILD_DIR="$build_dir" bash scripts/check-package.sh
# The sanitizer build: the suites labelled "headless".
sanitize_dir="${SANITIZE_BUILD_DIR:-build-sanitize}"
cmake -S . -B "$sanitize_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DHUSHWALL_SANITIZE=address,undefined -DHUSHWALL_BUILD_TESTS=ON -DHUSHWALL_BUILD_BENCH=OFF
cmake --build "$sanitize_dir" -j"$(nproc)" --target hushwall-headless-tests
# Instrumented programs are slower: half as many at a time keeps the suites'
# timing as on the usual run.
ctest --test-dir "$sanitize_dir" -L headless --output-on-failure -j"$(( ($(nproc) + 1) / 2 ))" --timeout 600
