#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it: lintian (no
# errors, and a manual page), its contents, an install with apt-get, the installed program on a
# private Xvfb with the source and build trees hidden (its page loads, a
# seeded block group and a rule end blocked programs), then a purge that
# must leave none of its files. Run as root after scripts/build.sh; the
# package stays in the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build_dir="${BUILD_DIR:-build}"
case "$build_dir" in /*) ;; *) build_dir="$repo/$build_dir" ;; esac
export DEBIAN_FRONTEND=noninteractive
apt_options=(-y -qq -o DPkg::Lock::Timeout=300)

say() { printf '[package] %s\n' "$*"; }
fail() {
  say "FAILED: $*"
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "installing the package needs root"
test_program="$build_dir/Tests/HushwallPanel/HushwallPanel_InstalledCopyTests"

# ---- build ----
rm -f "$build_dir"/hushwall_*.deb
(cd "$build_dir" && cpack -G DEB > "$build_dir/cpack.log" 2>&1) || { cat "$build_dir/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
deb="$build_dir/hushwall_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "cpack made no $deb"
[ -x "$test_program" ] || fail "$test_program is not built (configure with HUSHWALL_BUILD_TESTS=ON)"

# ---- lintian ----
lintian_log="$build_dir/lintian.log"
lintian_status=0
lintian --fail-on error --display-info --tag-display-limit 0 "$deb" > "$lintian_log" 2>&1 || lintian_status=$?
errors=$(grep -c '^E: ' "$lintian_log" || true)
warnings=$(grep -c '^W: ' "$lintian_log" || true)
say "lintian: $errors errors, $warnings warnings"
grep -E '^(E|W): ' "$lintian_log" | sed 's/^/  /' || true
if [ "$lintian_status" -ne 0 ] || [ "$errors" -ne 0 ]; then cat "$lintian_log"; fail "lintian"; fi
! grep -qE '^W: .* no-manual-page' "$lintian_log" || fail "lintian finds no manual page"

# ---- contents ----
# Everything under /usr (or /etc) outside /usr/local; no maintainer scripts,
# so installing runs nothing (and writes nothing into any home).
contents=$(dpkg-deb --fsys-tarfile "$deb" | tar -t)
outside=$(grep -vE '^\./$|^\./(usr|etc)/' <<< "$contents" || true)
outside+=$(grep -E '^\./usr/local/' <<< "$contents" || true)
[ -z "$outside" ] || fail "files outside what a package may own: $outside"
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E '(^|/)(preinst|postinst|prerm|postrm|config)$' || true)
[ -z "$scripts" ] || fail "maintainer scripts in the package: $scripts"
for f in usr/bin/HushwallPanel usr/share/applications/org.hushwall.HushwallPanel.desktop \
  usr/share/icons/hicolor/scalable/apps/org.hushwall.HushwallPanel.svg \
  usr/share/hushwall/hushwallSuite_HushwallWebUI.bundle/WebAssets/popup.html \
  usr/share/doc/hushwall/copyright usr/share/doc/hushwall/changelog.gz usr/share/man/man1/HushwallPanel.1.gz; do
  grep -qx "\./$f" <<< "$contents" || fail "the package lacks /$f"
done

# Whatever `cmake --install` puts under the prefix is in the package.
staging=$(mktemp -d)
DESTDIR="$staging" cmake --install "$build_dir" --prefix /usr > "$build_dir/install-check.log" 2>&1 ||
  { rm -rf "$staging"; cat "$build_dir/install-check.log"; fail "cmake --install"; }
missing=$(cd "$staging" && find . ! -type d | LC_ALL=C sort | LC_ALL=C comm -23 - <(grep -v '/$' <<< "$contents" | LC_ALL=C sort))
rm -rf "$staging"
[ -z "$missing" ] || fail "installed by cmake --install but not in the package: $missing"

# ---- install ----
installed_by_us=""
purge() { apt-get remove --purge "${apt_options[@]}" hushwall > "$build_dir/apt-remove.log" 2>&1; }
cleanup() { if [ -n "$installed_by_us" ]; then purge || true; fi; }
trap cleanup EXIT
if dpkg-query -W -f='${Status}' hushwall 2>/dev/null | grep -q "ok installed"; then
  say "removing an installed hushwall first"
  purge || fail "apt-get remove"
fi
installed_by_us=yes
apt-get install "${apt_options[@]}" "$deb" > "$build_dir/apt-install.log" 2>&1 ||
  { cat "$build_dir/apt-install.log"; fail "apt-get install"; }
dpkg-query -L hushwall > "$build_dir/package-files.txt"
grep -qx /usr/bin/HushwallPanel "$build_dir/package-files.txt" || fail "dpkg does not list /usr/bin/HushwallPanel"

# ---- the installed program, the trees out of reach ----
run_status=0
bash "$repo/Tests/HushwallPanel/Installed/run-installed-copy.sh" --program /usr/bin/HushwallPanel \
  --hide "$repo" --hide "$build_dir" --artifacts "$build_dir/Tests/HushwallPanel" --kind package \
  "$test_program" || run_status=$?
if [ "$run_status" -eq 77 ]; then
  say "the trees cannot be hidden here: the installed program runs beside them"
  run_status=0
  (cd "$build_dir/Tests/HushwallPanel" && HUSHWALL_INSTALLED_PROGRAM=/usr/bin/HushwallPanel HUSHWALL_INSTALLED_KIND=package \
    "$test_program" --gtest_filter='-*OutOfReach*') || run_status=$?
fi
[ "$run_status" -eq 0 ] || fail "the installed program"

# ---- remove ----
purge || { cat "$build_dir/apt-remove.log"; fail "apt-get remove --purge"; }
installed_by_us=""
if dpkg-query -W -f='${db:Status-Status}' hushwall 2>/dev/null | grep -qv '^not-installed$'; then
  fail "dpkg still knows hushwall: $(dpkg-query -W -f='${Status}' hushwall)"
fi
left=()
while IFS= read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  # A directory stays when another package owns it too.
  if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" > /dev/null 2>&1; then continue; fi
  left+=("$path")
done < "$build_dir/package-files.txt"
[ "${#left[@]}" -eq 0 ] || fail "left after the purge: ${left[*]}"

say "package: $deb ($(stat -c %s "$deb") bytes, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB)"
say "Depends: $(dpkg-deb -f "$deb" Depends)"
say "installed, ran from /usr with the trees hidden, and purged without leftovers"
