#!/usr/bin/env bash
# Installs what is missing, builds, and runs the application
# (under Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build_dir="${BUILD_DIR:-build}"
app="$build_dir/Sources/HushwallPanel/HushwallPanel"
if [ ! -x "$app" ]; then
  echo "The libraries are built, but the HushwallPanel application does not exist yet: there is nothing to run."
  exit 1
fi
if [ -z "${DISPLAY:-}" ]; then
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$app" "$@"
fi
exec "$app" "$@"
