#!/usr/bin/env python3
"""A small web server for end-to-end tests: GET /file/<n> streams n
deterministic pseudo-random bytes; POST /sum answers the SHA-256 of the body.
Listens on [::] (dual stack) on the given port and prints "ready"."""
import hashlib
import http.server
import socket
import sys


def block(i):
    return hashlib.sha256(i.to_bytes(8, "big")).digest() * 1024  # 32 KiB


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if not self.path.startswith("/file/"):
            self.send_error(404)
            return
        n = int(self.path[len("/file/"):])
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        i = 0
        left = n
        while left > 0:
            b = block(i)[:left]
            self.wfile.write(b)
            left -= len(b)
            i += 1

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        while n > 0:
            b = self.rfile.read(min(n, 1 << 16))
            if not b:
                break
            h.update(b)
            n -= len(b)
        body = h.hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--expect":
        # Prints the SHA-256 of what GET /file/<n> sends.
        n = int(sys.argv[2])
        h = hashlib.sha256()
        i = 0
        while n > 0:
            b = block(i)[:n]
            h.update(b)
            n -= len(b)
            i += 1
        print(h.hexdigest())
        sys.exit(0)
    srv = Server(("::", int(sys.argv[1])), Handler)
    print("ready", flush=True)
    srv.serve_forever()
