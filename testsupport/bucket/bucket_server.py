#!/usr/bin/env python3
"""A loopback release bucket for tests: serves the files below --root over
http (or https with --tls-cert/--tls-key) and can be told, per path, to
misbehave. Prints "PORT <n>" on standard output once it listens.

Per-path behaviour comes from <root>/.rules.json, read anew for every
request, mapping a request path to an object with any of:
  status          response code (default 200)
  location        a Location header
  body            literal body text (instead of the file)
  zeros           a body of that many zero bytes (instead of the file)
  content_length  the Content-Length to declare, true or not
  chunk, delay_ms send the body in pieces of `chunk` bytes, sleeping
                  `delay_ms` between them (a trickling server)
  close_after     stop after that many body bytes and close the connection
Every request path is appended to --log when given.
"""

import argparse
import http.server
import json
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "bucket"

    def log_message(self, fmt, *args):
        pass

    def rule(self):
        try:
            with open(os.path.join(self.server.root, ".rules.json")) as f:
                return json.load(f).get(self.path, {})
        except FileNotFoundError:
            return {}

    def body_source(self, rule):
        if "body" in rule:
            data = rule["body"].encode()
            return len(data), iter([data])
        if "zeros" in rule:
            n = rule["zeros"]

            def gen():
                left = n
                block = bytes(1 << 20)
                while left > 0:
                    take = min(left, len(block))
                    yield block[:take]
                    left -= take

            return n, gen()
        path = os.path.normpath(os.path.join(self.server.root, self.path.lstrip("/").split("?")[0]))
        if not path.startswith(self.server.root + os.sep) or not os.path.isfile(path):
            return None, None
        size = os.path.getsize(path)

        def gen():
            with open(path, "rb") as f:
                while True:
                    block = f.read(1 << 20)
                    if not block:
                        return
                    yield block

        return size, gen()

    def do_GET(self):
        if self.server.log:
            with open(self.server.log, "a") as f:
                f.write(self.path + "\n")
        rule = self.rule()
        size, blocks = self.body_source(rule)
        status = rule.get("status", 200)
        if size is None:
            if "status" not in rule:
                status = 404
            size, blocks = 0, iter([])
        self.send_response(status)
        if "location" in rule:
            self.send_header("Location", rule["location"])
        declared = rule.get("content_length", size)
        self.send_header("Content-Length", str(declared))
        self.send_header("Content-Type", "application/octet-stream")
        if declared != size or "close_after" in rule:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        limit = rule.get("close_after")
        chunk = rule.get("chunk")
        delay = rule.get("delay_ms", 0) / 1000.0
        sent = 0
        try:
            for block in blocks:
                pieces = [block] if not chunk else [block[i:i + chunk] for i in range(0, len(block), chunk)]
                for piece in pieces:
                    if limit is not None and sent + len(piece) > limit:
                        piece = piece[:limit - sent]
                    self.wfile.write(piece)
                    sent += len(piece)
                    if limit is not None and sent >= limit:
                        self.close_connection = True
                        return
                    if delay:
                        self.wfile.flush()
                        time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--log")
    args = ap.parse_args()

    cls = http.server.ThreadingHTTPServer
    if ":" in args.host:
        class V6(http.server.ThreadingHTTPServer):
            address_family = __import__("socket").AF_INET6
        cls = V6
    srv = cls((args.host, args.port), Handler)
    srv.daemon_threads = True
    srv.root = os.path.realpath(args.root)
    srv.log = args.log
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    sys.stdout.write("PORT %d\n" % srv.server_address[1])
    sys.stdout.flush()
    srv.serve_forever()


if __name__ == "__main__":
    main()
