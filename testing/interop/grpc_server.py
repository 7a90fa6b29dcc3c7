#!/usr/bin/env python3
"""An independent gRPC server (grpcio) for interoperability tests of the project's own client.

Usage: grpc_server.py CERT_CHAIN_PEM KEY_PEM
Serves TLS on 127.0.0.1 with a port the system picks, prints "PORT <n>" on its first line and
runs until its standard input closes. Methods (bytes in, bytes out, no compression of its own):
  /interop.Service/Echo     the request, reversed
  /interop.Service/Fail     UNAUTHENTICATED with the message "caf\u00e9 50% done"
  /interop.Service/Slow     answers after 5 s (for deadlines)
  /interop.Service/Big      a reply of int(request) bytes
  /interop.Service/Meta     the request's authorization metadata value
"""
import sys
import threading
import time
from concurrent import futures

import grpc


def echo(request, context):
    return request[::-1]


def fail(request, context):
    context.abort(grpc.StatusCode.UNAUTHENTICATED, "caf\u00e9 50% done")


def slow(request, context):
    time.sleep(5)
    return b"late"


def big(request, context):
    return b"a" * int(request.decode() or "0")


def meta(request, context):
    for key, value in context.invocation_metadata():
        if key == "authorization":
            return value.encode()
    return b"<none>"


def main():
    chain = open(sys.argv[1], "rb").read()
    key = open(sys.argv[2], "rb").read()
    ident = lambda b: b
    handlers = {
        name: grpc.unary_unary_rpc_method_handler(fn, request_deserializer=ident, response_serializer=ident)
        for name, fn in {"Echo": echo, "Fail": fail, "Slow": slow, "Big": big, "Meta": meta}.items()
    }
    server = grpc.server(
        futures.ThreadPoolExecutor(max_workers=32),
        handlers=[grpc.method_handlers_generic_handler("interop.Service", handlers)],
        options=[("grpc.max_send_message_length", 64 << 20), ("grpc.max_receive_message_length", 64 << 20)],
    )
    creds = grpc.ssl_server_credentials([(key, chain)])
    port = server.add_secure_port("127.0.0.1:0", creds)
    server.start()
    print("PORT", port, flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.stop(0)), daemon=True).start()
    server.wait_for_termination()


if __name__ == "__main__":
    main()
