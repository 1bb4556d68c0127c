#!/usr/bin/python3
"""The "outside" of the tunnel tests: a small HTTP and DNS responder that
records where every request came from.

    netns_outside.py --address A (IPv4 or IPv6) --http-port P [--dns-port 53] --log FILE [--name NAME --answer IP]

HTTP: GET /hello answers "hello from outside"; GET /bytes/N answers N bytes.
DNS: an A query for NAME answers IP; any other name gets NXDOMAIN. Each
request adds one JSON line {"kind", "peer", "what"} to FILE; "ready" is
printed on standard output once both listen.
"""
import argparse
import json
import socket
import socketserver
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from dnslib import QTYPE, RCODE, RR, A, DNSRecord

CHUNK = b"\0" * 65536


class Journal:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def add(self, kind, peer, what):
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps({"kind": kind, "peer": peer, "what": what}) + "\n")


def http_handler(journal):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            journal.add("http", self.client_address[0], self.path)
            if self.path == "/hello":
                body = b"hello from outside\n"
                self._head(len(body))
                self.wfile.write(body)
            elif self.path.startswith("/bytes/") and self.path[7:].isdigit():
                left = int(self.path[7:])
                self._head(left)
                while left > 0:
                    n = min(left, len(CHUNK))
                    self.wfile.write(CHUNK[:n])
                    left -= n
            else:
                self.send_error(404)

        def _head(self, length):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(length))
            self.end_headers()

        def log_message(self, *args):
            pass

    return Handler


def dns_handler(journal, name, answer):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            try:
                query = DNSRecord.parse(data)
            except Exception:  # a datagram that is no DNS message is dropped
                return
            qname = str(query.q.qname)
            journal.add("dns", self.client_address[0], qname)
            reply = query.reply()
            if qname.rstrip(".").lower() == name and query.q.qtype == QTYPE.A:
                reply.add_answer(RR(query.q.qname, QTYPE.A, rdata=A(answer), ttl=5))
            elif qname.rstrip(".").lower() != name:
                reply.header.rcode = RCODE.NXDOMAIN
            sock.sendto(reply.pack(), self.client_address)

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--http-port", type=int, required=True)
    p.add_argument("--dns-port", type=int, default=0)
    p.add_argument("--log", required=True)
    p.add_argument("--name", default="outside.test")
    p.add_argument("--answer", default="")
    args = p.parse_args()
    journal = Journal(args.log)

    ThreadingHTTPServer.daemon_threads = True
    family = socket.AF_INET6 if ":" in args.address else socket.AF_INET
    ThreadingHTTPServer.address_family = family
    socketserver.ThreadingUDPServer.address_family = family
    httpd = ThreadingHTTPServer((args.address, args.http_port), http_handler(journal))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    if args.dns_port:
        dnsd = socketserver.ThreadingUDPServer((args.address, args.dns_port),
                                               dns_handler(journal, args.name.lower(), args.answer or args.address))
        threading.Thread(target=dnsd.serve_forever, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()  # runs until the test closes standard input or ends it


if __name__ == "__main__":
    main()
