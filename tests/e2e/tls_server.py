"""aiosmtpd with STARTTLS and AUTH, keeping every message with capture_handler's CaptureHandler.

    python3 tls_server.py PORT MAILDIR CERT KEY CREDENTIALS

CREDENTIALS holds two lines, the user name and the password that AUTH must give; AUTH is
offered only over TLS and required before MAIL. Runs until it is terminated.
"""

import logging
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

from capture_handler import CaptureHandler


def main():
    port, maildir, cert, key, credentials = sys.argv[1:6]
    user, password = open(credentials, "rb").read().split(b"\n")[:2]
    logging.basicConfig(level=logging.WARNING)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login == user and auth_data.password == password
        print("auth %s %s" % (mechanism, "ok" if ok else "refused"), flush=True)
        return AuthResult(success=ok, handled=False)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    controller = Controller(CaptureHandler(maildir), hostname="127.0.0.1", port=int(port), tls_context=context,
                            require_starttls=True, authenticator=authenticate, auth_required=True,
                            auth_require_tls=True, server_hostname="mail.test")
    controller.start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
