#!/usr/bin/env python3
"""One SMTP session with python's smtplib against HOST port 25: the library's own EHLO-then-HELO
start, an envelope, unsupported commands and a reset, then QUIT. Prints one line per reply,
"step code text", for the test to compare."""
import smtplib
import sys


def main():
    host = sys.argv[1]
    client = smtplib.SMTP(host, 25, timeout=30)
    # smtplib tries EHLO first and falls back to HELO when it is refused.
    client.ehlo_or_helo_if_needed()
    print("esmtp", client.does_esmtp)
    print("helo", client.helo_resp.decode())
    steps = [
        ("mail", lambda: client.mail("sender@python.example")),
        ("rcpt", lambda: client.rcpt("rcpt@python.example")),
        ("noop", lambda: client.noop()),
        ("vrfy", lambda: client.verify("someone")),
        ("rset", lambda: client.rset()),
        ("quit", lambda: client.quit()),
    ]
    for name, step in steps:
        code, text = step()
        print(name, code, text.decode())


if __name__ == "__main__":
    main()
