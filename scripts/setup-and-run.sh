#!/usr/bin/env bash
# Installs what is missing, builds the application (only it: no tests, no
# benchmarks), and starts it.
#
# Root is needed only to install packages: as another user the package step
# asks sudo when something is missing. The application runs as the desktop
# user: the user who called sudo, else (when root starts it on a display)
# the user who owns that display, else the user running this script. It
# shows on that user's display when there is one, otherwise on a private
# Xvfb with openbox. The script stays in the foreground until the
# application ends; Ctrl+C (or the kill command it prints) stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build_dir="${BUILD_DIR:-build}"
case "$build_dir" in /*) ;; *) build_dir="$repo/$build_dir" ;; esac
app="$build_dir/Sources/HushwallPanel/HushwallPanel"

say() { printf '%s\n' "$*"; }

# ---- packages (root only here) ----
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
elif ! bash scripts/install-deps.sh >/dev/null 2>&1; then
  say "Some packages are missing; installing them needs root (sudo)."
  sudo bash scripts/install-deps.sh
fi

# ---- who runs the application ----
# The owner of the display named by DISPLAY: its authority file's owner, the
# owner of its X socket, or the user of the active session on seat0.
display_owner() {
  local owner="" number
  if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ]; then
    owner=$(stat -c %U "$XAUTHORITY" 2>/dev/null || true)
  fi
  if [ -z "$owner" ] || [ "$owner" = root ]; then
    number=${DISPLAY#*:}
    number=${number%%.*}
    if [ -S "/tmp/.X11-unix/X$number" ]; then
      owner=$(stat -c %U "/tmp/.X11-unix/X$number" 2>/dev/null || true)
    fi
  fi
  if { [ -z "$owner" ] || [ "$owner" = root ]; } && command -v loginctl >/dev/null 2>&1; then
    local session
    session=$(loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null || true)
    if [ -n "$session" ]; then
      owner=$(loginctl show-session "$session" -p Name --value 2>/dev/null || true)
    fi
  fi
  [ -n "$owner" ] && [ "$owner" != root ] && id -u "$owner" >/dev/null 2>&1 && printf '%s' "$owner"
  return 0
}

me=$(id -un)
run_user=$me
if [ "$(id -u)" -eq 0 ]; then
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] && id -u "$SUDO_USER" >/dev/null 2>&1; then
    run_user=$SUDO_USER
  elif [ -n "${DISPLAY:-}" ]; then
    owner=$(display_owner)
    [ -n "$owner" ] && run_user=$owner
  fi
fi
run_uid=$(id -u "$run_user")
run_home=$(getent passwd "$run_user" | cut -d: -f6)

# The command line that runs a command as the application's user, with an
# environment of that user's own plus the variables in keep_vars, in the
# array "ucmd" (run it directly, so that $! is the command itself).
keep_vars=()
user_command() {
  if [ "$run_user" = "$me" ]; then
    ucmd=(env "${keep_vars[@]}" "$@")
    return
  fi
  local vars=(HOME="$run_home" USER="$run_user" LOGNAME="$run_user" PATH="/usr/local/bin:/usr/bin:/bin"
    LANG="${LANG:-C.UTF-8}")
  if [ -d "/run/user/$run_uid" ] && [ "$(stat -c %u "/run/user/$run_uid")" = "$run_uid" ]; then
    vars+=(XDG_RUNTIME_DIR="/run/user/$run_uid")
  fi
  ucmd=(runuser -u "$run_user" -- env -i "${vars[@]}" "${keep_vars[@]}" "$@")
}
as_user() {
  user_command "$@"
  "${ucmd[@]}"
}

# ---- build (as the application's user when the checkout is theirs) ----
build_user=$me
if [ "$run_user" != "$me" ] && [ "$(stat -c %U "$repo")" = "$run_user" ] &&
  { [ ! -e "$build_dir" ] || [ "$(stat -c %U "$build_dir")" = "$run_user" ]; }; then
  build_user=$run_user
fi
# The application alone: no tests, no benchmarks (scripts/build.sh builds those).
if [ "$build_user" = "$me" ]; then
  BUILD_DIR="$build_dir" bash scripts/build.sh --application
else
  keep_vars=(BUILD_DIR="$build_dir")
  as_user bash "$repo/scripts/build.sh" --application
  keep_vars=()
fi
if [ ! -x "$app" ]; then
  say "The build did not produce $app."
  exit 1
fi
if [ "$run_user" != "$me" ] && ! as_user test -x "$app"; then
  say "The application would run as $run_user, who cannot reach $app."
  say "Put the checkout where $run_user can read it (for example in their home) and run this script again."
  exit 1
fi

# ---- display ----
work=$(mktemp -d)
chmod 755 "$work"
xvfb_pid=""
wm_pid=""
app_pid=""
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  if [ -n "$app_pid" ]; then kill -TERM "$app_pid" 2>/dev/null || true; fi
  if [ -n "$wm_pid" ]; then kill "$wm_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display="${DISPLAY:-}"
where=""
if [ -n "$display" ]; then
  where="on display $display"
  keep_vars=(DISPLAY="$display")
  if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ] && [ "$(stat -c %U "$XAUTHORITY")" = "$run_user" ]; then
    keep_vars+=(XAUTHORITY="$XAUTHORITY")
  fi
else
  # A private X server, started as the application's user.
  : > "$work/display"
  chmod 666 "$work/display"
  # shellcheck disable=SC2016  # $0 is the inner shell's
  user_command sh -c 'exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp >"$0" 2>/dev/null' "$work/display"
  "${ucmd[@]}" &
  xvfb_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  if [ ! -s "$work/display" ]; then
    say "Xvfb did not start."
    exit 1
  fi
  display=":$(tr -d '[:space:]' < "$work/display")"
  keep_vars=(DISPLAY="$display")
  user_command openbox --sm-disable
  "${ucmd[@]}" >/dev/null 2>&1 &
  wm_pid=$!
  keep_vars+=(LIBGL_ALWAYS_SOFTWARE=1)
  where="on a private Xvfb display $display with openbox (no screen shows it)"
fi
keep_vars+=(NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1)
if [ -z "${DISPLAY:-}" ]; then keep_vars+=(GDK_BACKEND=x11); fi

# ---- the application ----
# Started inside a shell that records its pid and then becomes the
# application, so that the pid printed below is the application's own.
pidfile="$work/app.pid"
: > "$pidfile"
chmod 666 "$pidfile"
# shellcheck disable=SC2016  # $$, $0 and $@ are the inner shell's
launch=(sh -c 'echo $$ > "$0"; exec "$@"' "$pidfile" "$app" "$@")
session_bus="/run/user/$run_uid/bus"
if [ "$run_user" = "$me" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  keep_vars+=(DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS")
elif [ -S "$session_bus" ] && [ "$(stat -c %u "$session_bus")" = "$run_uid" ]; then
  keep_vars+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$session_bus")
else
  launch=(dbus-run-session -- "${launch[@]}")
fi
user_command "${launch[@]}"
"${ucmd[@]}" &
runner=$!
for _ in $(seq 1 100); do
  [ -s "$pidfile" ] && break
  sleep 0.05
done
app_pid=$(cat "$pidfile" 2>/dev/null || true)
say ""
say "Started Hushwall (HushwallPanel, pid ${app_pid:-?}) as user $run_user $where."
say "Stop it with Ctrl+C here, or from another shell: kill ${app_pid:-<pid>}"
say "If Hushwall was already running for $run_user, this start only brings its window forward and ends."
trap 'kill -TERM "$app_pid" 2>/dev/null || true' INT TERM
status=0
while kill -0 "$runner" 2>/dev/null; do
  wait "$runner" || status=$?
done
app_pid=""
say "Hushwall has stopped (exit status $status)."
exit "$status"
