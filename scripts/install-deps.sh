#!/usr/bin/env bash
# Installs every Debian 12 package the build, the application and the tests need.
# Run as root. Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  # toolchain and test tools
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  # linters: the shell scripts, the JavaScript the application ships
  shellcheck eslint
  # libraries
  nlohmann-json3-dev libicu-dev
  libglib2.0-dev libgdk-pixbuf-2.0-dev
  libjavascriptcoregtk-4.1-dev libsoup-3.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libwnck-3-dev libx11-dev
  # headless display and window manager for tests and for running without a display
  xvfb xauth dbus dbus-x11 openbox x11-utils xdotool
  # the overlay tests run under further window managers and a compositor too
  metacity xfwm4 picom wmctrl
  # KDE Plasma's compositor, headless with Xwayland, for the KWin window tests
  kwin-wayland xwayland libgl1-mesa-dri
  # a headless GNOME Shell for the GNOME window tests; gdbus
  gnome-shell libglib2.0-bin
  # Wayland: the client library and scanner for the compositors' protocols,
  # and headless sway (with Xwayland, grim for screenshots) for its tests
  libwayland-dev sway grim x11-xserver-utils
  # a real wrapper entry (uxterm execs xterm) for the identity tests, and
  # real programs (xterm, xeyes) that the copied-program tests copy
  xterm x11-apps
  # checks the installed desktop file
  desktop-file-utils
  # builds (CPack runs file and dpkg-shlibdeps) and checks the Debian package
  file dpkg-dev lintian
  # a comma-decimal locale, so tests can check that numbers ignore the locale
  locales
  # independent WebSocket peer for the hub tests
  python3 python3-websockets
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "All packages are installed."
fi

# Generate the comma-decimal locale the tests switch to.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
