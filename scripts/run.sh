#!/usr/bin/env bash
# The main job: dvrecv starts smtprv.exe in a working directory of its own and waits for one SMTP
# connection on port 25 of the mail host (127.0.0.1 unless MAIL_HOST is set). Messages are stored in
# the Maildir <work>/Maildir, attachments land in <work>/DL, large records pass through <work>/spool.
# Any further arguments go to dvrecv.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BIN_DIR:-$top/build/bin}"
work="${WORK_DIR:-$top/run}"
host="${MAIL_HOST:-127.0.0.1}"
mkdir -p "$work/DL" "$work/spool"
work="$(cd "$work" && pwd)"
if [ "$(id -u)" -ne 0 ] && [ -z "${DORVANE_WINSOCK_PORTMAP:-}" ]; then
  # Port 25 needs root; the WinSock library maps it for everybody else.
  export DORVANE_WINSOCK_PORTMAP="25=2525"
  echo "not root: SMTP port 25 is mapped to 2525 (DORVANE_WINSOCK_PORTMAP)" >&2
fi
echo "working directory: $work; point an SMTP client at $host" >&2
exec "$bin/dvrecv" --work-dir "$work" --mail-host "$host" --download-dir "$work/DL" \
  --spool-dir "$work/spool" --maildir "$work/Maildir" "$@"
