"""What the message scripts of the process tests share: one SMTP session through smtplib, the parse of
a stored message, a checker that prints "got X, want Y" for each mismatch, and the dispatch of the
command line to one function of the script.

  send_session(host, helo, send)  opens an SMTP session with host:25, greets with helo, calls
                                  send(client) and quits; smtplib raises on any refused step
  parse(raw)                      the email package's view of the bytes of one stored message
  Checker                         counts and prints mismatches; status() is the exit status
  run(commands)                   calls commands[argv[1]](*argv[2:]); 2 for an unknown command"""
import email
import email.policy
import smtplib
import sys


def send_session(host, helo, send):
    client = smtplib.SMTP(host, 25, timeout=60)
    client.helo(helo)
    send(client)
    client.quit()
    return 0


def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


class Checker:
    def __init__(self):
        self.failures = 0

    def eq(self, what, got, want):
        if got != want:
            self.failures += 1
            print(f"{what}: got {got!r}, want {want!r}")

    def status(self):
        return 1 if self.failures else 0


def run(commands):
    command = commands.get(sys.argv[1]) if len(sys.argv) > 1 else None
    if command is None:
        return 2
    return command(*sys.argv[2:])
