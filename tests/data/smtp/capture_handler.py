"""An aiosmtpd handler that keeps each message exactly as it arrived.

Started by the tests as `python3 -m aiosmtpd -n -l HOST:PORT -c capture_handler.CaptureHandler DIR`
with this folder on PYTHONPATH. Message N becomes DIR/N.eml, the DATA bytes as the server
read them (line ends kept, the server's own removal of one leading dot per line applied),
and then DIR/N.envelope: the HELO name, the MAIL FROM address and each RCPT TO address, one
a line. Both appear whole (written under another name, then renamed), the envelope last.
"""

import os


class CaptureHandler:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.count = 0

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("CaptureHandler takes one argument: the folder for the messages")
        return cls(args[0])

    def _write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        self._write("%d.eml" % self.count, envelope.original_content or b"")
        lines = [session.host_name or "", envelope.mail_from or ""] + list(envelope.rcpt_tos)
        self._write("%d.envelope" % self.count, ("\n".join(lines) + "\n").encode("utf-8", "surrogateescape"))
        return "250 OK"
