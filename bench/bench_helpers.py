"""bench_helpers: what the benchmark scripts share (smtp_bench.py, speed_final_dot.py,
reception_memory.py and e2e/run import it from the folder of smtp_bench.py).

  BenchError, Terminated, on_signal   a failed run, and a signal turned into an exception
  plain_message, wire_form            the plain message of about 2 KB and its DATA text
  Processes                           what a benchmark starts, ended by pid (with the servers that
                                      dvrecv starts), become_subreaper, alive, children_of
  servers_of                          the smtprv.exe processes a dvrecv started
  program_pids, vm_hwm_kib            the pids that run a program (by /proc/PID/exe), a pid's VmHWM
  wait_for, read_text, tail           bounded waits and the logs they read
  count_new, check_arrived            the messages in a Maildir's new/
  SERVER_PROGRAMS, has_programs,      where dvrecv, smtprv.exe and winsock.dll are; which python3
  find_bin_dir,                       has aiosmtpd
  find_python_with_aiosmtpd
  loopback, bounded_int, positive,    argparse types: loopback addresses only, bounded numbers
  non_negative, port_number

Every wait has a limit and raises BenchError when it passes; nothing here prints.
"""
import argparse
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
PLAIN_SIZE = 2 * 1024
SERVER_PROGRAMS = ("dvrecv", "smtprv.exe", "winsock.dll")


class BenchError(Exception):
    pass


class Terminated(Exception):
    pass


def on_signal(signum, _frame):
    raise Terminated(f"signal {signum}")


# ---- messages ------------------------------------------------------------------------------------


def plain_message(i, rng):
    words = ["mail", "server", "message", "record", "loopback", "benchmark", "line", "text", "receive"]
    head = (f"From: Sender {i} <sender{i}@bench.example>\r\nTo: rcpt@bench.example\r\n"
            f"Subject: plain message {i}\r\nDate: Tue, 1 Jul 2025 10:00:00 +0000\r\n"
            f"Message-ID: <plain.{i}@bench.example>\r\n\r\n")
    lines = []
    size = len(head)
    while size < PLAIN_SIZE:
        line = " ".join(rng.choice(words) for _ in range(10))
        if rng.random() < 0.05:
            line = "." + line  # a leading dot, stuffed on the wire
        lines.append(line)
        size += len(line) + 2
    return (head + "\r\n".join(lines) + "\r\n").encode("ascii")


def wire_form(message):
    """The DATA text of a message: leading dots doubled, ended by the lone full stop."""
    lines = message.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n" for line in lines) + b".\r\n"



# ---- processes -----------------------------------------------------------------------------------


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and int(fields[1]) == pid:
            found.append(int(entry))
    return found


def servers_of(pid):
    """The pids of the smtprv.exe processes that pid (a dvrecv) started. dvrecv runs each server from a
    link or copy of the program in its own work folder, so the path given with --server is not the
    one in /proc/PID/exe: the server is known by its parent and its program's name."""
    found = []
    for child in children_of(pid):
        try:
            exe = os.readlink(f"/proc/{child}/exe")
        except OSError:
            continue
        if os.path.basename(exe) == "smtprv.exe":
            found.append(child)
    return found


def become_subreaper():
    """Servers whose dvrecv has ended become our children, so that we can reap them."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def alive(pid):
    try:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return False
    except ChildProcessError:
        pass  # not (yet) our child
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Processes:
    """What the benchmark started, ended by pid: the Popen objects and the servers dvrecv started."""

    def __init__(self):
        self.popens = []
        self.adopted = set()
        self.programs = set()

    def start(self, argv, cwd, out, env):
        with open(out, "wb") as f:
            p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                 env=env)
        self.popens.append(p)
        return p

    def adopt_children(self, p):
        """Takes on p's children, the children left to us (see become_subreaper) and every process
        that runs one of our programs (private copies in our temporary directory)."""
        started = {q.pid for q in self.popens}
        found = children_of(p.pid) + children_of(os.getpid())
        if self.programs:
            found += [pid for _, pid in program_pids(lambda exe: exe in self.programs)]
        self.adopted.update(pid for pid in found if pid not in started)

    def end(self, p, limit=5.0):
        """Ends one started process (SIGTERM, then SIGKILL); its exit status."""
        self.adopt_children(p)
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(limit)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(limit)
        return p.returncode

    def end_all(self):
        for p in self.popens:
            self.end(p)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            left = [pid for pid in self.adopted if alive(pid)]
            for pid in left:
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            deadline = time.monotonic() + 3
            while any(alive(pid) for pid in left) and time.monotonic() < deadline:
                time.sleep(0.02)
        # Reaps what was left to us; every Popen has been waited for by now.
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break


def program_pids(wanted):
    """(program path, pid) of every process whose /proc/PID/exe satisfies wanted(path), in /proc's
    order."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            exe = os.readlink(f"/proc/{entry}/exe") if entry.isdigit() else ""
        except OSError:
            continue
        if exe and wanted(exe):
            found.append((exe, int(entry)))
    return found


def vm_hwm_kib(pid):
    """The peak resident memory of pid in KiB, or 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_for(what, test, limit, step=0.02):
    deadline = time.monotonic() + limit
    while not test():
        if time.monotonic() > deadline:
            raise BenchError(f"no {what} within {limit:.0f} s")
        time.sleep(step)


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def tail(path, lines=15):
    return "\n".join(read_text(path).splitlines()[-lines:])


def count_new(maildir):
    try:
        return len(os.listdir(os.path.join(maildir, "new")))
    except OSError:
        return 0


def check_arrived(maildir, count, limit):
    try:
        wait_for(f"{count} messages in {maildir}/new", lambda: count_new(maildir) >= count, limit, 0.05)
    except BenchError:
        raise BenchError(f"{count_new(maildir)} of {count} messages arrived in {maildir}/new")
    if count_new(maildir) != count:
        raise BenchError(f"{count_new(maildir)} files in {maildir}/new, sent {count}")


# ---- set-up --------------------------------------------------------------------------------------


def has_programs(d):
    return all(os.path.exists(os.path.join(d, f)) for f in SERVER_PROGRAMS)


def find_bin_dir(given):
    candidates = [given] if given else [HERE, os.environ.get("BIN_DIR", ""), os.path.join(TOP, "build", "bin")]
    for d in candidates:
        if d and has_programs(d):
            return os.path.abspath(d)
    return None


def find_python_with_aiosmtpd():
    """Debian's python3-aiosmtpd belongs to /usr/bin/python3, which may not be the python3 on PATH."""
    for python in ("/usr/bin/python3", shutil.which("python3"), sys.executable):
        if not python or not os.path.exists(python):
            continue
        try:
            r = subprocess.run([python, "-c", "import aiosmtpd"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if r.returncode == 0:
            return python
    return None


def loopback(text):
    try:
        packed = socket.inet_aton(text)
    except OSError:
        raise argparse.ArgumentTypeError(f"not an IPv4 address: {text}")
    if packed[0] != 127 or text.count(".") != 3:
        raise argparse.ArgumentTypeError(f"only loopback addresses (127.0.0.0/8), not {text}")
    return text


def bounded_int(low, high):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text}")
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is not in {low}..{high}")
        return value

    return parse


positive = bounded_int(1, 10**7)
non_negative = bounded_int(0, 10**7)
port_number = bounded_int(1, 65535)
