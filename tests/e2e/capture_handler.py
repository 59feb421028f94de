"""An aiosmtpd handler that keeps every message exactly as it came over the wire.

Load it with `python3 -m aiosmtpd -n -l HOST:PORT -c capture_handler.CaptureHandler DIR`
(this folder on PYTHONPATH). Each message becomes two files in DIR: NNNN.eml, the bytes of
the DATA as received (CR LF kept, only the server's own dot-unstuffing applied), and
NNNN.json, its envelope. The .json file is written last, so a reader that lists the .json
files never sees a message half written. The stock Mailbox handler rewrites line ends and
adds headers, which would hide exactly what end-to-end tests look for.
"""

import json
import os
import threading


class CaptureHandler:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        self._lock = threading.Lock()
        existing = [n for n in os.listdir(self.folder) if n.endswith(".json")]
        self._count = len(existing)

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("CaptureHandler needs exactly one argument: the folder for the messages")
        return cls(args[0])

    def _write(self, path, data):
        # Write under a temporary name and rename, so the file appears whole or not at all.
        temporary = path + ".part"
        with open(temporary, "wb") as f:
            f.write(data)
        os.replace(temporary, path)

    async def handle_DATA(self, server, session, envelope):
        with self._lock:
            self._count += 1
            stem = os.path.join(self.folder, "%04d" % self._count)
        content = envelope.original_content
        if content is None:
            content = b""
        self._write(stem + ".eml", content)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "peer": list(session.peer) if isinstance(session.peer, tuple) else str(session.peer),
            "helo": session.host_name,
            "size": len(content),
        }
        self._write(stem + ".json", json.dumps(record, indent=2).encode("utf-8") + b"\n")
        return "250 OK"
