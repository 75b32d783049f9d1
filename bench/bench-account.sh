# Sourced by the bench scripts: the ordinary account a run measures as.
# Sets user, uid, gid and as_user (the setpriv prefix) for BENCH_USER, else
# for the account named by the first argument, made when missing; exits 2
# when the account cannot run "$app".
# shellcheck shell=bash disable=SC2034,SC2154
user="${BENCH_USER:-$1}"
if ! id -u "$user" > /dev/null 2>&1; then
  [ -z "${BENCH_USER:-}" ] || { echo "There is no account $user." >&2; exit 2; }
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi
uid=$(id -u "$user")
gid=$(id -g "$user")
[ "$uid" -ne 0 ] || { echo "$user is root." >&2; exit 2; }
as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups)
"${as_user[@]}" test -x "$app" || { echo "$user cannot run $app: build where others may read." >&2; exit 2; }
