#!/usr/bin/env bash
# Lints the JavaScript the application ships for names that are not defined
# and names declared twice (ESLint's no-undef and no-redeclare).
#   lint-scripts.sh <source tree> <work dir> page|runtime|kwin|gnome-shell
# page: the settings page's scripts, which popup.html loads in order into one
# global scope, linted as that one scope: their concatenation in that order,
# so that a second `function x` in a later file is found as a redeclaration
# (it would silently replace the first) and a name no file defines as
# undefined. Findings are given as file:line of the script they are in.
set -euo pipefail
repo=$1 work=$2 what=$3
cd "$repo"
mkdir -p "$work"
# Debian's eslint finds its modules in /usr/share/nodejs, which a Node.js
# that is not Debian's does not search.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"
lint=(eslint --no-eslintrc --no-ignore --format unix --parser-options ecmaVersion:2022
  --rule 'no-undef: error' --rule 'no-redeclare: error')

case "$what" in
  page)
    assets=Sources/HushwallWebUI/Resources/WebAssets
    mapfile -t scripts < <(grep -o '<script src="[^"]*"' "$assets/popup.html" | sed 's/^<script src="//; s/"$//')
    [ "${#scripts[@]}" -gt 0 ] || { echo "popup.html loads no scripts" >&2; exit 1; }
    all="$work/page-scripts.js" starts="$work/page-scripts.starts"
    : > "$all"
    : > "$starts"
    for s in "${scripts[@]}"; do
      echo "$(($(wc -l < "$all") + 1)) $assets/$s" >> "$starts"
      cat "$assets/$s" >> "$all"
      # The next file starts on a line of its own.
      [ -z "$(tail -c 1 "$assets/$s")" ] || echo >> "$all"
    done
    status=0
    "${lint[@]}" --env browser,es2020 "$all" > "$work/page-scripts.out" || status=$?
    # page-scripts.js:LINE:COL: ... -> the script's own file:line:col.
    awk -v all="$all" 'NR == FNR { start[NR] = $1; file[NR] = $2; n = NR; next }
      index($0, all ":") == 1 {
        split(substr($0, length(all) + 2), p, ":")
        for (i = n; i > 1 && start[i] > p[1]; i--) {}
        sub(/^[^:]*:[0-9]+:/, file[i] ":" (p[1] - start[i] + 1) ":")
      }
      { print }' "$starts" "$work/page-scripts.out"
    exit "$status"
    ;;
  runtime)
    "${lint[@]}" --env es2020 Sources/HushwallCore/Resources/custom-rule-runtime.js
    ;;
  kwin)
    # KWin's scripting globals; `secret` is the line the loader puts first.
    "${lint[@]}" --env es2020 --global workspace,callDBus,secret Sources/Platform/Desktop/Wayland/KWinWindows.js
    ;;
  gnome-shell)
    # GNOME Shell's gjs globals.
    "${lint[@]}" --env es2020 --global imports,global,log,logError,print,printerr,TextDecoder,TextEncoder \
      packaging/gnome-shell/*/extension.js Tests/Support/GnomeShell/*/extension.js
    ;;
  *)
    echo "usage: lint-scripts.sh <source tree> <work dir> page|runtime|kwin|gnome-shell" >&2
    exit 2
    ;;
esac
