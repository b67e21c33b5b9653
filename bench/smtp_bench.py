#!/usr/bin/env python3
"""smtp_bench: the whole system end to end against aiosmtpd, side by side in one run.

For each system the same N messages (plain texts of about 2 KB and MIME messages with a 50 KB
attachment in base64) go over ONE SMTP connection, each on a loopback address of its own:

  ours      dvrecv, which starts smtprv.exe; every message ends up in dvrecv's Maildir (new/), synced;
            its attachment is decoded into the download directory and removed once stored
  aiosmtpd  python3 -m aiosmtpd -n -l HOST:PORT -c aiosmtpd.handlers.Mailbox DIR (Debian's
            python3-aiosmtpd), the same kind of store: one file per message in DIR/new

The client is a plain socket dialogue without pipelining (HELO, then MAIL, RCPT, DATA and the
dot-stuffed message per message, QUIT), prepared before the clock starts. The wall time runs from the
connection to the reply to QUIT; then all N messages must be in new/. Prints messages per second and
MB/s (10^6 bytes of message text) per system and, as its last line, "ratio smtp_messages = X.XX"
(ours / aiosmtpd; above 1 means ours is faster).

Installs nothing; says what is missing and exits 2. Every process it starts is ended by its pid, every
wait has a limit, and its temporary directory is removed (unless --keep). Exit status 1 when a run
fails (a refused message, a missing file in new/, a time limit).
"""
import argparse
import base64
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_helpers import (BenchError, Processes, Terminated, become_subreaper, check_arrived,  # noqa: E402
                           find_bin_dir, find_python_with_aiosmtpd, loopback, non_negative, on_signal,
                           plain_message, port_number, positive, read_text, tail, wait_for, wire_form)

ATTACHMENT_SIZE = 50 * 1024


# ---- messages ------------------------------------------------------------------------------------


def mime_message(i, rng):
    boundary = f"=_bench_{i}_boundary"
    attachment = base64.encodebytes(rng.randbytes(ATTACHMENT_SIZE)).replace(b"\n", b"\r\n")
    head = (f"From: sender{i}@bench.example\r\nTo: rcpt@bench.example\r\nSubject: attachment {i}\r\n"
            f"Date: Tue, 1 Jul 2025 10:00:00 +0000\r\nMessage-ID: <mime.{i}@bench.example>\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"{boundary}\"\r\n\r\n"
            f"This is a multi-part message in MIME format.\r\n\r\n"
            f"--{boundary}\r\nContent-Type: text/plain; charset=us-ascii\r\n"
            f"Content-Transfer-Encoding: 7bit\r\n\r\nThe data of run {i} is attached.\r\n\r\n"
            f"--{boundary}\r\nContent-Type: application/octet-stream; name=\"data{i}.bin\"\r\n"
            f"Content-Transfer-Encoding: base64\r\n"
            f"Content-Disposition: attachment; filename=\"data{i}.bin\"\r\n\r\n")
    return head.encode("ascii") + attachment + f"\r\n--{boundary}--\r\n".encode("ascii")


def is_mime(i, mime_every):
    return mime_every > 0 and i % mime_every == mime_every - 1


def make_messages(count, mime_every):
    rng = random.Random(20250701)
    return [mime_message(i, rng) if is_mime(i, mime_every) else plain_message(i, rng) for i in range(count)]


# ---- SMTP client ---------------------------------------------------------------------------------


class Client:
    """A blocking SMTP dialogue that must end by a deadline (time.monotonic())."""

    def __init__(self, host, port, deadline):
        self.deadline = deadline
        self.sock = socket.create_connection((host, port), timeout=self.remaining())
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def remaining(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise BenchError("the run took longer than its time limit (--timeout)")
        return left

    def reply(self):
        """One whole reply (the lines of a multi-line one joined); its code."""
        while True:
            end = self.buffer.find(b"\r\n")
            while end >= 0:
                line = self.buffer[:end]
                self.buffer = self.buffer[end + 2:]
                if len(line) < 4 or line[3:4] != b"-":
                    if len(line) < 3 or not line[:3].isdigit():
                        raise BenchError(f"not an SMTP reply: {line!r}")
                    return int(line[:3]), line
                end = self.buffer.find(b"\r\n")
            self.sock.settimeout(self.remaining())
            data = self.sock.recv(65536)
            if not data:
                raise BenchError("the server closed the connection")
            self.buffer += data

    def command(self, data, want):
        self.sock.settimeout(self.remaining())
        self.sock.sendall(data)
        code, line = self.reply()
        if code != want:
            raise BenchError(f"{data[:40]!r}... answered {line!r}, expected {want}")

    def close(self):
        self.sock.close()


def send_all(host, port, wires, timeout):
    """Sends every message over one connection; the wall time from connecting to the reply to QUIT."""
    start = time.perf_counter()
    try:
        client = Client(host, port, time.monotonic() + timeout)
    except OSError as e:
        raise BenchError(f"cannot connect to {host}:{port}: {e}")
    try:
        code, line = client.reply()
        if code != 220:
            raise BenchError(f"greeting {line!r}")
        client.command(b"HELO bench.example\r\n", 250)
        for wire in wires:
            client.command(b"MAIL FROM:<sender@bench.example>\r\n", 250)
            client.command(b"RCPT TO:<rcpt@bench.example>\r\n", 250)
            client.command(b"DATA\r\n", 354)
            client.command(wire, 250)
        client.command(b"QUIT\r\n", 221)
    except OSError as e:
        raise BenchError(f"the connection to {host}:{port} failed: {e}")
    finally:
        client.close()
    return time.perf_counter() - start


# ---- the two systems -----------------------------------------------------------------------------


def run_ours(args, root, wires, procs):
    """dvrecv (and through it smtprv.exe) on its own directories, runtime directory and address."""
    base = os.path.join(root, "ours")
    work, runtime, bindir = (os.path.join(base, d) for d in ("work", "runtime", "bin"))
    downloads, spool, maildir = (os.path.join(base, d) for d in ("DL", "spool", "Maildir"))
    for d in (work, runtime, bindir, downloads, spool):
        os.makedirs(d)
    os.chmod(runtime, 0o700)
    # A private copy of the server: its DDE trace is written beside it.
    server = os.path.join(bindir, "smtprv.exe")
    shutil.copy2(os.path.join(args.bin_dir, "smtprv.exe"), server)
    procs.programs.add(server)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    if args.port != 25:
        env["DORVANE_WINSOCK_PORTMAP"] = f"25={args.port}"
    else:
        env.pop("DORVANE_WINSOCK_PORTMAP", None)
    out = os.path.join(base, "dvrecv.out")
    argv = [os.path.join(args.bin_dir, "dvrecv"), "--server", server,
            "--work-dir", work, "--mail-host", args.ours_host, "--winsock-dir", args.bin_dir,
            "--server-log", os.path.join(base, "server.out"), "--download-dir", downloads,
            "--spool-dir", spool, "--maildir", maildir, "--verbose"]  # the notices tell when it listens
    p = procs.start(argv, base, out, env)
    try:
        wait_for("'Progress: Waiting ..' from dvrecv",
                 lambda: "Progress: Waiting ..\n" in read_text(out) or p.poll() is not None, args.start_timeout)
        if p.poll() is not None:
            raise BenchError(f"dvrecv ended with status {p.returncode}")
        procs.adopt_children(p)
        seconds = send_all(args.ours_host, args.port, wires, args.timeout)
        check_arrived(maildir, len(wires), args.timeout)
        # dvrecv removes a stored message's decoded attachments once its answer has gone out and it
        # is idle, so the last ones may still be there for a moment: every one must go within the limit.
        try:
            wait_for(f"empty {downloads}", lambda: not os.listdir(downloads), args.timeout, 0.02)
        except BenchError:
            raise BenchError(f"{len(os.listdir(downloads))} attachment files left in {downloads} after storing")
        try:
            status = p.wait(args.timeout)
        except subprocess.TimeoutExpired:
            raise BenchError(f"dvrecv did not end within {args.timeout:.0f} s after QUIT")
        if status != 0:
            raise BenchError(f"dvrecv ended with status {status}")
        return seconds
    except BenchError as e:
        raise BenchError(f"ours: {e}\n--- dvrecv output:\n{tail(out)}\n--- server log:\n"
                         f"{tail(os.path.join(work, 'smtprv.log'))}")
    finally:
        procs.end(p)


def run_aiosmtpd(args, root, wires, procs):
    base = os.path.join(root, "aiosmtpd")
    maildir = os.path.join(base, "Maildir")
    os.makedirs(base)
    out = os.path.join(base, "aiosmtpd.out")
    argv = [args.python, "-m", "aiosmtpd", "-n", "-l", f"{args.theirs_host}:{args.port}", "-c",
            "aiosmtpd.handlers.Mailbox", maildir]
    p = procs.start(argv, base, out, dict(os.environ))
    try:
        # Ready once it listens; a probe connection is harmless here, since aiosmtpd serves many.
        def listening():
            if p.poll() is not None:
                return True
            try:
                socket.create_connection((args.theirs_host, args.port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_for(f"listening aiosmtpd on {args.theirs_host}:{args.port}", listening, args.start_timeout, 0.05)
        if p.poll() is not None:
            raise BenchError(f"it ended with status {p.returncode}")
        seconds = send_all(args.theirs_host, args.port, wires, args.timeout)
        check_arrived(maildir, len(wires), args.timeout)
        return seconds
    except BenchError as e:
        raise BenchError(f"aiosmtpd: {e}\n--- its output:\n{tail(out)}")
    finally:
        procs.end(p)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--messages", type=positive, default=2000, help="messages per system (2000)")
    parser.add_argument("--mime-every", type=non_negative, default=2,
                        help="every K-th message carries the 50 KB attachment (2; 0: none)")
    parser.add_argument("--bin-dir", help="where dvrecv, smtprv.exe and winsock.dll are "
                        "(default: beside this script, $BIN_DIR, build/bin)")
    parser.add_argument("--ours-host", type=loopback, default="127.77.0.1", help="(127.77.0.1)")
    parser.add_argument("--theirs-host", type=loopback, default="127.77.0.2", help="aiosmtpd's (127.77.0.2)")
    parser.add_argument("--port", type=port_number, default=None,
                        help="SMTP port (25 as root; otherwise 2525, mapped for ours)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="limit of each run and each wait, s (60 + 0.5 per message)")
    parser.add_argument("--start-timeout", type=float, default=30, help="limit of a server's start, s")
    parser.add_argument("--only", choices=("ours", "aiosmtpd"), help="run one system only (no ratio)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()
    if args.port is None:
        args.port = 25 if os.geteuid() == 0 else 2525
    if args.timeout is None:
        args.timeout = 60 + 0.5 * args.messages
    if args.ours_host == args.theirs_host:
        parser.error("the two systems need addresses of their own")

    missing = []
    if args.only != "aiosmtpd":
        args.bin_dir = find_bin_dir(args.bin_dir)
        if not args.bin_dir:
            missing.append("dvrecv, smtprv.exe and winsock.dll: build them first (cmake --preset default && "
                           "cmake --build --preset default), or name their directory with --bin-dir")
    if args.only != "ours":
        args.python = find_python_with_aiosmtpd()
        if not args.python:
            missing.append("aiosmtpd: apt-get install -y python3-aiosmtpd (scripts/install-deps.sh installs it)")
    if missing:
        for m in missing:
            print(f"smtp_bench: missing {m}", file=sys.stderr)
        return 2

    messages = make_messages(args.messages, args.mime_every)
    wires = [wire_form(m) for m in messages]
    total = sum(len(m) for m in messages)
    mime_count = sum(1 for i in range(args.messages) if is_mime(i, args.mime_every))
    args.attachments = mime_count
    print(f"{args.messages} messages over one connection each ({args.messages - mime_count} plain of ~2 KB, "
          f"{mime_count} with a 50 KB attachment), {total / 1e6:.1f} MB")

    become_subreaper()
    root = tempfile.mkdtemp(prefix="smtp-bench-")
    procs = Processes()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    results = {}
    runs = [("ours", run_ours, args.ours_host), ("aiosmtpd", run_aiosmtpd, args.theirs_host)]
    status = 0
    try:
        for name, run, host in runs:
            if args.only and args.only != name:
                continue
            seconds = run(args, root, wires, procs)
            results[name] = seconds
            print(f"{name:9} {host}:{args.port}  {seconds:8.2f} s  {args.messages / seconds:9.1f} messages/s  "
                  f"{total / 1e6 / seconds:7.2f} MB/s", flush=True)
    except BenchError as e:
        print(f"smtp_bench: {e}", file=sys.stderr)
        status = 1
    except Terminated as e:
        print(f"smtp_bench: stopped by {e}", file=sys.stderr)
        status = 1
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        procs.end_all()
        if args.keep:
            print(f"smtp_bench: kept {root}", file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)
            if status:
                print("smtp_bench: --keep keeps the directories and logs of a run", file=sys.stderr)
    if status == 0 and len(results) == 2:
        print(f"ratio smtp_messages = {results['aiosmtpd'] / results['ours']:.2f}")
    return status


if __name__ == "__main__":
    sys.exit(main())
