#!/usr/bin/env bash
# Runs the installed-copy test program against an installed HushwallPanel
# with the source and build trees hidden (empty tmpfs mounts in a private
# mount namespace), so that the program finds nothing of them.
#
#   run-installed-copy.sh (--install-from BUILD_DIR | --program PATH)
#       [--hide DIR]... [--artifacts DIR] [--kind WORD] TEST_PROGRAM [ARGS...]
#
# --install-from installs the build tree with `cmake --install` into a
# temporary DESTDIR (prefix /usr) and runs the program from there.
# Screenshots go to ARTIFACTS/screenshots. Exits 77 (skipped) when the trees
# cannot be hidden: hiding needs root and mount namespaces.
set -euo pipefail

build_dir="" program="" artifacts="$PWD" kind=run
hide=()
while [ $# -gt 0 ]; do
  case "$1" in
    --install-from) build_dir=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --hide) hide+=("$(realpath -m "$2")"); shift 2 ;;
    --artifacts) artifacts=$2; shift 2 ;;
    --kind) kind=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "no test program given" >&2; exit 2; }
test_program=$1
shift

if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "Skipped: hiding the source and build trees needs root and a mount namespace."
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/hushwall-installed-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The application runs as another user in the tests: it must reach its files.
chmod 755 "$work"
for dir in "${hide[@]}"; do
  case "$work/" in "$dir"/*) echo "the work directory $work lies in $dir, which is hidden" >&2; exit 2 ;; esac
done

if [ -n "$build_dir" ]; then
  DESTDIR="$work/root" "${CMAKE_COMMAND:-cmake}" --install "$build_dir" --prefix /usr --strip > "$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
  program="$work/root/usr/bin/HushwallPanel"
fi
[ -n "$program" ] || { echo "give --install-from or --program" >&2; exit 2; }
mkdir -p "$artifacts" "$work/artifacts"

# Deepest first, so that a tree inside another is covered before its parent.
mapfile -t hide < <(printf '%s\n' "${hide[@]}" | awk 'NF { print length($0) "\t" $0 }' | sort -rn | cut -f2-)
hidden=$(IFS=:; printf '%s' "${hide[*]}")

# The test program is opened before its tree is hidden and run through that
# descriptor.
status=0
# shellcheck disable=SC2016  # the inner shell expands its own arguments
unshare -m --propagation private env HUSHWALL_INSTALLED_PROGRAM="$program" \
  HUSHWALL_HIDDEN_TREES="$hidden" HUSHWALL_INSTALLED_KIND="$kind" \
  bash -c '
    set -e
    work=$1 artifacts=$2 test_program=$3 count=$4
    shift 4
    exec 3< "$test_program"
    mount --bind "$artifacts" "$work/artifacts"
    for ((i = 0; i < count; i++)); do
      [ -d "$1" ] && mount -t tmpfs -o ro,size=4k,mode=755 hushwall-hidden "$1"
      shift
    done
    cd "$work/artifacts"
    exec /proc/self/fd/3 "$@"
  ' run-hidden "$work" "$artifacts" "$test_program" "${#hide[@]}" "${hide[@]}" "$@" || status=$?
exit "$status"
