#!/usr/bin/env python3
"""The messages of the Maildir tests, sent with smtplib and read back with Python's mailbox.Maildir.

  maildir_messages.py send HOST       sends the plain, attachment, nested and large messages
  maildir_messages.py check MAILDIR   reads every message in MAILDIR with mailbox.Maildir and checks
                                      the delivery fields, LF line ends, the bodies and the bytes of
                                      every attachment
  maildir_messages.py one HOST SUBJECT  sends one message with a small attachment named a.bin

Prints what differs and exits 1 on a mismatch."""
import email.utils
import mailbox
import os
import sys
from email.message import EmailMessage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
from mail_script import Checker, parse, run, send_session  # noqa: E402

SENDER = "sender@maildir.example"
RECIPIENT = "rcpt@maildir.example"
HELO = "peer.maildir.example"

BINARY = bytes(range(256)) * 400 + b"end"          # above 30,000 bytes: the hand-over file
SMALL = bytes(range(255, -1, -1)) * 4
TEXT_ATTACHMENT = "line one\nline two with trailing space \n" + "long " * 100 + "\nno end"
LONG_TEXT = "A quoted-printable line " + "x" * 300 + " end\nsecond line caf\u00e9\n"


def plain():
    msg = EmailMessage()
    msg["From"] = SENDER
    msg["To"] = RECIPIENT
    msg["Subject"] = "plain"
    msg.set_content("The start of the body.\n.a dot\nlast\n")
    return msg


def with_attachment():
    msg = EmailMessage()
    msg["From"] = SENDER
    msg["To"] = RECIPIENT
    msg["Subject"] = "binary attachment"
    msg.set_content("See the attachment.\n")
    msg.add_attachment(BINARY, maintype="application", subtype="octet-stream", filename="big.bin")
    return msg


def nested():
    msg = EmailMessage()
    msg["From"] = SENDER
    msg["To"] = RECIPIENT
    msg["Subject"] = "nested"
    msg.set_content(LONG_TEXT, cte="quoted-printable")
    msg.add_alternative("<p>html</p>\n", subtype="html")
    msg.make_mixed()
    msg.add_attachment(SMALL, maintype="image", subtype="png", filename="small.png")
    msg.add_attachment(TEXT_ATTACHMENT.encode(), maintype="application", subtype="x-notes",
                       filename="notes.txt", cte="quoted-printable")
    return msg


MESSAGES = [plain, with_attachment, nested]
# What each message's attachments must hold, by file name.
ATTACHMENTS = {
    "plain": {},
    "binary attachment": {"big.bin": BINARY},
    "nested": {"small.png": SMALL, "notes.txt": TEXT_ATTACHMENT.encode()},
}
TEXTS = {
    "plain": "The start of the body.\n.a dot\nlast\n",
    "binary attachment": "See the attachment.\n",
    "nested": LONG_TEXT,
}


def send(host):
    def messages(client):
        for make in MESSAGES:
            client.send_message(make(), SENDER, [RECIPIENT])
    return send_session(host, HELO, messages)


def send_one(host, subject):
    msg = EmailMessage()
    msg["Subject"] = subject
    msg.set_content("one\n")
    msg.add_attachment(SMALL, maintype="application", subtype="octet-stream", filename="a.bin")
    return send_session(host, HELO, lambda client: client.send_message(msg, SENDER, [RECIPIENT]))


def check(path):
    c = Checker()
    box = mailbox.Maildir(path, factory=None, create=False)
    seen = {}
    for key in box.keys():
        raw = box.get_bytes(key)
        c.eq(f"{key}: CR in the file", b"\r" in raw, False)
        c.eq(f"{key}: x-fullname in the file", b"x-fullname" in raw.lower(), False)
        msg = parse(raw)
        subject = msg["Subject"]
        seen[subject] = seen.get(subject, 0) + 1
        c.eq(f"{subject}: first field", raw.split(b"\n", 1)[0], b"Return-Path: <" + SENDER.encode() + b">")
        c.eq(f"{subject}: Delivered-To", msg["Delivered-To"], RECIPIENT)
        received = msg["Received"] or ""
        c.eq(f"{subject}: Received", received.startswith(f"from {HELO} by ") and " with SMTP; " in received,
             True)
        c.eq(f"{subject}: Received date", email.utils.parsedate_to_datetime(received.rsplit(";", 1)[-1]) is None,
             False)
        body = msg.get_body(preferencelist=("plain",))
        c.eq(f"{subject}: text", body.get_content() if body else None, TEXTS.get(subject))
        files = {part.get_filename(): part.get_content() for part in msg.iter_attachments()}
        for part in msg.walk():
            if part.get_filename() and part.get_filename() not in files:
                files[part.get_filename()] = part.get_content()
        want = ATTACHMENTS.get(subject, {})
        c.eq(f"{subject}: attachments", sorted(files), sorted(want))
        for name, content in want.items():
            got = files.get(name)
            if isinstance(got, str):
                got = got.encode()
            c.eq(f"{subject}: bytes of {name}", got, content)
    c.eq("messages", seen, {subject: 1 for subject in ATTACHMENTS})
    return c.status()


if __name__ == "__main__":
    sys.exit(run({"send": send, "one": send_one, "check": check}))
