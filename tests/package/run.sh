#!/usr/bin/env bash
# The Debian package, end to end: builds it from the release tree (build/release, shared with
# `make bench`), checks its name, control fields and file list against the tables beside this
# script, runs lintian, installs it on this machine, validates what it installed, then runs the
# installed client in a namespace of its own (session.sh: polkit, menu, sign-in, connect,
# disconnect, the helper missing), purges the package and checks that nothing of it is left
# while the member's data stays. Writes "<passed> <failed>" into the results file.
#
# Needs root (dpkg). The machine is left as it was found: the package is purged and the helper
# copy removed whatever happens; a machine that already has the package installed is refused.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
results=${1:?usage: run.sh <results-file>}
name=qira-morvik-vpn
helper=/usr/lib/$name/sbox
jobs=${QM_JOBS:-$(nproc)}
t0=$(date +%s)

passed=0
failed=0
ok() { echo "ok - $1"; passed=$((passed + 1)); }
notok() {
  echo "not ok - $1"
  [ -n "${2:-}" ] && printf '%s\n' "$2" | tail -n 40 | sed 's/^/#   /'
  failed=$((failed + 1))
}
check() {
  local what=$1 out
  shift
  # In this shell (a check may set variables), its output kept aside for a failure.
  if "$@" >"$work/check.out" 2>&1; then ok "$what"; else notok "$what" "$(cat "$work/check.out")"; fi
}
finish() {
  echo "$passed $failed" >"$results"
  echo "package test: $passed passed, $failed failed in $(($(date +%s) - t0)) s"
  exit $((failed > 0))
}

if [ "$(id -u)" != 0 ]; then
  echo "package test skipped: it installs the package and needs root"
  finish
fi
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'installed'; then
  notok "this machine has $name installed already; remove it first (the test purges what it installs)"
  finish
fi

work=$(mktemp -d /tmp/qm-package.XXXXXX)
chmod 0755 "$work"
installed=0
cleanup() {
  rm -f "$helper"
  if [ "$installed" = 1 ]; then dpkg --purge "$name" >/dev/null 2>&1; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# --- Build: the release configuration, the package and the helper stand-in.
echo "== building the package (release preset)"
if ! { cmake --preset release >/dev/null && cmake --build --preset release -j "$jobs" --target deb sbox; }; then
  notok "make package"
  finish
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build/release/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$root/build/${name}_${version}_${arch}.deb
debs=$(ls "$root/build/"*.deb 2>/dev/null)
if [ "$debs" = "$deb" ]; then ok "make package writes one .deb: $(basename "$deb")"; else
  notok "make package writes one .deb named ${name}_${version}_${arch}.deb" "$debs"
  finish
fi

control_fields() {
  local control table field how want value fields seen=" "
  control=$(dpkg-deb -f "$deb") || return 1
  echo "$control"
  fields=$(grep -oE '^[A-Za-z-]+:' <<<"$control" | tr -d :)
  while read -r field how want; do
    case $field in '' | '#'*) continue ;; esac
    want=${want//\{version\}/$version}
    want=${want//\{arch\}/$arch}
    value=$(dpkg-deb -f "$deb" "$field")
    seen+="$field "
    case $how in
      =) [ "$value" = "$want" ] || { echo "$field: '$value', want '$want'"; return 1; } ;;
      '~') grep -qE "$want" <<<"$value" || { echo "$field: '$value' does not match $want"; return 1; } ;;
      has) tr ',' '\n' <<<"$value" | sed -E 's/^ *//; s/[ (|].*//' | grep -qx -- "$want" ||
        { echo "$field lacks $want"; return 1; } ;;
      *) echo "bad table line: $field $how $want"; return 1 ;;
    esac
  done <"$here/control.txt"
  for field in $fields; do
    [[ "$seen" == *" $field "* ]] || { echo "unexpected field $field"; return 1; }
  done
}
check "control fields match tests/package/control.txt" control_fields

file_list() {
  local listing
  listing=$(dpkg-deb -c "$deb") || return 1
  # Folders: root's, 0755; files and links: exactly the table (mode, owner, path, link target).
  if grep '^d' <<<"$listing" | grep -v '^drwxr-xr-x root/root '; then echo "folders above"; return 1; fi
  diff <(grep -v '^#' "$here/files.txt" | sort) \
    <(grep -v '^d' <<<"$listing" | awk '{ $3 = $4 = $5 = ""; print }' | tr -s ' ' | sort)
}
check "files match tests/package/files.txt (no helper, no setuid bit)" file_list

# No maintainer scripts: dpkg's own triggers (icon cache, desktop database) do all there is.
control_members() {
  local members
  members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -vx '\./' | sort | tr '\n' ' ')
  echo "$members"
  [ "$members" = "./control ./md5sums " ]
}
check "control archive holds only control and md5sums" control_members

echo "== lintian"
check "lintian: no error, no warning" lintian --fail-on error,warning --display-level '>=warning' "$deb"

# --- Install.
# Every path the package holds, and whether it was on the machine before (shared folders are).
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\.||; s|/$||' | sed '/^$/d' >"$work/paths"
while read -r p; do [ -e "$p" ] || [ -L "$p" ] && echo "$p"; done <"$work/paths" >"$work/paths-before"
if out=$(dpkg -i "$deb" 2>&1); then
  installed=1
  ok "dpkg -i installs the package"
else
  notok "dpkg -i installs the package" "$out"
  finish
fi
dpkg -L "$name" | grep -vx '/\.' >"$work/dpkg-L"
check "dpkg -L lists what the .deb holds" diff <(sort "$work/paths") <(sort "$work/dpkg-L")
check "desktop-file-validate accepts the menu entry" desktop-file-validate /usr/share/applications/$name.desktop
check "appstreamcli validate accepts the metainfo" \
  appstreamcli validate --no-net --pedantic /usr/share/metainfo/com.qiramorvik.vpn.metainfo.xml
check "the installed link leads to the client" \
  test "$(readlink -f /usr/bin/$name)" = "/usr/lib/$name/$name"

# The helper is a separate component: the stand-in takes its place for the run.
install -m 0755 -o root -g root "$root/build/release/bin/sbox" "$helper"

# A uid that no account on this machine has, for the test member.
test_uid=64720
while getent passwd "$test_uid" >/dev/null || getent group "$test_uid" >/dev/null; do test_uid=$((test_uid + 1)); done

echo "== the installed client (session.sh, in a namespace of its own)"
while IFS= read -r line; do
  echo "$line"
  case $line in
    'ok - '*) passed=$((passed + 1)) ;;
    'not ok - '*) failed=$((failed + 1)) ;;
  esac
done < <(QM_ROOT="$root" QM_WORK="$work/session" QM_VERSION="$version" QM_TEST_UID="$test_uid" \
  unshare --net --mount "$here/session.sh" 2>&1)

# --- Purge.
rm -f "$helper"
if out=$(dpkg --purge "$name" 2>&1); then
  installed=0
  ok "dpkg --purge removes the package"
else
  notok "dpkg --purge removes the package" "$out"
fi
left_behind() {
  local p bad=0
  grep -qx 'not-installed\|' <<<"$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null)" ||
    { echo "dpkg still knows $name"; bad=1; }
  while read -r p; do
    if grep -qxF "$p" "$work/paths-before"; then
      [ -e "$p" ] || { echo "removed a path that was there before: $p"; bad=1; }
    elif [ -e "$p" ] || [ -L "$p" ]; then
      echo "left behind: $p"
      bad=1
    fi
  done <"$work/dpkg-L"
  return $bad
}
check "nothing of the package is left (the paths dpkg -L listed are gone)" left_behind
member_data() {
  ls -d "$work/session/home/.config/Qira Morvik/settings.json" \
    "$work/session/home/.config/autostart/$name.desktop" \
    "$work/session/home/.local/share/qiramorvik-vpn/webview" \
    "$work/session/home/.local/share/qiramorvik-vpn/logs/singbox.log"
}
check "the member's data under their home stays" member_data
finish
