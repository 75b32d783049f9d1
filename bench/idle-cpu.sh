#!/usr/bin/env bash
# Idle CPU and resident memory of the running application.
#
# Starts the built HushwallPanel on a private Xvfb (openbox, a private
# session bus, a temporary home) four times, two ways:
#   - as root, where the kernel's process events tell each tick what changed:
#     with an empty settings document (the floor: the same window, page and
#     loop with nothing to enforce) and with 50 groups (instant and timed,
#     applications and sites, schedules);
#   - as an ordinary account, as a desktop user runs it (no process events:
#     each tick looks at the account's own processes itself): 50 groups with
#     nothing of the account's own running beyond the session, then with
#     PROCESSES idle processes of its own (a desktop session has 100-300).
# After a warm-up it samples the CPU time of the application and of its
# WebKit helper processes over the measuring window, and their resident
# memory at the end, with the machine's load average and process count at
# the start and end of each window. The application and its helpers
# together must stay at or below 0.2% of one core with no groups and 0.3%
# with 50 as root; as the ordinary account 0.2% with nothing extra and 0.3%
# with the idle processes. The script exits 1 when they do not.
#
# It runs as root. The ordinary account is BENCH_USER when set (an existing
# account other than root), else "hushwall-idle", made when missing.
#
#   bash bench/idle-cpu.sh [seconds]      (default 60; BUILD_DIR as for the build)
#   PROCESSES=200 bash bench/idle-cpu.sh  (the ordinary account's idle processes; default 200)
#   WARMUP=10 bash bench/idle-cpu.sh 40   (the page still settling: WebKit
#                                          collects its garbage once about 35 s
#                                          after the page loaded)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
warmup="${WARMUP:-60}"
extra="${PROCESSES:-200}"
build_dir="${BUILD_DIR:-build}"
app="$(pwd)/$build_dir/Sources/HushwallPanel/HushwallPanel"
[ -x "$app" ] || { echo "Build first: $app is missing." >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "Run this as root: it measures as root and as an ordinary account." >&2; exit 2; }
ticks=$(getconf CLK_TCK)

# The ordinary account.
# shellcheck source=bench/bench-account.sh
. bench/bench-account.sh hushwall-idle

work=$(mktemp -d)
chmod 755 "$work"
pids=()
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private display with openbox: start_display <name> [command prefix];
# sets display_<name>.
start_display() {
  local name=$1 out="$work/display-$1"
  shift
  : > "$out"
  chmod 666 "$out"
  # shellcheck disable=SC2016  # $0 is the inner shell's
  "$@" sh -c 'exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp > "$0" 2> /dev/null' "$out" &
  pids+=($!)
  for _ in $(seq 1 200); do [ -s "$out" ] && break; sleep 0.1; done
  local d
  d=":$(tr -d '[:space:]' < "$out")"
  "$@" env DISPLAY="$d" openbox --sm-disable > /dev/null 2>&1 &
  pids+=($!)
  printf -v "display_$name" '%s' "$d"
}
display_root='' display_user=''  # set by start_display
start_display root
start_display user "${as_user[@]}"
sleep 1

settings() {  # settings <groups> <file>
  python3 - "$1" "$2" <<'PY'
import json, sys
n, path = int(sys.argv[1]), sys.argv[2]
groups = []
for i in range(n):
    g = {"id": f"g{i}", "name": f"Group {i}", "enabled": True,
         "groupType": "app" if i % 2 == 0 else "site",
         "mode": ["instant", "after-minutes", "timer"][i % 3],
         "allowedMinutes": 30 + i, "resetIntervalHours": 24,
         "activeDays": ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"],
         "timeWindowsText": "0000-2359" if i % 4 else "0900-1700"}
    if g["groupType"] == "app":
        g["apps"] = [{"id": f"org.example.App{i}.{k}", "name": f"App {i}.{k}"} for k in range(3)]
    else:
        g["sites"] = [f"site{i}-{k}.example" for k in range(5)]
    groups.append(g)
doc = {"blockedGroups": groups, "globalSettings": {"connection": {"serverEnabled": True}}}
with open(path, "w") as f:
    json.dump(doc, f, sort_keys=True, separators=(",", ":"))
PY
}

descendants() {  # all processes below $1
  local parent=$1 child
  for child in $(ps -o pid= --ppid "$parent" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}
cpu_ticks() {  # utime + stime of the given pids
  local total=0 p fields utime stime
  for p in "$@"; do
    if fields=$(cut -d' ' -f14,15 "/proc/$p/stat" 2>/dev/null); then
      read -r utime stime <<< "$fields"
      total=$((total + utime + stime))
    fi
  done
  echo "$total"
}
sum_kib() {  # sum_kib <proc file> <field> <pid>... -> the field's KiB summed
  local file=$1 field=$2 total=0 p v
  shift 2
  for p in "$@"; do
    v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$p/$file" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
rss_kib() { sum_kib status VmRSS "$@"; }
thread_ns() {  # "tid ns" for every thread of the given pids (schedstat: time on the CPU, in ns)
  local p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      [ -r "$t/schedstat" ] && echo "${t##*/} $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null || echo 0)"
    done
  done 2>/dev/null
}
ns_between() {  # ns_between <start list> <end list> -> ns run by the threads of the end list since the start
  awk 'NR == FNR { start[$1] = $2; next } { total += $2 - ($1 in start ? start[$1] : 0) } END { print total + 0 }' \
    <(echo "$1") <(echo "$2")
}
percent_ns() {  # percent_ns <ns> -> % of one core over the window
  awk -v n="$1" -v s="$seconds" 'BEGIN { printf "%.3f", 100 * n / 1e9 / s }'
}
pss_kib() { sum_kib smaps_rollup Pss "$@"; }  # proportional set size: shared pages split among their users
process_count() {  # the processes in /proc
  local all=(/proc/[0-9]*)
  echo "${#all[@]}"
}
percent() {  # percent <ticks> -> % of one core over the window
  awk -v t="$1" -v hz="$ticks" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * t / hz / s }'
}

measure() {  # measure <label> <groups> <root|user> <idle processes of its own>
  local label=$1 groups=$2 who=$3 own=$4 home="$work/home-$1"
  local run=() display=$display_root
  mkdir -p "$home/data/hushwallSuite" "$home/config" "$home/runtime" "$home/cache"
  chmod 700 "$home/runtime"
  settings "$groups" "$home/data/hushwallSuite/web-store.json"
  : > "$home/pid"
  if [ "$who" = user ]; then
    run=("${as_user[@]}")
    display=$display_user
    chown -R "$uid:$gid" "$home"
    chmod 666 "$home/pid"
  fi
  # Idle processes of the account's own, in the session the application
  # starts in.
  local idle=()
  for _ in $(seq 1 "$own"); do
    "${run[@]}" sleep 100000 &
    idle+=($!)
  done
  pids+=("${idle[@]}")
  # shellcheck disable=SC2016  # $$, $0 and $@ are the inner shell's
  "${run[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$home" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" DISPLAY="$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
    WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 \
    dbus-run-session -- sh -c 'echo $$ > "$0"; exec "$@"' "$home/pid" "$app" > "$home/log" 2>&1 &
  local runner=$!
  pids+=("$runner")
  for _ in $(seq 1 100); do [ -s "$home/pid" ] && break; sleep 0.05; done
  local pid
  pid=$(cat "$home/pid")
  sleep "$warmup"
  local helpers=()
  mapfile -t helpers < <(descendants "$pid")
  local a0 h0 a1 h1 p
  local load0
  load0="$(cut -d' ' -f1-3 /proc/loadavg), $(process_count) processes"
  a0=$(cpu_ticks "$pid")
  h0=$(cpu_ticks "${helpers[@]}")
  declare -A start_ticks=() end_ticks=()
  for p in "${helpers[@]}"; do start_ticks[$p]=$(cpu_ticks "$p"); done
  local app_ns0 helper_ns0
  app_ns0=$(thread_ns "$pid")
  helper_ns0=$(thread_ns "${helpers[@]}")
  sleep "$seconds"
  local app_ns helper_ns
  app_ns=$(ns_between "$app_ns0" "$(thread_ns "$pid")")
  helper_ns=$(ns_between "$helper_ns0" "$(thread_ns "${helpers[@]}")")
  a1=$(cpu_ticks "$pid")
  h1=$(cpu_ticks "${helpers[@]}")
  for p in "${helpers[@]}"; do end_ticks[$p]=$(cpu_ticks "$p"); done
  local app_cpu helper_cpu app_rss helper_rss total_cpu
  app_cpu=$(percent $((a1 - a0)))
  total_cpu=$(percent $((a1 - a0 + h1 - h0)))
  helper_cpu=$(percent $((h1 - h0)))
  app_rss=$(rss_kib "$pid")
  helper_rss=$(rss_kib "${helpers[@]}")
  printf '%-10s %6s groups, %-4s with %4s own idle processes\n' "$label" "$groups" "$who" "$own"
  printf '%-10s %6s groups  app CPU %6s%%  helpers CPU %6s%%  app RSS %7s KiB  helpers RSS %7s KiB\n' \
    "$label" "$groups" "$app_cpu" "$helper_cpu" "$app_rss" "$helper_rss"
  printf '           together CPU %6s%%; load before %s; after %s, %s processes\n' "$total_cpu" "$load0" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$(process_count)"
  # The same from each thread's own count in ns, finer than the clock ticks
  # above; a thread that ended during the window is not in it.
  printf '           by thread: app %s%%  helpers %s%%  together %s%%\n' "$(percent_ns "$app_ns")" \
    "$(percent_ns "$helper_ns")" "$(percent_ns $((app_ns + helper_ns)))"
  printf '           %-24s RSS %7s KiB  PSS %7s KiB\n' "the application" "$app_rss" "$(pss_kib "$pid")"
  for p in "${helpers[@]}"; do  # each helper: its program, CPU over the window, RSS
    [ -r "/proc/$p/comm" ] || continue
    printf '           %-24s CPU %6s%%  RSS %7s KiB  PSS %7s KiB\n' "$(cat "/proc/$p/comm")" \
      "$(percent $((${end_ticks[$p]:-0} - ${start_ticks[$p]:-0})))" "$(rss_kib "$p")" "$(pss_kib "$p")"
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  if [ "${#idle[@]}" -gt 0 ]; then
    kill "${idle[@]}" 2>/dev/null || true
    wait "${idle[@]}" 2>/dev/null || true
  fi
  echo "$total_cpu" > "$work/$label.cpu"
}

echo "Idle over ${seconds}s after ${warmup}s of warm-up, % of one core (CLK_TCK $ticks):"
echo "As root, with the kernel's process events:"
measure floor 0 root 0
measure groups 50 root 0
echo "As the ordinary account $user (uid $uid), without them, as a desktop user runs it:"
measure user 50 user 0
measure user-idle 50 user "$extra"
status=0
for target in "floor 0.2 no groups, as root" "groups 0.3 50 groups, as root" \
  "user 0.2 50 groups, as $user" "user-idle 0.3 50 groups, as $user with $extra idle processes of its own"; do
  read -r label limit what <<< "$target"
  if awk -v c="$(cat "$work/$label.cpu")" -v t="$limit" 'BEGIN { exit !(c <= t) }'; then
    echo "With $what, the application's idle CPU, helpers included, is at most $limit% of one core."
  else
    echo "With $what, the application's idle CPU, helpers included, is NOT at most $limit% of one core." >&2
    status=1
  fi
done
exit $status
