#!/usr/bin/env python3
"""The local Permissions Dashboard that `kestrane up` starts and `kestrane down`
stops: a small read-only web page about this user's kestrane configuration.

    server.py --host 127.0.0.1 --port 8788 --local-daemon

Python 3 standard library only. It listens on a loopback address and answers
only requests whose Host header names that loopback listener, so a page on
another site cannot reach it through DNS rebinding. It issues no grants: grants
are sealed by a person with `kestrane permissions`, `kestrane up` and
`kestrane down`.

Routes (GET only):
    /api/local/state  {"ok": true, "mode": "live", "config_dir": <directory>}
    /dashboard        the page
Other paths answer 404, other methods 405, a foreign Host header 421. Every
answer carries "Cache-Control: no-store". SIGTERM ends the process.
"""

import argparse
import html
import ipaddress
import json
import os
import socket
import string
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

PRODUCT = "Orvanto Kestrane"
VERSION = "1.3.0"
PAGE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dashboard.html")


def config_directory(environ):
    """KESTRANE_CONFIG_DIR when set and not blank, else HOME + "/.orvanto/kestrane"."""
    configured = environ.get("KESTRANE_CONFIG_DIR", "").strip()
    if configured:
        return os.path.expanduser(configured)
    home = environ.get("HOME", "").strip() or os.path.expanduser("~")
    return os.path.join(home, ".orvanto", "kestrane")


def allowed_hosts(port):
    return {"127.0.0.1:%d" % port, "localhost:%d" % port, "[::1]:%d" % port}


class DashboardHandler(BaseHTTPRequestHandler):
    server_version = "kestrane-dashboard/" + VERSION
    protocol_version = "HTTP/1.1"

    def __getattr__(self, name):
        # Every method other than GET: the same Host check, then 405.
        if name.startswith("do_"):
            return self._answer_other_method
        raise AttributeError(name)

    def _host_is_ours(self):
        return self.headers.get("Host", "") in self.server.allowed_hosts

    def _send(self, status, content_type, body, extra_headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _send_text(self, status, text, extra_headers=()):
        self._send(status, "text/plain; charset=utf-8", (text + "\n").encode("utf-8"), extra_headers)

    def _answer_other_method(self):
        if not self._host_is_ours():
            self._send_text(421, "Misdirected Request")
            return
        self._send_text(405, "Method Not Allowed", [("Allow", "GET")])

    def do_GET(self):
        if not self._host_is_ours():
            self._send_text(421, "Misdirected Request")
            return
        path = urlsplit(self.path).path
        if path == "/api/local/state":
            state = {"ok": True, "mode": "live", "config_dir": self.server.config_dir}
            self._send(200, "application/json", json.dumps(state, sort_keys=True).encode("utf-8"))
        elif path == "/dashboard":
            self._send(200, "text/html; charset=utf-8", self.server.page)
        else:
            self._send_text(404, "Not Found")

    def log_message(self, format, *args):
        sys.stderr.write("[dashboard] %s %s\n" % (self.address_string(), format % args))


class DashboardServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, family, config_dir, page):
        self.address_family = family
        self.allowed_hosts = allowed_hosts(address[1])
        self.config_dir = config_dir
        self.page = page
        super().__init__(address, DashboardHandler)


def render_page(config_dir):
    with open(PAGE_FILE, "r", encoding="utf-8") as handle:
        template = string.Template(handle.read())
    return template.safe_substitute(
        product=html.escape(PRODUCT), version=html.escape(VERSION),
        config_dir=html.escape(config_dir)).encode("utf-8")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Local Permissions Dashboard of kestrane.")
    parser.add_argument("--host", required=True, help="a loopback address to listen on")
    parser.add_argument("--port", required=True, type=int, help="the TCP port, 1 to 65535")
    parser.add_argument("--local-daemon", action="store_true", help="started by kestrane up")
    arguments = parser.parse_args(argv)
    try:
        address = ipaddress.ip_address(arguments.host)
    except ValueError:
        address = None
    if address is None or not address.is_loopback:
        parser.exit(2, "server.py: --host must be a loopback address (127.0.0.1 or ::1), not %r\n"
                    % arguments.host)
    if not 1 <= arguments.port <= 65535:
        parser.exit(2, "server.py: --port must be between 1 and 65535\n")
    family = socket.AF_INET6 if address.version == 6 else socket.AF_INET
    return arguments, family


def main(argv=None):
    arguments, family = parse_arguments(sys.argv[1:] if argv is None else argv)
    config_dir = config_directory(os.environ)
    try:
        server = DashboardServer((arguments.host, arguments.port), family, config_dir, render_page(config_dir))
    except OSError as error:
        sys.stderr.write("server.py: cannot listen on %s port %d: %s\n"
                         % (arguments.host, arguments.port, error.strerror or error))
        return 1
    sys.stderr.write("[dashboard] serving %s on %s port %d\n" % (config_dir, arguments.host, arguments.port))
    sys.stderr.flush()
    try:
        server.serve_forever()
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
