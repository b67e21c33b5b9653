#!/usr/bin/env python3
"""speed_final_dot: milliseconds per message when the peer sends the final "." in a write of its own.

An ordinary SMTP client keeps the Nagle algorithm on and may write the message text and the closing
".<CRLF>" as two writes. The second, small write then waits in the client until the server has
acknowledged the first; a server that delays its acknowledgement (some 40 ms on Linux) holds every
message that long. This benchmark sends N plain messages of about 2 KB over one connection, each
once with the text and the "." in one write ("joined") and once in two writes ("split"), the two kinds
taking turns message by message, and prints the median milliseconds from the text's write to the 250
reply for each kind.

With several --bin-dir (builds of the programs: dvrecv, smtprv.exe, winsock.dll) the builds take turns
run by run on the same loopback address, so that a change in the machine's load falls on all alike;
the last lines are "ratio final_dot_split BUILD = X.XX" (split over joined of that build; near 1
means the split write costs nothing extra).

Installs nothing. Every process it starts is ended by its pid, every wait has a limit, and its
temporary directory is removed (unless --keep). Exit status 1 when a run fails, 2 when something is
missing.
"""
import argparse
import os
import random
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_helpers as bh  # noqa: E402  (the process helpers and the plain message)


class Peer:
    """A blocking SMTP dialogue with the Nagle algorithm left on, as an ordinary client has it."""

    def __init__(self, host, port, deadline):
        self.deadline = deadline
        self.sock = socket.create_connection((host, port), timeout=self.remaining())
        self.buffer = b""

    def remaining(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise bh.BenchError("the run took longer than its time limit (--timeout)")
        return left

    def reply(self):
        while True:
            end = self.buffer.find(b"\r\n")
            if end >= 0:
                line, self.buffer = self.buffer[:end], self.buffer[end + 2:]
                if len(line) >= 4 and line[3:4] == b"-":
                    continue
                return int(line[:3]), line
            self.sock.settimeout(self.remaining())
            data = self.sock.recv(65536)
            if not data:
                raise bh.BenchError("the server closed the connection")
            self.buffer += data

    def expect(self, want, what):
        code, line = self.reply()
        if code != want:
            raise bh.BenchError(f"{what} answered {line!r}, expected {want}")

    def command(self, data, want):
        self.sock.settimeout(self.remaining())
        self.sock.sendall(data)
        self.expect(want, repr(data[:40]))

    def message(self, text, split):
        """Sends one message (MAIL to the 250 after the data); the seconds from the text to the 250."""
        self.command(b"MAIL FROM:<sender@bench.example>\r\n", 250)
        self.command(b"RCPT TO:<rcpt@bench.example>\r\n", 250)
        self.command(b"DATA\r\n", 354)
        start = time.perf_counter()
        if split:
            self.sock.sendall(text)
            self.sock.sendall(b".\r\n")
        else:
            self.sock.sendall(text + b".\r\n")
        self.expect(250, "the message")
        return time.perf_counter() - start


def run_build(args, bin_dir, root, tag, texts, procs):
    """One run against one build: the per-message seconds of each kind."""
    base = os.path.join(root, tag)
    work, runtime, bindir, downloads, spool, maildir = (
        os.path.join(base, d) for d in ("work", "runtime", "bin", "DL", "spool", "Maildir"))
    for d in (work, runtime, bindir, downloads, spool):
        os.makedirs(d)
    os.chmod(runtime, 0o700)
    server = os.path.join(bindir, "smtprv.exe")
    shutil.copy2(os.path.join(bin_dir, "smtprv.exe"), server)
    procs.programs.add(server)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    if args.port != 25:
        env["DORVANE_WINSOCK_PORTMAP"] = f"25={args.port}"
    else:
        env.pop("DORVANE_WINSOCK_PORTMAP", None)
    out = os.path.join(base, "dvrecv.out")
    argv = [os.path.join(bin_dir, "dvrecv"), "--server", server, "--work-dir", work, "--mail-host", args.host,
            "--winsock-dir", bin_dir, "--server-log", os.path.join(base, "server.out"), "--download-dir",
            downloads, "--spool-dir", spool, "--maildir", maildir, "--verbose"]  # the notices tell when it listens
    p = procs.start(argv, base, out, env)
    times = {"joined": [], "split": []}
    try:
        bh.wait_for("'Progress: Waiting ..' from dvrecv",
                    lambda: "Progress: Waiting ..\n" in bh.read_text(out) or p.poll() is not None,
                    args.start_timeout)
        if p.poll() is not None:
            raise bh.BenchError(f"dvrecv ended with status {p.returncode}")
        procs.adopt_children(p)
        peer = Peer(args.host, args.port, time.monotonic() + args.timeout)
        try:
            peer.expect(220, "the greeting")
            peer.command(b"HELO bench.example\r\n", 250)
            for i, text in enumerate(texts):
                split = i % 2 == 1
                times["split" if split else "joined"].append(peer.message(text, split))
            peer.command(b"QUIT\r\n", 221)
        finally:
            peer.sock.close()
        bh.check_arrived(maildir, len(texts), args.timeout)
        status = p.wait(args.timeout)
        if status != 0:
            raise bh.BenchError(f"dvrecv ended with status {status}")
        return times
    except (bh.BenchError, OSError, ValueError) as e:
        raise bh.BenchError(f"{tag}: {e}\n--- dvrecv output:\n{bh.tail(out)}")
    finally:
        procs.end(p)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--messages", type=bh.positive, default=200,
                        help="messages per run, half of them split (200)")
    parser.add_argument("-r", "--runs", type=bh.positive, default=3, help="runs per build (3)")
    parser.add_argument("--bin-dir", action="append", default=[],
                        help="a build's program directory; repeat to compare builds (default: beside this "
                        "script, $BIN_DIR, build/bin)")
    parser.add_argument("--host", type=bh.loopback, default="127.77.1.1", help="(127.77.1.1)")
    parser.add_argument("--port", type=bh.port_number, default=None,
                        help="SMTP port (25 as root; otherwise 2525, mapped)")
    parser.add_argument("--timeout", type=float, default=120, help="limit of each run and each wait, s")
    parser.add_argument("--start-timeout", type=float, default=30, help="limit of a server's start, s")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()
    if args.port is None:
        args.port = 25 if os.geteuid() == 0 else 2525
    builds = [bh.find_bin_dir(d) for d in args.bin_dir] if args.bin_dir else [bh.find_bin_dir(None)]
    if not all(builds):
        print("speed_final_dot: missing dvrecv, smtprv.exe or winsock.dll in a --bin-dir", file=sys.stderr)
        return 2

    rng = random.Random(20250701)
    texts = [bh.wire_form(bh.plain_message(i, rng))[:-3] for i in range(args.messages)]
    bh.become_subreaper()
    root = tempfile.mkdtemp(prefix="speed-final-dot-")
    procs = bh.Processes()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, bh.on_signal)
    results = {b: {"joined": [], "split": []} for b in builds}
    status = 0
    try:
        for run in range(args.runs):
            for k, build in enumerate(builds):
                times = run_build(args, build, root, f"{run:02}-{k}", texts, procs)
                for kind, values in times.items():
                    results[build][kind].extend(values)
        for build in builds:
            joined = statistics.median(results[build]["joined"]) * 1000
            split = statistics.median(results[build]["split"]) * 1000
            print(f"{build}: joined {joined:8.3f} ms/message  split {split:8.3f} ms/message")
        for build in builds:
            joined = statistics.median(results[build]["joined"])
            split = statistics.median(results[build]["split"])
            print(f"ratio final_dot_split {build} = {split / joined:.2f}")
    except bh.BenchError as e:
        print(f"speed_final_dot: {e}", file=sys.stderr)
        status = 1
    except bh.Terminated as e:
        print(f"speed_final_dot: stopped by {e}", file=sys.stderr)
        status = 1
    finally:
        procs.end_all()
        if args.keep:
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
