#!/usr/bin/python3
# A mail server for the mail writer's tests, on aiosmtpd: listens on --host at a
# free port, prints "PORT <n>", and appends one JSON object per event to --out:
# every AUTH attempt ("auth") and every mail received ("mail"), each with
# whether the session was in TLS. With --cert/--key it offers STARTTLS; AUTH
# (PLAIN and LOGIN, any password accepted) is offered only after STARTTLS unless
# --auth-without-tls. It ends when its standard input closes.
import argparse
import asyncio
import json
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--out", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--auth-without-tls", action="store_true")
    args = ap.parse_args()

    def record(obj):
        with open(args.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(obj) + "\n")

    def authenticator(server, session, envelope, mechanism, auth_data):
        record({"event": "auth", "mechanism": mechanism, "tls": session.ssl is not None,
                "login": auth_data.login.decode(), "password": auth_data.password.decode()})
        return AuthResult(success=True, auth_data=auth_data.login.decode())

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            record({"event": "mail", "tls": session.ssl is not None,
                    "auth": session.auth_data if session.authenticated else None,
                    "from": envelope.mail_from, "to": envelope.rcpt_tos,
                    "data": envelope.original_content.decode("utf-8", "replace")})
            return "250 OK"

    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(Handler(), hostname="test.local", tls_context=context, authenticator=authenticator,
                    auth_require_tls=not args.auth_without_tls, loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, host=args.host, port=0))
    print("PORT", server.sockets[0].getsockname()[1], flush=True)

    def wait_stdin():
        sys.stdin.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=wait_stdin, daemon=True).start()
    loop.run_forever()


if __name__ == "__main__":
    main()
