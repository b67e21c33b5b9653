#!/usr/bin/env python3
"""reception_memory: the server's peak memory (VmHWM) while it receives one large message.

For each case a fresh dvrecv starts a fresh smtprv.exe on a loopback address of its own; a plain
socket client sends HELO, one message and, after its reply, reads the server's VmHWM from
/proc/PID/status, then QUIT. Cases (sizes in MiB of text):

  mime-3x100   a MIME message of three text/plain parts of 100 MiB each (beyond the 64 MiB bound of
               text held in memory: 552)
  mime-3x21    three text parts of 21 MiB each, just under that bound (250)
  plain-16     a plain body just under its 16 MiB bound (250)
  attach-200   a 200 MiB attachment in base64 (250; decoded into the download directory)
  small        a message of a few lines, for the server's own size

Prints one line per case: the reply code, the bytes sent, VmHWM in MiB and the wall time. Installs
nothing; says what is missing and exits 2. Every process it starts is ended by its pid, every wait
has a limit, and its temporary directory is removed (unless --keep). Exit status 1 when a case gets
another reply than the one it expects.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_helpers import BenchError, find_bin_dir, loopback, read_text, servers_of, vm_hwm_kib, wait_for  # noqa: E402

MIB = 1024 * 1024

def text_lines(size, char):
    line = (char * 998 + "\r\n").encode("ascii")
    return line * (size // len(line) + 1)


def mime_texts(parts, size):
    head = (b"Subject: texts\r\nMime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=sep\r\n\r\n")
    body = b"".join(b"--sep\r\nContent-Type: text/plain\r\n\r\n" + text_lines(size, "t") for _ in range(parts))
    return head + body + b"--sep--\r\n"


def plain(size):
    return b"Subject: plain\r\n\r\n" + text_lines(size, "p")


def attachment(size):
    line = b"Q" * 76 + b"\r\n"  # 57 bytes once decoded
    head = (b"Subject: attached\r\nMime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=sep\r\n\r\n"
            b"--sep\r\nContent-Type: text/plain\r\n\r\nthe text\r\n"
            b"--sep\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n"
            b"Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n")
    return head + line * (size // 57 + 1) + b"--sep--\r\n"


CASES = {
    "mime-3x100": (lambda: mime_texts(3, 100 * MIB), "552"),
    "mime-3x21": (lambda: mime_texts(3, 21 * MIB), "250"),
    "plain-16": (lambda: plain(16 * MIB - 64 * 1024), "250"),
    "attach-200": (lambda: attachment(200 * MIB), "250"),
    "small": (lambda: b"Subject: small\r\n\r\nsmall body\r\n", "250"),
}


class Client:
    def __init__(self, host, port, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.pending = b""

    def reply(self):
        while b"\r\n" not in self.pending:
            data = self.sock.recv(65536)
            if not data:
                raise BenchError("the server closed the connection")
            self.pending += data
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line.decode("ascii", "replace")

    def command(self, text):
        self.sock.sendall(text.encode("ascii") + b"\r\n")
        return self.reply()

    def close(self):
        self.sock.close()


def server_pid(client):
    """The server the dvrecv client started (one without --keep-serving), or None."""
    found = servers_of(client.pid)
    return found[0] if found else None


def end(pid):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except OSError:
            return
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    return
            except ChildProcessError:
                try:
                    os.kill(pid, 0)
                except OSError:
                    return
            time.sleep(0.02)


def run_case(args, root, name, message, host):
    base = os.path.join(root, name)
    dirs = {d: os.path.join(base, d) for d in ("work", "runtime", "bin", "DL", "spool", "Maildir")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    os.chmod(dirs["runtime"], 0o700)
    server = os.path.join(dirs["bin"], "smtprv.exe")
    shutil.copy2(os.path.join(args.bin_dir, "smtprv.exe"), server)
    env = dict(os.environ, XDG_RUNTIME_DIR=dirs["runtime"])
    if args.port != 25:
        env["DORVANE_WINSOCK_PORTMAP"] = f"25={args.port}"
    out = os.path.join(base, "dvrecv.out")
    argv = [os.path.join(args.bin_dir, "dvrecv"), "--server", server, "--work-dir", dirs["work"],
            "--mail-host", host, "--winsock-dir", args.bin_dir, "--download-dir", dirs["DL"],
            "--spool-dir", dirs["spool"], "--maildir", dirs["Maildir"], "--verbose"]  # tells when it listens
    with open(out, "wb") as f:
        client = subprocess.Popen(argv, cwd=base, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                  env=env)
    pid = None
    try:
        wait_for("'Progress: Waiting ..' from dvrecv",
                 lambda: "Progress: Waiting ..\n" in read_text(out) or client.poll() is not None, 30)
        pid = server_pid(client)
        if client.poll() is not None or pid is None:
            raise BenchError(f"dvrecv ended or started no server:\n{read_text(out)[-2000:]}")
        peer = Client(host, args.port, args.timeout)
        peer.reply()
        peer.command("HELO bench.example")
        peer.command("MAIL FROM:<a@bench.example>")
        peer.command("RCPT TO:<b@bench.example>")
        if not peer.command("DATA").startswith("354"):
            raise BenchError("DATA refused")
        start = time.monotonic()
        peer.sock.sendall(message + b".\r\n")
        reply = peer.reply()
        seconds = time.monotonic() - start
        peak = vm_hwm_kib(pid)
        if not peak:
            raise BenchError(f"no VmHWM for pid {pid}")
        peer.command("QUIT")
        peer.close()
        client.wait(args.timeout)
        return reply, peak, seconds
    finally:
        if client.poll() is None:
            end(client.pid)
        if pid is not None:
            end(pid)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", help="where dvrecv, smtprv.exe and winsock.dll are "
                        "(default: beside this script, $BIN_DIR, build/bin)")
    parser.add_argument("--host", type=loopback, default="127.78.0.1", help="first address (127.78.0.1)")
    parser.add_argument("--port", type=int, default=None, help="SMTP port (25 as root; otherwise 2525)")
    parser.add_argument("--timeout", type=float, default=300, help="limit of each wait, s (300)")
    parser.add_argument("--case", action="append", choices=sorted(CASES), help="run only these cases")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()
    if args.port is None:
        args.port = 25 if os.geteuid() == 0 else 2525
    args.bin_dir = find_bin_dir(args.bin_dir)
    if not args.bin_dir:
        print("reception_memory: missing dvrecv, smtprv.exe and winsock.dll: build them first, or name "
              "their directory with --bin-dir", file=sys.stderr)
        return 2

    root = tempfile.mkdtemp(prefix="reception-memory-")
    status = 0
    try:
        host = list(map(int, args.host.split(".")))
        for i, name in enumerate(args.case or CASES):
            make, want = CASES[name]
            message = make()
            address = ".".join(map(str, host[:3] + [host[3] + i]))
            reply, peak, seconds = run_case(args, root, name, message, address)
            code = reply[:3]
            print(f"{name:11} {code} (want {want})  {len(message) / MIB:8.1f} MiB sent  VmHWM {peak / 1024:8.1f} MiB"
                  f"  {seconds:6.2f} s", flush=True)
            if code != want:
                status = 1
            del message
            shutil.rmtree(os.path.join(root, name), ignore_errors=True)
    except BenchError as e:
        print(f"reception_memory: {e}", file=sys.stderr)
        status = 1
    finally:
        if args.keep:
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
