"""Helpers of the tests that start the local Permissions Dashboard: a free
loopback port, bounded waits, plain HTTP with a chosen Host header, and the
clean-up that ends every dashboard process a test may have left."""

import http.client
import os
import signal
import socket
import time

WEB_SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                           "..", "..", "web", "kestrane-web"))
SERVER_SOURCE = os.path.join(WEB_SOURCE, "server.py")


def free_port():
    """A loopback port nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, seconds):
    """Polls `condition` every 50 ms for at most `seconds`; its last answer."""
    deadline = time.monotonic() + seconds
    while True:
        result = condition()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(0.05)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def get(port, path, host=None, method="GET"):
    """(status, headers, body) of one request to 127.0.0.1:port; the Host
    header is "127.0.0.1:<port>" unless given."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.putrequest(method, path, skip_host=True)
        connection.putheader("Host", host if host is not None else "127.0.0.1:%d" % port)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def process_running(pid):
    """The process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid, "r", encoding="utf-8", errors="replace") as handle:
            stat = handle.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2:][:1] != "Z"


def dashboards_on(port):
    """Ids of server.py processes started for this port."""
    marker = b"\0--port\0%d\0" % port
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as handle:
                command_line = handle.read()
        except OSError:
            continue
        if b"server.py" in command_line and marker in command_line:
            found.append(int(entry))
    return found


def stop_process(pid, seconds=3):
    """SIGTERM, a bounded wait, then SIGKILL; never raises."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except OSError:
            return
        if wait_until(lambda: not process_running(pid), seconds):
            return


def stop_dashboards_on(port):
    for pid in dashboards_on(port):
        stop_process(pid)
