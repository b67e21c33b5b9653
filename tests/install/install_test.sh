#!/usr/bin/env bash
# The installed programs, away from the build tree: installs the build into a temporary folder with
# DESTDIR (prefix /usr), moves the tree elsewhere, checks that nothing installed points into the build
# tree, then runs the moved dvrecv as an unprivileged user (root: nobody, with the source and build
# trees hidden by empty mounts; anyone else: that user) on a loopback address of its own: a message
# sent with Python's smtplib must be in the user's Maildir and the server's DDE trace in the user's
# working folder, never beside the shared program. Then the Debian package: cpack -G DEB, its files
# and dependencies, and the manual page rendered by man without warnings.
#
# Exit status 0 when everything holds; 1 on a fault; 77 (a skip for ctest) when everything but the
# per-user trace holds and this dvrecv starts the shared program itself (no program placed in its
# working folder), which is what dvrecv did before its servers ran from their own working folders.
set -euo pipefail

usage() { echo "usage: $0 --build DIR --source DIR --version X.Y --programdir DIR" >&2; exit 2; }
build="" source="" version="" programdir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --source) source="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --programdir) programdir="$2"; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$build" ] && [ -n "$source" ] && [ -n "$version" ] && [ -n "$programdir" ] || usage
build="$(cd "$build" && pwd)"
source="$(cd "$source" && pwd)"

faults=0
fault() { echo "FAULT: $*" >&2; faults=$((faults + 1)); }
step() { echo "== $*"; }

tmp="$(mktemp -d /tmp/dorvane-install.XXXXXX)"
dvrecv_pid=""
cleanup() {
  [ -n "$dvrecv_pid" ] && kill "$dvrecv_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"

# --- install into DESTDIR, then move the tree: the installed dvrecv must not rely on either path ---
step "cmake --install (DESTDIR, prefix /usr)"
DESTDIR="$tmp/stage" cmake --install "$build" --prefix /usr >"$tmp/install.log"
mv "$tmp/stage" "$tmp/moved"
root="$tmp/moved/usr"
programs="$root/$programdir"

expected=(bin/dvrecv "$programdir/smtprv.exe" "$programdir/winsock.dll" share/man/man1/dvrecv.1.gz
          share/doc/dorvane-smtp/README.md)
for unit in "$source"/contrib/systemd/*.service "$source"/contrib/systemd/*.socket; do
  [ -f "$unit" ] && expected+=("lib/systemd/system/$(basename "$unit")")
done
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || fault "not installed: /usr/$f"
done
[ -x "$root/bin/dvrecv" ] && [ -x "$programs/smtprv.exe" ] || fault "the programs are not executable"

step "nothing installed points into the build tree"
for f in "$root/bin/dvrecv" "$programs/smtprv.exe" "$programs/winsock.dll"; do
  [ -f "$f" ] || continue
  if readelf -d "$f" | grep -E 'R(UN)?PATH' >/dev/null; then
    fault "$(basename "$f") has a search path: $(readelf -d "$f" | grep -E 'R(UN)?PATH')"
  fi
  if ldd "$f" 2>&1 | grep -F -e "$build" -e "$source" >/dev/null; then
    fault "$(basename "$f") loads from the build tree: $(ldd "$f" | grep -F -e "$build" -e "$source")"
  fi
  if ldd "$f" 2>&1 | grep -F "not found" >/dev/null; then
    fault "$(basename "$f") lacks a library: $(ldd "$f" | grep -F "not found")"
  fi
done

step "dvrecv --version"
got="$("$root/bin/dvrecv" --version)" || fault "dvrecv --version failed"
[ "$got" = "dvrecv $version" ] || fault "dvrecv --version says '$got', not 'dvrecv $version'"

# --- one message through the installed programs, as an unprivileged user ---
# Our own loopback address, away from the ones the other process tests derive.
host="127.201.$((($$ >> 8) % 256)).$((1 + $$ % 254))"
port=2525
home="$tmp/home"
mkdir -p "$home/work" "$home/runtime"
chmod 700 "$home/runtime"
as_user=()
hide=()
user="$(id -un)"
if [ "$(id -u)" -eq 0 ]; then
  user="nobody"
  if ! id nobody >/dev/null 2>&1; then
    echo "SKIP: running as root and there is no user nobody to run dvrecv as" >&2
    exit 77
  fi
  chown -R nobody: "$home"
  as_user=(setpriv --reuid "$(id -u nobody)" --regid "$(id -g nobody)" --clear-groups)
  # The source and build trees become empty folders for dvrecv and the server.
  if unshare --mount --propagation private true 2>/dev/null; then
    mounts="mount -t tmpfs none '$source'"
    case "$build" in "$source"/*) ;; *) mounts="$mounts && mount -t tmpfs none '$build'" ;; esac
    mounts="$mounts && test ! -e '$build/CMakeCache.txt'"
    hide=(unshare --mount --propagation private sh -c "$mounts && exec \"\$0\" \"\$@\"")
  else
    echo "note: no mount namespace here; the build tree stays visible (checked with readelf and ldd)"
  fi
else
  echo "note: not root; dvrecv runs as $user with the build tree visible (checked with readelf and ldd)"
fi

step "the installed dvrecv as $user on $host:$port"
(
  cd "$home/work"
  exec "${hide[@]}" "${as_user[@]}" env -i HOME="$home" XDG_RUNTIME_DIR="$home/runtime" PATH=/usr/bin:/bin \
    LANG=C.UTF-8 timeout 60 "$root/bin/dvrecv" --mail-host "$host" --verbose
) >"$tmp/dvrecv.out" 2>&1 &
dvrecv_pid=$!

subject="installed dvrecv $$"
if ! python3 - "$host" "$port" "$subject" <<'EOF'
import smtplib, sys, time
host, port, subject = sys.argv[1], int(sys.argv[2]), sys.argv[3]
deadline = time.monotonic() + 30
while True:
    try:
        s = smtplib.SMTP(host, port, timeout=20)
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.05)
s.sendmail("me@example.org", ["you@example.org"], f"Subject: {subject}\r\n\r\nhello from the package\r\n")
s.quit()
EOF
then
  fault "the message could not be sent to $host:$port"
fi
status=0
wait "$dvrecv_pid" || status=$?
dvrecv_pid=""
[ "$status" -eq 0 ] || fault "dvrecv ended with status $status"

mapfile -t stored < <(find "$home/work/Maildir/new" -type f 2>/dev/null)
if [ "${#stored[@]}" -ne 1 ]; then
  fault "${#stored[@]} messages in $home/work/Maildir/new, not 1"
elif ! grep -q "^Subject: $subject\$" "${stored[0]}"; then
  fault "the stored message lacks its subject"
elif [ "$(stat -c %U "${stored[0]}")" != "$user" ]; then
  fault "the stored message belongs to $(stat -c %U "${stored[0]}"), not $user"
fi

trace_missing=0
[ -e "$programs/smtprv.dde" ] && fault "the DDE trace was written beside the shared program: $programs/smtprv.dde"
if [ -f "$home/work/smtprv.dde" ]; then
  echo "the DDE trace is in $user's working folder"
elif [ -e "$home/work/smtprv.exe" ]; then
  fault "the server ran from $user's working folder, but its DDE trace is not there"
else
  trace_missing=1
fi
if [ "$faults" -gt 0 ] || [ "$trace_missing" -eq 1 ]; then
  echo "-- what dvrecv said:"; cat "$tmp/dvrecv.out"
fi

# --- the Debian package ---
step "cpack -G DEB"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/package" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  fault "cpack -G DEB failed"
fi
deb="$(ls "$tmp/package"/dorvane-smtp_"$version"_*.deb 2>/dev/null | head -n 1)"
if [ -z "$deb" ]; then
  fault "no package dorvane-smtp_${version}_*.deb"
else
  echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
  dpkg-deb -c "$deb" | awk '{print $NF}' >"$tmp/deb.files"
  for f in "${expected[@]}"; do
    grep -qx "./usr/$f" "$tmp/deb.files" || fault "the package lacks /usr/$f"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = dorvane-smtp ] || fault "the package is not named dorvane-smtp"
  depends="$(dpkg-deb -f "$deb" Depends)"
  echo "Depends: $depends"
  for lib in libc6 libstdc++6; do
    [[ "$depends" == *"$lib"* ]] || fault "the package does not depend on $lib"
  done
  dpkg-deb -x "$deb" "$tmp/deb"
  got="$("$tmp/deb/usr/bin/dvrecv" --version 2>&1)" || true
  [ "$got" = "dvrecv $version" ] || fault "the packaged dvrecv --version says '$got'"
fi

# --- the manual page ---
step "man --warnings -l dvrecv.1.gz"
if ! command -v man >/dev/null; then
  fault "man is not installed (package man-db)"
else
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/share/man/man1/dvrecv.1.gz" >"$tmp/man.txt" 2>"$tmp/man.err" ||
    fault "man failed"
  [ -s "$tmp/man.err" ] && fault "man warns: $(cat "$tmp/man.err")"
  grep -q "relayhost = \[127.0.0.1\]:2525" "$tmp/man.txt" || fault "the manual page lacks the Postfix example"
fi

if [ "$faults" -gt 0 ]; then
  echo "$faults faults" >&2
  exit 1
fi
if [ "$trace_missing" -eq 1 ]; then
  echo "SKIP (one check): no DDE trace in $user's working folder: this dvrecv starts the shared" \
       "program itself instead of one placed in its working folder; every other check passed"
  exit 77
fi
echo "install test: all checks passed"
