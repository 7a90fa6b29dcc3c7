#!/usr/bin/env python3
"""The receiving end of the upload benchmark, in a process of its own so that neither side of the
comparison shares a CPU budget with it: takes any POST or PUT body (keep-alive, and the
100-continue curl asks for), reads it in 1 MiB blocks, and keeps a running count and CRC-32 of
everything received. GET /take answers "bytes crc" of what came since the last /take and starts
over.

Usage: upload_sink.py PORT_FILE [CERT_CHAIN KEY]   (with a certificate: TLS)
The port it listens on (127.0.0.1, picked by the system) is written to PORT_FILE when it is ready.
"""
import http.server
import os
import ssl
import sys
import threading
import zlib

BLOCK = 1 << 20
lock = threading.Lock()
count = 0
crc = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def take_body(self):
        global count, crc
        left = int(self.headers.get("Content-Length", "0"))
        # One block per connection, not per request: a fresh megabyte for every request would
        # cost a sender of many requests on one connection more than one that sends a single
        # body, for nothing the sender does.
        if not hasattr(self, "view"):
            self.view = memoryview(bytearray(BLOCK))
        view = self.view
        while left > 0:
            n = self.rfile.readinto(view[: min(left, BLOCK)])
            if not n:
                break
            with lock:
                crc = zlib.crc32(view[:n], crc)
                count += n
            left -= n
        self.send_response(200 if left == 0 else 400)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = take_body
    do_PUT = take_body

    def do_GET(self):
        global count, crc
        with lock:
            body = f"{count} {crc}".encode()
            count, crc = 0, 0
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
