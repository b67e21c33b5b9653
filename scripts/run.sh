#!/usr/bin/env bash
# The main job: dvrecv starts smtprv.exe in a working directory of its own and serves one SMTP
# connection after another on the mail host (127.0.0.1 unless MAIL_HOST is set) until Ctrl-C. Port 25
# for root; for everybody else dvrecv maps it to 2525 (PORT=N, or --port N, chooses another) and says
# where to connect. Messages are stored in the Maildir <work>/Maildir, attachments land in <work>/DL,
# large records pass through <work>/spool (dvrecv makes the folders). Further arguments go to dvrecv.
# The programs come from build/bin (BIN_DIR), where `cmake --build --preset default` puts dvrecv,
# smtprv.exe and winsock.dll and nothing else; the tests and benchmarks build with scripts/test.sh.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BIN_DIR:-$top/build/bin}"
work="${WORK_DIR:-$top/run}"
host="${MAIL_HOST:-127.0.0.1}"
if [ ! -x "$bin/dvrecv" ]; then
  echo "run.sh: $bin/dvrecv is missing: build the programs first" \
       "(cmake --preset default && cmake --build --preset default)" >&2
  exit 1
fi
mkdir -p "$work"
work="$(cd "$work" && pwd)"
port=()
if [ -n "${PORT:-}" ]; then port=(--port "$PORT"); fi
echo "working directory: $work" >&2
exec "$bin/dvrecv" --keep-serving --work-dir "$work" --mail-host "$host" ${port[@]+"${port[@]}"} \
  --download-dir "$work/DL" --spool-dir "$work/spool" --maildir "$work/Maildir" "$@"
