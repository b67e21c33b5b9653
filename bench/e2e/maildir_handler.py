"""An aiosmtpd handler that stores like a careful mail client: each message parsed with Python's
email package and added to a mailbox.Maildir, with the message file and the new/ folder fsynced
before the reply. The reply to DATA is "250 OK" once the message is on disk.

    python3 -m aiosmtpd -n -l HOST:PORT -c maildir_handler.MaildirStore MAILDIR
"""
import email
import email.policy
import mailbox
import os


class MaildirStore:
    def __init__(self, path):
        self.maildir = mailbox.Maildir(path, create=True)
        self.new = os.path.join(path, "new")

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("the handler takes one argument: the Maildir")
        return cls(args[0])

    async def handle_DATA(self, server, session, envelope):
        message = email.message_from_bytes(envelope.original_content, policy=email.policy.compat32)
        key = self.maildir.add(message)
        fd = os.open(os.path.join(self.new, key), os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        fd = os.open(self.new, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        return "250 OK"
