#!/usr/bin/env python3
"""Round trip of a MIME message through the server's entity tree and object stream.

Builds a message with Python's email package, lets mime_roundtrip receive it, stream it to a file,
read it back and write it out again as MIME lines, and checks that the email package parses the
output into the same tree of parts with the same decoded bytes, and that every attachment was saved
inside the download directory.
"""
import email
import email.policy
import os
import random
import subprocess
import sys
import tempfile
from email.message import EmailMessage


def build_message():
    rnd = random.Random(1996)
    binary = bytes(rnd.randrange(256) for _ in range(5000))

    msg = EmailMessage()
    msg["From"] = "Sender <sender@example.org>"
    msg["To"] = "rcpt@example.net"
    msg["Subject"] = "Round trip"
    msg.set_content("Plain text first line\nsecond line with = sign\n\nafter an empty line\n")

    alternative = EmailMessage()
    alternative.set_content("alternative plain\n")
    alternative.add_alternative("<p>alternative <b>html</b></p>\n", subtype="html", cte="base64")
    msg.make_mixed()
    msg.attach(alternative)

    qp_text = EmailMessage()
    qp_text.set_content("caf\u00e9 " * 40 + "\nline two =\n\ttabbed\n", cte="quoted-printable")
    msg.attach(qp_text)

    msg.add_attachment(binary, maintype="application", subtype="octet-stream", filename="data.bin")
    msg.add_attachment(b"{\\rtf1 inline}", maintype="application", subtype="rtf", filename="doc.rtf")
    msg.add_attachment(binary[:700], maintype="image", subtype="png", filename="../../evil.png")
    msg.add_attachment(b"#!/bin/sh\r\necho one\r\n\r\necho two", maintype="application", subtype="x-sh",
                       cte="7bit", filename="..\\..\\run.sh")
    msg.add_attachment(b"line\nbreaks\r\nand = signs\x00\xff" * 20, maintype="application",
                       subtype="x-qp", cte="quoted-printable", filename="C:\\qp.bin")
    return msg.as_bytes(policy=email.policy.SMTP)


def parts(raw):
    """The tree as (depth, content type, decoded bytes or child count) in walk order."""
    out = []

    def walk(part, depth):
        if part.is_multipart():
            children = part.get_payload()
            out.append((depth, part.get_content_type(), len(children)))
            for child in children:
                walk(child, depth + 1)
        else:
            out.append((depth, part.get_content_type(), part.get_payload(decode=True)))

    walk(email.message_from_bytes(raw, policy=email.policy.default), 0)
    return out


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="mime-roundtrip-") as work:
        os.mkdir(os.path.join(work, "DL"))
        raw = build_message()
        with open(os.path.join(work, "in.eml"), "wb") as f:
            f.write(raw)
        subprocess.run([program, "in.eml", "stream.dat", "out.eml"], cwd=work, check=True, timeout=60)
        with open(os.path.join(work, "out.eml"), "rb") as f:
            regenerated = f.read()

        want = parts(raw)
        got = parts(regenerated)
        ok = True
        if len(want) != len(got):
            print(f"got {len(got)} parts, want {len(want)}")
            ok = False
        for w, g in zip(want, got):
            if w != g:
                print(f"part differs:\n got  {g!r:.300}\n want {w!r:.300}")
                ok = False

        saved = sorted(os.listdir(os.path.join(work, "DL")))
        outside = sorted(set(os.listdir(work)) - {"DL", "in.eml", "out.eml", "stream.dat"})
        want_saved = ["data.bin", "evil.png", "qp.bin", "run.sh"]
        if saved != want_saved:
            print(f"download directory holds {saved}, want {want_saved}")
            ok = False
        if outside or os.listdir(os.path.dirname(work)).count("evil.png"):
            print(f"files outside the download directory: {outside}")
            ok = False
        with open(os.path.join(work, "DL", "data.bin"), "rb") as f:
            if f.read() != [p for p in want if p[1] == "application/octet-stream"][0][2]:
                print("data.bin does not hold the attachment's bytes")
                ok = False
        if not ok:
            sys.stdout.write(regenerated.decode("latin-1")[:4000])
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
