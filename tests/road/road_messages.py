#!/usr/bin/env python3
"""The messages of the road tests, sent with smtplib and checked in the Maildir with the email package.

  road_messages.py send HOST              sends the plain, MIME, dot and large messages in one session
  road_messages.py check MAILDIR DL       checks the four messages in MAILDIR/new and the attachment in DL
  road_messages.py one MAILDIR SUBJECT [BODY]  checks that exactly one message with SUBJECT (and BODY,
                                               LF line ends) is in MAILDIR/new

Prints what differs and exits 1 on a mismatch."""
import email.policy
import email.utils
import os
import re
import sys
from email.message import EmailMessage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
from mail_script import Checker, parse, run, send_session  # noqa: E402

ATTACHMENT = bytes(range(256)) * 40 + b"end"
LARGE_LINE = "large message line with some text to fill it up " * 2


def plain():
    return ("From: Sender <sender@road.example>\r\nTo: rcpt@road.example\r\nSubject: plain one\r\n"
            "Date: Tue, 1 Jul 2025 10:00:00 +0000\r\nX-Folded: first\r\n\tsecond\r\n\r\n"
            "Hello,\r\nthis is the plain body.\r\n\r\nBye\r\n")


def mime():
    msg = EmailMessage()
    msg["From"] = "sender@road.example"
    msg["To"] = "rcpt@road.example"
    msg["Subject"] = "with attachment"
    msg.set_content("The text part.\nSecond line.\n")
    msg.add_attachment(ATTACHMENT, maintype="application", subtype="octet-stream", filename="data.bin")
    return msg.as_bytes(policy=email.policy.SMTP)


def dots():
    return ("From: sender@road.example\r\nTo: rcpt@road.example\r\nSubject: dots\r\n\r\n"
            ".\r\n..\r\n.leading\r\n. \r\n")


def large():
    lines = [LARGE_LINE + str(i) for i in range(400)]
    return ("From: sender@road.example\r\nTo: rcpt@road.example\r\nSubject: large\r\n\r\n" +
            "\r\n".join(lines) + "\r\n")


def send(host):
    def messages(client):
        for body in (plain(), mime(), dots(), large()):
            refused = client.sendmail("sender@road.example", ["rcpt@road.example"], body)
            print("sent", refused)
    return send_session(host, "road.example", messages)


def delivery_order(maildir, name):
    # The client's delivery counter in the unique part of the name (after "_" or "Q"); the time the
    # file was written when the name has none.
    parts = name.split(".")
    found = re.search(r"[_Q](\d+)$", parts[1]) if len(parts) > 1 else None
    if found:
        return (0, int(found.group(1)))
    return (1, os.stat(os.path.join(maildir, "new", name)).st_mtime_ns)


def read_new(maildir):
    names = sorted(os.listdir(os.path.join(maildir, "new")), key=lambda n: delivery_order(maildir, n))
    messages = []
    for name in names:
        with open(os.path.join(maildir, "new", name), "rb") as f:
            messages.append(parse(f.read()))
    return messages


def text(part):
    return part.get_content().replace("\r\n", "\n")


def check(maildir, dl):
    c = Checker()
    msgs = read_new(maildir)
    c.eq("messages", len(msgs), 4)
    if len(msgs) != 4:
        return 1
    p, m, d, big = msgs
    c.eq("plain subject", p["Subject"], "plain one")
    c.eq("plain from", p["From"], "Sender <sender@road.example>")
    c.eq("plain to", p["To"], "rcpt@road.example")
    c.eq("plain date", email.utils.parsedate_to_datetime(p["Date"]),
         email.utils.parsedate_to_datetime("Tue, 1 Jul 2025 10:00:00 +0000"))
    c.eq("plain folded", p["X-Folded"], "first second")
    c.eq("plain body", text(p), "Hello,\nthis is the plain body.\n\nBye\n")

    c.eq("mime subject", m["Subject"], "with attachment")
    c.eq("mime type", m.get_content_type(), "multipart/mixed")
    parts = list(m.iter_parts()) if m.is_multipart() else []
    c.eq("mime parts", len(parts), 2)
    if len(parts) == 2:
        c.eq("text part", text(parts[0]), "The text part.\nSecond line.\n")
        c.eq("attachment bytes", parts[1].get_content(), ATTACHMENT)
    # The client may keep the decoded file in the download directory or take it into the Maildir only.
    saved = [n for n in os.listdir(dl)]
    c.eq("download directory", len(saved) <= 1, True)
    for name in saved:
        with open(os.path.join(dl, name), "rb") as f:
            c.eq("saved attachment", f.read(), ATTACHMENT)

    c.eq("dots subject", d["Subject"], "dots")
    # smtplib stuffs the dots and the server takes them off again.
    c.eq("dots body", text(d), ".\n..\n.leading\n. \n")

    c.eq("large subject", big["Subject"], "large")
    want = "".join(LARGE_LINE + str(i) + "\n" for i in range(400))
    c.eq("large body", text(big), want)
    return c.status()


def one(maildir, subject, body=None):
    c = Checker()
    msgs = read_new(maildir)
    c.eq("messages", [x["Subject"] for x in msgs], [subject])
    if body is not None and len(msgs) == 1:
        c.eq("body", text(msgs[0]), body)
    return c.status()


if __name__ == "__main__":
    sys.exit(run({"send": send, "check": check, "one": one}))
