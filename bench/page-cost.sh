#!/usr/bin/env bash
# What the settings page costs in the states a user leaves it in.
#
# Starts the built HushwallPanel as an ordinary account on a private Xvfb
# (openbox, software rendering, a private session bus, a temporary home, 10
# groups), once for each state, and after a warm-up samples over the window
# the CPU time of the WebKit web process and of the application, the web
# process's page faults, with the machine's load average. The states:
#   floor       not the application: a bare page of our own (page-cost-floor,
#               built with the benches) whose one text changes once a second,
#               in a window of the application's size, in the same session,
#               measured the same way (its web process and its UI process);
#               the least any page showing a countdown costs in this engine here
#   floor-static  the same page with nothing changing
#   idle        the Groups tab, nothing running
#   snooze      a snooze counting down in the group list
#   editor      the same with the editor open on the snoozed group
#   activity    the Activity tab, a rule logging two lines a second, 1,000 kept
#   connection  the Connection tab, two linked peers adding usage each second
#   covered     everything above running, the window covered by another one
#   minimized   the same, the window minimized
#   workspace   the same, the window on another workspace
#   bounds      two peers' 28 clusters at the hub's byte bounds, one changing
#               every 0.5 s: also the web process's largest PSS from the first
#               clusters to the end of the window (sampled each second), its
#               PSS at the end and the longest time from a click on a tab to the
#               page showing it
# Targets: web process and application together at most 0.5% of one core in
# snooze, editor, activity and connection; the web process at most 0.05% in
# covered, minimized and workspace; in bounds the web process under 25% and
# 400 MB PSS, and a click followed within 0.5 s. It exits 1 when one is
# missed. The table gives each state's excess over the floor of the same run
# and names the targets that are under their floor's own figure (the floor
# for the states that redraw each second, floor-static for the hidden ones).
#
# Soak: SOAK=SECONDS keeps one application receiving two rule lines a second,
# a snooze counting down and clusters updating (the tabs shown in turn, a
# minute each) and compares the PSS after five minutes with the PSS at the
# end (medians of five samples a minute apart): at most 1.15 times for the
# web process, 1.1 for the application (the private pages printed beside).
#
# It runs as root (the account's runs use setpriv; the account is BENCH_USER,
# else "hushwall-page", made when missing), in a network namespace of its own,
# so that the hub's port and the page's inspector port meet no other program.
# The page is put in each state through WebKit's inspector server
# (WEBKIT_INSPECTOR_HTTP_SERVER, bench/page-cost/page.py), which is closed
# before the window is measured.
#
#   bash bench/page-cost.sh [seconds]          (default 30; WARMUP=20; BUILD_DIR as for the build)
#   STATES="idle snooze" bash bench/page-cost.sh 20
#   SOAK=7200 bash bench/page-cost.sh
#   APP=/path/to/HushwallPanel bash bench/page-cost.sh   (another build of the program)
#   STATES=floor FLOOR_ARGS="--size 300x200" FLOOR_ENV="WEBKIT_FORCE_VBLANK_TIMER=1" bash bench/page-cost.sh 60
#                                              (the floor with other options or engine variables)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "Run this as root: it measures as an ordinary account." >&2; exit 2; }
if [ -z "${PAGE_COST_NETNS:-}" ]; then
  exec unshare --net env PAGE_COST_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

seconds="${1:-30}"
warmup="${WARMUP:-20}"
soak="${SOAK:-}"
states="${STATES:-floor floor-static idle snooze editor activity connection covered minimized workspace bounds}"
build_dir="${BUILD_DIR:-build}"
app="${APP:-$(pwd)/$build_dir/Sources/HushwallPanel/HushwallPanel}"
floor="${FLOOR:-$(pwd)/$build_dir/bench/page-cost-floor}"
read -r -a floor_args <<< "${FLOOR_ARGS:-}"
read -r -a floor_env <<< "${FLOOR_ENV:-}"
here="$(pwd)/bench/page-cost"
inspector=9333
[ -x "$app" ] || { echo "Build first: $app is missing." >&2; exit 2; }
case " $states " in *" floor"*) [ -x "$floor" ] || { echo "Build first: $floor is missing." >&2; exit 2; } ;; esac

# shellcheck source=bench/bench-account.sh
. bench/bench-account.sh hushwall-page

work=$(mktemp -d)
chmod 755 "$work"
pids=()
groups=()
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  for p in "${groups[@]}"; do kill -TERM -- "-$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The account's display, with openbox.
out="$work/display"
: > "$out"
chmod 666 "$out"
# shellcheck disable=SC2016  # expanded by that shell
"${as_user[@]}" sh -c 'exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp > "$0" 2> /dev/null' "$out" &
pids+=($!)
for _ in $(seq 1 200); do [ -s "$out" ] && break; sleep 0.1; done
display=":$(tr -d '[:space:]' < "$out")"
"${as_user[@]}" env DISPLAY="$display" HOME="$work" openbox --sm-disable > /dev/null 2>&1 &
pids+=($!)
sleep 1
x() { "${as_user[@]}" env DISPLAY="$display" "$@"; }

page() { "${as_user[@]}" env DISPLAY="$display" /usr/bin/python3 "$here/page.py" "$inspector" "$@"; }

settings() {  # settings <state> <file>: 10 groups, and what the state needs
  python3 - "$1" "$2" <<'PY'
import json, sys, time
state, path = sys.argv[1], sys.argv[2]
now = int(time.time() * 1000)
groups = []
for i in range(10):
    g = {"id": f"g{i}", "name": f"Group {i}", "enabled": True, "groupType": "app" if i % 2 == 0 else "site",
         "mode": ["instant", "after-minutes", "timer"][i % 3], "allowedMinutes": 30 + i, "resetIntervalHours": 24,
         "allowSnooze": True, "snoozeMinutes": 240,
         "activeDays": ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"],
         "timeWindowsText": "0000-2359"}
    if g["groupType"] == "app":
        g["apps"] = [{"id": f"org.example.App{i}.{k}", "name": f"App {i}.{k}"} for k in range(3)]
    else:
        g["sites"] = [f"site{i}-{k}.example" for k in range(5)]
    groups.append(g)
doc = {"blockedGroups": groups, "globalSettings": {"connection": {"serverEnabled": True}}}
if state != "idle":
    doc["groupSnoozes"] = {"g1": {"untilMs": now + 230 * 60000, "grantedAtMs": now, "justification": "bench"}}
if state not in ("idle", "snooze", "editor"):
    # A rule that logs 1,000 lines in its first five ticks (the loop hands
    # the page at most 200 a second), then two a second.
    groups.append({"id": "rule", "name": "Logger", "enabled": True, "groupType": "custom", "mode": "instant",
                   "blockingRulesText": "(r) => { let n = 0; r.register('tickEvent', 'log', (e, h) => {"
                                        " const k = n < 1000 ? 200 : 2; for (let i = 0; i < k; i++) h.log('line ' + (n++)); }); }"})
with open(path, "w") as f:
    json.dump(doc, f)
PY
}

descendants() {  # all processes below $1
  local parent=$1 child
  for child in $(ps -o pid= --ppid "$parent" 2> /dev/null); do
    echo "$child"
    descendants "$child"
  done
}
web_process() {  # the WebKit web process below $1
  local p
  for p in $(descendants "$1"); do
    [ "$(cat "/proc/$p/comm" 2> /dev/null)" = WebKitWebProces ] && { echo "$p"; return; }
  done
}
thread_ns() {  # "tid ns" for every thread of $1 (schedstat: time on the CPU, in ns; finer than clock ticks)
  local t
  for t in /proc/"$1"/task/*; do
    echo "${t##*/} $(cut -d' ' -f1 "$t/schedstat" 2> /dev/null || echo 0)"
  done 2> /dev/null
}
ns_between() {  # ns_between <start list> <end list>: ns run since by the threads of the end list
  awk 'NR == FNR { start[$1] = $2; next } { total += $2 - ($1 in start ? start[$1] : 0) } END { printf "%.0f\n", total }' \
    <(echo "$1") <(echo "$2")
}
pss_kib() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup" 2> /dev/null || echo 0; }
# Pages of the process's own, whatever other processes map the same libraries.
private_kib() { awk '$1 ~ /^Private_(Clean|Dirty):$/ { n += $2 } END { print n + 0 }' "/proc/$1/smaps_rollup" 2> /dev/null || echo 0; }
percent() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.3f", 100 * n / 1e9 / s }'; }  # percent <ns> <seconds>
load() { cut -d' ' -f1-3 /proc/loadavg; }

app_pid=
start_app() {  # start_app <state>: sets app_pid, home
  home="$work/home-$1"
  mkdir -p "$home/data/hushwallSuite" "$home/config/hushwallSuite/defaults" "$home/runtime" "$home/cache"
  chmod 700 "$home/runtime"
  settings "$1" "$home/data/hushwallSuite/web-store.json"
  python3 -c 'import json, sys; sys.stdout.write(json.dumps(sys.argv[1:]))' \
    chrome-extension://abcdefghijklmnopabcdefghijklmnop chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba \
    > "$home/config/hushwallSuite/defaults/ConnectionHub.allowedOrigins.v1"
  launch "$home" WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" "$app"
  page wait "document.readyState === 'complete' && !!window.__mgPageInfo" 60 > /dev/null
  main_window "$1"
}
launch() {  # launch <home> [VAR=value ...] <program> [arguments]: as the account, in a session of its own; sets app_pid
  local home=$1
  shift
  : > "$home/pid"
  chown -R "$uid:$gid" "$home"
  # shellcheck disable=SC2016  # expanded by that shell
  "${as_user[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$home" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
    DISPLAY="$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 \
    setsid dbus-run-session -- sh -c 'echo $$ > "$0"; exec env "$@"' "$home/pid" "$@" > "$home/log" 2>&1 &
  runner=$!  # leads a session of its own: what the bus starts for the application stays in it
  groups+=("$runner")
  for _ in $(seq 1 100); do [ -s "$home/pid" ] && break; sleep 0.05; done
  app_pid=$(cat "$home/pid")
}
main_window() {  # main_window <state>: sets window, the main window (not an overlay: timers, toasts)
  window=
  for _ in $(seq 1 100); do
    for w in $(x xdotool search --onlyvisible --pid "$app_pid" 2> /dev/null); do
      [ "$(x xdotool getwindowname "$w")" = "Hushwall overlay" ] || { window=$w; break 2; }
    done
    sleep 0.1
  done
  [ -n "$window" ] || { echo "$1: no main window" >&2; exit 1; }
}
# The floor program in place of the application, with the same session;
# FLOOR_ENV goes before the engine's variables are read, FLOOR_ARGS to it.
start_floor() {  # start_floor <state>
  home="$work/home-$1"
  mkdir -p "$home/runtime" "$home/cache"
  chmod 700 "$home/runtime"
  local args=("${floor_args[@]}")
  [ "$1" = floor-static ] && args+=(--static)
  launch "$home" "${floor_env[@]}" "$floor" "${args[@]}"
  main_window "$1"
  for _ in $(seq 1 100); do [ -n "$(web_process "$app_pid")" ] && break; sleep 0.1; done
}
stop_app() {
  kill -TERM "$app_pid" 2> /dev/null || true
  wait "$runner" 2> /dev/null || true
  kill -TERM -- "-$runner" 2> /dev/null || true
  [ -z "${peer:-}" ] || { kill "$peer" 2> /dev/null || true; wait "$peer" 2> /dev/null || true; peer=; }
  [ -z "${cover:-}" ] || { kill "$cover" 2> /dev/null || true; wait "$cover" 2> /dev/null || true; cover=; }
}

peer=
cover=
start_peers() {  # start_peers <args>: waits for the peers' first line
  "${as_user[@]}" /usr/bin/python3 "$here/peers.py" "$@" > "$work/peers.out" 2>&1 &
  peer=$!
  pids+=("$peer")
  for _ in $(seq 1 600); do [ -s "$work/peers.out" ] && break; sleep 0.1; done
}

# Puts the page of the running application in the state.
enter_state() {
  case $1 in
    editor) page eval "document.querySelector(\".group-item[data-key='g1']\").click()" > /dev/null ;;
    activity) page eval "document.querySelector(\".tab[data-tab='activity']\").click()" > /dev/null
      page wait "document.querySelectorAll('#rule-log li').length >= Math.min(1000, MAX_LOG_LINES)" 120 ;;
    connection) start_peers linked "Group 1" site
      page eval "document.querySelector(\".tab[data-tab='connection']\").click()" > /dev/null
      page wait "document.querySelectorAll('#clusters .cluster').length >= 1" 60 ;;
    covered | minimized | workspace) start_peers linked "Group 1" site
      page wait "document.querySelectorAll('#rule-log li').length >= Math.min(1000, MAX_LOG_LINES)" 120
      case $1 in
        covered) "${as_user[@]}" env DISPLAY="$display" xterm -maximized -e sleep 100000 > /dev/null 2>&1 &
          cover=$!
          pids+=("$cover")
          sleep 2 ;;
        minimized) x xdotool windowminimize "$window" ;;
        workspace) x xdotool set_desktop_for_window "$window" 1 ;;
      esac
      page wait "document.visibilityState === 'hidden'" 10 ||
        echo "  $1: the page still counts itself visible" >&2 ;;
    bounds) start_peers bounds
      page eval "document.querySelector(\".tab[data-tab='connection']\").click()" > /dev/null
      page wait "document.querySelectorAll('#clusters .cluster').length >= 28" 300 ;;
  esac
}

results="$work/results"
: > "$results"
faults() { awk '{ print $10 }' "/proc/$1/stat" 2> /dev/null || echo 0; }  # minor page faults so far
measure() {  # measure <state>
  local state=$1 web a0 w0 a1 w1 f0 f1 l0 end sampler="" extra=""
  case $state in
    floor | floor-static) start_floor "$state" ;;
    *) start_app "$state"
      if [ "$state" = bounds ]; then
        # The web process's PSS each second from before the first clusters.
        web=$(web_process "$app_pid")
        while sleep 1; do pss_kib "$web"; done > "$work/pss" 2> /dev/null &
        sampler=$!
        pids+=("$sampler")
      fi
      enter_state "$state" ;;
  esac
  sleep "$warmup"
  web=$(web_process "$app_pid")
  l0=$(load)
  a0=$(thread_ns "$app_pid")
  w0=$(thread_ns "$web")
  f0=$(faults "$web")
  sleep "$seconds"
  a1=$(ns_between "$a0" "$(thread_ns "$app_pid")")
  w1=$(ns_between "$w0" "$(thread_ns "$web")")
  f1=$(faults "$web")
  if [ -n "$sampler" ]; then
    kill "$sampler" 2> /dev/null || true
    wait "$sampler" 2> /dev/null || true
    end=$(pss_kib "$web")
    extra="$({ cat "$work/pss"; echo "$end"; } | sort -n | tail -1) $end $(page click '#clusters' "$window" 2)"
  fi
  printf '%s %s %s %s %s %s | %s\n' "$state" "$(percent "$w1" "$seconds")" "$(percent "$a1" "$seconds")" \
    "$(percent $((w1 + a1)) "$seconds")" "$(awk -v n=$((f1 - f0)) -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')" \
    "${extra:-- - -}" "load $l0 -> $(load)" | tee -a "$results"
  stop_app
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

soak_run() {
  local web t pss_web0 pss_app0 pss_web pss_app tabs=(groups activity connection) i=0 webs=() apps=()
  start_app soak
  start_peers linked "Group 1" site
  web=$(web_process "$app_pid")
  t=0
  echo "Soak over ${soak}s: PSS in KiB of the web process and the application, each minute (and their private pages):"
  while [ "$t" -lt "$soak" ]; do
    sleep 60
    t=$((t + 60))
    i=$(((i + 1) % 3))
    page eval "document.querySelector(\".tab[data-tab='${tabs[$i]}']\").click()" > /dev/null
    pss_web=$(pss_kib "$web")
    pss_app=$(pss_kib "$app_pid")
    echo "$t s: web $pss_web app $pss_app; private: web $(private_kib "$web") app $(private_kib "$app_pid") (load $(load))"
    webs+=("$pss_web")
    apps+=("$pss_app")
    if [ "$t" -eq 300 ]; then pss_web0=$(median "${webs[@]: -5}"); pss_app0=$(median "${apps[@]: -5}"); fi
  done
  stop_app
  [ -n "${pss_web0:-}" ] || { echo "A soak needs more than 300 s." >&2; return 1; }
  # What the engine holds swings with its collections (a sample can be half
  # as large again as the next): the median of the first five minutes'
  # samples against the median of the last five.
  pss_web=$(median "${webs[@]: -5}")
  pss_app=$(median "${apps[@]: -5}")
  echo "The median PSS of five samples, at 5 minutes and at the end:"
  awk -v w0="$pss_web0" -v w="$pss_web" -v a0="$pss_app0" -v a="$pss_app" 'BEGIN {
    printf "web process %d -> %d KiB (%.3fx, target 1.15x); application %d -> %d KiB (%.3fx, target 1.1x)\n",
      w0, w, w / w0, a0, a, a / a0
    exit !(w <= 1.15 * w0 && a <= 1.1 * a0) }'
}

if [ -n "$soak" ]; then
  soak_run
  exit $?
fi

echo "Over ${seconds}s after ${warmup}s of warm-up, % of one core (each thread's time on the CPU), as $user (uid $uid):"
for state in $states; do measure "$state"; done
echo
# What a state costs above the floor (the bare page whose text changes once a
# second); a target under the figure of its floor (that page for a state that
# redraws each second, the static page for a hidden one) no page meets here.
floor_of() { awk -v s="$1" -v f="$2" '$1 == s { print $f }' "$results"; }  # floor_of <state> <field>
base=$(floor_of floor 4)
printf '%-12s %9s %9s %9s %11s %9s  %s\n' state "web %" "app %" together "over floor" "faults/s" \
  "web PSS KiB (largest, at the end), longest click s"
status=0
below=()
while read -r state web appcpu together pagefaults pss endpss click _; do
  over=-
  [ -z "$base" ] || over=$(awk -v t="$together" -v b="$base" 'BEGIN { printf "%+.3f", t - b }')
  printf '%-12s %9s %9s %9s %11s %9s  %s %s %s\n' "$state" "$web" "$appcpu" "$together" "$over" "$pagefaults" \
    "$pss" "$endpss" "$click"
  case $state in
    snooze | editor | activity | connection) limit="together 0.5" floor_value=$base ;;
    covered | minimized | workspace) limit="web 0.05" floor_value=$(floor_of floor-static 2) ;;
    bounds) limit="web 25" floor_value= ;;
    *) limit= ;;
  esac
  [ -n "$limit" ] || continue
  read -r what most <<< "$limit"
  value=$together
  [ "$what" = web ] && value=$web
  if ! awk -v v="$value" -v t="$most" 'BEGIN { exit !(v <= t) }'; then
    echo "  $state: $what CPU $value% is above $most%" >&2
    status=1
  fi
  if [ -n "$floor_value" ] && awk -v f="$floor_value" -v t="$most" 'BEGIN { exit !(f > t) }'; then
    below+=("$state ($what $most%, its floor $floor_value%)")
  fi
  if [ "$state" = bounds ]; then
    awk -v p="$pss" 'BEGIN { exit !(p < 400 * 1024) }' || { echo "  bounds: the web process's PSS reached $pss KiB, not under 400 MB" >&2; status=1; }
    awk -v c="$click" 'BEGIN { exit !(c <= 0.5) }' || { echo "  bounds: a click took $click s" >&2; status=1; }
  fi
done < "$results"
if [ "${#below[@]}" -gt 0 ]; then
  echo "Targets below the engine's floor of this run (no page doing that work meets them here):"
  printf '  %s\n' "${below[@]}"
fi
exit $status
