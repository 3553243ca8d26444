"""A scripted loopback HTTP endpoint for the proxy tests: records every
request it gets and answers each with a function of the test's choosing.
HTTP/1.1 with keep-alive, so a client's reused connection works."""

import http.server
import json
import selectors
import socket
import subprocess
import threading


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # names lower-cased
        self.body = body

    def json(self):
        return json.loads(self.body)


def json_echo(request):
    """Answers a request with {"id": its id, "result": {"echo": its method}}
    and a session id; a notification with 202."""
    if request.method != "POST":
        return 200, {}, b""
    message = request.json()
    if "id" not in message:
        return 202, {}, b""
    body = json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {"echo": message.get("method")}})
    return 200, {"Mcp-Session-Id": "stub-session"}, body.encode()


class StubEndpoint:
    """Listens on `host` (127.0.0.1 unless given) at `port` (any free one
    unless given) until stop(). `respond(request)` gives (status, headers,
    body bytes)."""

    def __init__(self, respond=json_echo, host="127.0.0.1", port=0, ssl_context=None):
        self.requests = []
        self.respond = respond
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_expect_100(self):
                # Never answered: a client that waits for it stalls visibly.
                return True

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                request = Request(self.command, self.path,
                                  {name.lower(): value for name, value in self.headers.items()}, body)
                stub.requests.append(request)
                status, headers, answer = stub.respond(request)
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            do_POST = do_DELETE = do_GET = _serve

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
            allow_reuse_address = True
            daemon_threads = True

        self.server = Server((host, port), Handler)
        if ssl_context is not None:
            self.server.socket = ssl_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def url(self, scheme="http", host="127.0.0.1", path="/mcp"):
        return "%s://%s:%d%s" % (scheme, host, self.port, path)

    def posts(self):
        return [request for request in self.requests if request.method == "POST"]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


class LineReader:
    """Reads lines from a process's standard output, each within a time limit."""

    def __init__(self, stream):
        self.stream = stream
        self.selector = selectors.DefaultSelector()
        self.selector.register(stream, selectors.EVENT_READ)
        self.buffer = b""

    def read_line(self, seconds=30):
        while b"\n" not in self.buffer:
            if not self.selector.select(seconds):
                raise TimeoutError("no line within %s s; have %r" % (seconds, self.buffer))
            chunk = self.stream.read1(65536)
            if not chunk:
                raise EOFError("output ended; have %r" % self.buffer)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("utf-8")


def start_listening_process(test, arguments, env):
    """Starts a long-running kestrane (serve, the broker daemon) and returns it
    with the pretty-printed JSON object it writes once it listens. The test
    kills it at clean-up if it is still running."""
    process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)

    def finish():
        if process.poll() is None:
            process.kill()
        process.wait(30)
        process.stdout.close()
        process.stderr.close()
    test.addCleanup(finish)
    lines = LineReader(process.stdout)
    text = []
    while not text or text[-1] != "}":
        text.append(lines.read_line(60))
    return process, json.loads("\n".join(text))
