#!/usr/bin/python3
"""SMTP capture server for tests (Debian python3-aiosmtpd; run with /usr/bin/python3).
env: SMTP_PORT, SMTP_OUT (dir for .eml files), SMTP_TLS_CERT/SMTP_TLS_KEY (enable TLS), SMTP_IMPLICIT_TLS=1 (SMTPS
     instead of STARTTLS), SMTP_USER/SMTP_PASSWORD (enable AUTH)."""
import os, ssl, time, signal, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

out = os.environ.get("SMTP_OUT", "mail-out"); os.makedirs(out, exist_ok=True)
seq = 0

class Capture:
    async def handle_DATA(self, server, session, envelope):
        global seq
        seq += 1
        name = os.path.join(out, f"{time.time():.6f}-{seq:04d}.eml")
        with open(name + ".tmp", "wb") as f:
            f.write(f"X-Envelope-From: {envelope.mail_from}\r\nX-Envelope-To: {', '.join(envelope.rcpt_tos)}\r\n"
                    f"X-Auth-User: {getattr(session, 'auth_data', None) and session.auth_data.login.decode()}\r\n"
                    f"X-TLS: {session.ssl is not None or os.environ.get('SMTP_IMPLICIT_TLS') == '1'}\r\n".encode())
            f.write(envelope.original_content)
        os.replace(name + ".tmp", name)          # readers never see half a message
        return "250 Message accepted for delivery"

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login.decode() == os.environ.get("SMTP_USER")
          and auth_data.password.decode() == os.environ.get("SMTP_PASSWORD"))
    # handled=False makes aiosmtpd answer 535 itself (the default handled=True sends nothing: the client hangs)
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

kw = {}
if os.environ.get("SMTP_TLS_CERT"):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.environ["SMTP_TLS_CERT"], os.environ["SMTP_TLS_KEY"])
    if os.environ.get("SMTP_IMPLICIT_TLS") == "1":
        kw.update(ssl_context=ctx)              # SMTPS: TLS from the first byte (port 465 style)
    else:
        kw.update(tls_context=ctx, require_starttls=False)   # STARTTLS offered
if os.environ.get("SMTP_USER"):
    # aiosmtpd 1.4 only counts STARTTLS as TLS: with implicit TLS, auth_require_tls=True hides AUTH
    kw.update(authenticator=authenticator, auth_required=False,
              auth_require_tls=os.environ.get("SMTP_IMPLICIT_TLS") != "1")
ctl = Controller(Capture(), hostname="127.0.0.1", port=int(os.environ.get("SMTP_PORT", "2525")), **kw)
ctl.start()
print(f"listening on 127.0.0.1:{ctl.port}", flush=True)
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: stop.set()); signal.signal(signal.SIGINT, lambda *a: stop.set())
stop.wait()
ctl.stop()
