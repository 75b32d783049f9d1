#!/bin/sh
# Installs the npm package "ws" for the reference hub of HubVersusWsBench
# into DIR/node_modules (default: build/bench/ws-hub), never into the source tree.
set -eu
dir=${1:-build/bench/ws-hub}
mkdir -p "$dir"
npm install --prefix "$dir" --no-save --no-audit --no-fund --no-package-lock ws@8
