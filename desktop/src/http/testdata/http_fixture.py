"""Loopback HTTP and HTTPS server for the HTTP bridge's tests.

Usage: http_fixture.py LOG_FILE [NAME=CERT:KEY ...]

Listens on 127.0.0.1: one plain HTTP port and one TLS port per NAME=CERT:KEY,
prints {"http": PORT, "tls": {NAME: PORT, ...}} on one line, and serves
until its standard input closes. Every request is appended to LOG_FILE as
one JSON line {"method", "path", "headers": [[name, value], ...],
"body_hex"}.

Routes (the same on every port):
  /echo                   200, the request as JSON (as logged)
  /status/N?body=B&ctype=C  status N with body B and Content-Type C
  /redirect/N?code=C&ms=M after M ms, C (default 302) to /redirect/N-1
                          (query kept); /redirect/0 is /echo
  /redirect-to?url=U&code=C  C (default 302) to U
  /gzip?text=T            T gzip-encoded, with Content-Encoding: gzip
  /big/N                  N bytes of "a"
  /big-gzip/N             N zero bytes, gzip-encoded
  /slow-head?ms=M         nothing for M ms, then 200 "late"
  /slow-body?ms=M         headers and 1 of 10 body bytes, then M ms silence
  /ip                     "203.0.113.7\\n" as text/plain
  /raw/NAME               the bytes of RAW[NAME], then the connection closes
"""

import gzip
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

RAW = {
    "bad-status": b"HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nok",
    "not-http": b"hello there\r\n\r\n",
    "bad-header": b"HTTP/1.1 200 OK\r\nThis line has no colon\r\nContent-Length: 2\r\n\r\nok",
    "no-content-type": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
    "mixed-case-content-type": b"HTTP/1.1 200 OK\r\ncOnTeNt-TyPe: Text/HTML; Charset=ISO-8859-1\r\n"
    b"Content-Length: 2\r\nConnection: close\r\n\r\nok",
    "latin1": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
    b"Content-Length: 12\r\nConnection: close\r\n\r\ncaf\xe9 \xfc ok \xff!",
    "truncated": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort",
    "empty": b"",
    "bad-gzip": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot gzip!",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = None
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def __getattr__(self, name):
        # Any method, in any letter case, reaches the same handler.
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
        }
        with Handler.log_lock, open(Handler.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.strip("/").split("/")
        route, arg = parts[0], (parts[1] if len(parts) > 1 else "")

        if route == "echo" or (route == "redirect" and arg == "0"):
            self.send(200, json.dumps(record).encode(), [("Content-Type", "application/json")])
        elif route == "status":
            headers = [("Content-Type", query["ctype"])] if "ctype" in query else []
            self.send(int(arg), query.get("body", "").encode(), headers)
        elif route == "redirect":
            time.sleep(int(query.get("ms", "0")) / 1000)
            target = "/redirect/%d" % (int(arg) - 1) + ("?" + url.query if url.query else "")
            self.send(int(query.get("code", "302")), b"moved", [("Location", target)])
        elif route == "redirect-to":
            self.send(int(query.get("code", "302")), b"", [("Location", query["url"])])
        elif route == "gzip":
            self.send(200, gzip.compress(query.get("text", "").encode()),
                      [("Content-Type", "text/plain"), ("Content-Encoding", "gzip")])
        elif route == "big":
            self.send(200, b"a" * int(arg), [("Content-Type", "application/octet-stream")])
        elif route == "big-gzip":
            self.send(200, gzip.compress(b"\0" * int(arg)), [("Content-Encoding", "gzip")])
        elif route == "slow-head":
            time.sleep(int(query.get("ms", "0")) / 1000)
            self.send(200, b"late")
        elif route == "slow-body":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"x")
            self.wfile.flush()
            time.sleep(int(query.get("ms", "0")) / 1000)
            self.close_connection = True
        elif route == "ip":
            self.send(200, b"203.0.113.7\n", [("Content-Type", "text/plain")])
        elif route == "raw":
            self.wfile.write(RAW[arg])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.send(404, b"no such route")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are what the tests do


def serve(context=None):
    server = Server(("127.0.0.1", 0), Handler)
    if context is not None:
        # The handshake runs on the request's own thread, so a client that
        # rejects the certificate never stalls the accepting loop.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    Handler.log_path = sys.argv[1]
    ports = {"http": serve(), "tls": {}}
    for spec in sys.argv[2:]:
        name, files = spec.split("=", 1)
        cert, key = files.split(":", 1)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        ports["tls"][name] = serve(context)
    print(json.dumps(ports), flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
