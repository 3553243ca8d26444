#!/usr/bin/env python3
"""A small MCP client that walks `kestrane --mock mcp` through one approval loop.

The agent's side speaks newline-delimited JSON-RPC 2.0 to the server on its
standard input and output; the person's side runs `kestrane approve` in a
separate process. Both share one runtime directory (TMPDIR) and one home
(HOME), which is how separate kestrane processes see the same tickets, element
references and audit log.

    python3 examples/mcp_demo_client.py build/release/src/app/kestrane

Only Python 3's standard library is used. The exit status is 0 when every step
went as expected, 1 otherwise.
"""

import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

PROTOCOL_VERSION = "2025-06-18"
REPLY_TIMEOUT_SECONDS = 60


class DemoError(Exception):
    """A step did not go as the approval loop expects."""


class McpClient:
    """One stdio MCP session with a kestrane server process."""

    def __init__(self, argv, env, stderr):
        self._process = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=env)
        self._buffer = b""
        self._next_id = 1

    def _send(self, message):
        line = json.dumps(message, separators=(",", ":")) + "\n"
        self._process.stdin.write(line.encode("utf-8"))
        self._process.stdin.flush()

    def _read_line(self):
        deadline = time.monotonic() + REPLY_TIMEOUT_SECONDS
        fd = self._process.stdout.fileno()
        while b"\n" not in self._buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise DemoError("the server did not answer within %d seconds" % REPLY_TIMEOUT_SECONDS)
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                raise DemoError("the server closed its output (exit status %s)" % self._process.wait())
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line.decode("utf-8"))

    def request(self, method, params=None):
        """Sends one request and returns its result; a JSON-RPC error raises."""
        request_id = self._next_id
        self._next_id += 1
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self._send(message)
        reply = self._read_line()
        if reply.get("id") != request_id:
            raise DemoError("answer to request %d carries id %r" % (request_id, reply.get("id")))
        if "error" in reply:
            raise DemoError("%s failed: %s" % (method, reply["error"]))
        return reply["result"]

    def notify(self, method):
        self._send({"jsonrpc": "2.0", "method": method})

    def call_tool(self, name, arguments):
        """Returns (payload, is_error): the tool's JSON text item, parsed."""
        result = self.request("tools/call", {"name": name, "arguments": arguments})
        texts = [item["text"] for item in result.get("content", []) if item.get("type") == "text"]
        if len(texts) != 1:
            raise DemoError("%s answered %d text items" % (name, len(texts)))
        return json.loads(texts[0]), bool(result.get("isError"))

    def close(self):
        """Ends standard input; the server then exits. Returns its status."""
        self._process.stdin.close()
        try:
            return self._process.wait(timeout=REPLY_TIMEOUT_SECONDS)
        finally:
            self._process.stdout.close()


class Printer:
    def __init__(self, out):
        self._out = out
        self._step = 0

    def step(self, title):
        self._step += 1
        self._out.write("\n== %d. %s\n" % (self._step, title))

    def line(self, text=""):
        self._out.write(("   %s\n" % text) if text else "\n")

    def flush(self):
        self._out.flush()


def describe_tree(node, depth=0, lines=None):
    """Indented lines "AXRole "Title"  @ref" for a captured tree."""
    lines = [] if lines is None else lines
    label = node.get("title") or node.get("identifier") or ""
    text = "  " * depth + node.get("role", "?")
    if label:
        text += ' "%s"' % label
    if node.get("actions"):
        text += "  " + node.get("ref_id", "")
    lines.append(text)
    for child in node.get("children", []):
        describe_tree(child, depth + 1, lines)
    return lines


def find_element(node, role, title):
    if node.get("role") == role and node.get("title") == title:
        return node
    for child in node.get("children", []):
        found = find_element(child, role, title)
        if found:
            return found
    return None


def run_command(kestrane, arguments, env):
    """Runs one kestrane command; returns (status, parsed standard output, standard error)."""
    completed = subprocess.run([kestrane] + arguments, env=env, capture_output=True,
                               timeout=REPLY_TIMEOUT_SECONDS)
    stdout = completed.stdout.decode("utf-8")
    document = json.loads(stdout) if stdout.strip() else None
    return completed.returncode, document, completed.stderr.decode("utf-8", "replace")


def demo_environment(state_dir):
    home = os.path.join(state_dir, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ)
    env["TMPDIR"] = state_dir
    env["HOME"] = home
    # The demo shows the default switches; the caller's own settings stay out.
    for name in ("KESTRANE_DISABLE_REMOTE", "KESTRANE_INTERACTION_MODE", "ORVANTO_MCP_BROKER_CONTEXT",
                 "KESTRANE_USE_GRANTS", "KESTRANE_APPROVAL_HUD", "ORVANTO_ALLOW_KEYBOARD"):
        env.pop(name, None)
    return env


def run_demo(kestrane, state_dir, out=sys.stdout):
    """Runs the whole loop and returns what it saw; raises DemoError on a surprise."""
    env = demo_environment(state_dir)
    show = Printer(out)
    summary = {}
    server_log_path = os.path.join(state_dir, "server-stderr.log")
    with open(server_log_path, "wb") as server_log:
        client = McpClient([kestrane, "--mock", "mcp"], env, server_log)
        try:
            show.step("initialize (the agent connects to `kestrane --mock mcp`)")
            init = client.request("initialize", {
                "protocolVersion": PROTOCOL_VERSION,
                "capabilities": {},
                "clientInfo": {"name": "kestrane-demo-client", "version": "1.0"},
            })
            client.notify("notifications/initialized")
            server = init.get("serverInfo", {})
            show.line("server %s %s, protocol %s" % (server.get("name"), server.get("version"),
                                                     init.get("protocolVersion")))
            summary["server"] = server

            show.step("tools/list")
            tools = [tool["name"] for tool in client.request("tools/list").get("tools", [])]
            show.line("%d tools, among them: %s" % (len(tools), ", ".join(
                name for name in tools if name in ("desktop_snapshot", "desktop_click", "desktop_get_ticket"))))
            for needed in ("desktop_snapshot", "desktop_click"):
                if needed not in tools:
                    raise DemoError("tools/list lacks %s" % needed)
            summary["tools"] = tools

            show.step("desktop_snapshot of MockEditor")
            snapshot, failed = client.call_tool("desktop_snapshot", {"app": "MockEditor"})
            if failed or not snapshot.get("ok"):
                raise DemoError("snapshot failed: %s" % snapshot)
            data = snapshot["data"]
            show.line("snapshot %s of %s (pid %s), %s elements:" % (
                data["snapshot_id"], data["app"], data["pid"], data["element_count"]))
            for text in describe_tree(data["tree"]):
                show.line("  " + text)
            button = find_element(data["tree"], "AXButton", "Save")
            if not button:
                raise DemoError("no Save button in the snapshot")
            ref = button["ref_id"]
            summary["ref"] = ref

            show.step("desktop_click %s (the agent asks; clicking changes the desktop)" % ref)
            asked, failed = client.call_tool("desktop_click", {"ref": ref})
            if failed or asked.get("status") != "approval_required":
                raise DemoError("expected an approval ticket, got %s" % asked)
            ticket = asked["ticketId"]
            show.line("not clicked: approval required, ticket %s" % ticket)
            show.line(asked.get("instructions", ""))
            summary["ticket"] = ticket

            show.step("kestrane approve %s (the person, in a terminal)" % ticket)
            status, approved, _ = run_command(kestrane, ["approve", ticket], env)
            if status != 0 or not approved or approved["data"].get("status") != "approved":
                raise DemoError("approve exited %d with %s" % (status, approved))
            show.line("$ kestrane approve %s" % ticket)
            show.line("ticket %s is %s" % (approved["data"]["ticketId"], approved["data"]["status"]))

            show.step("desktop_click %s with approval_ticket (the agent retries)" % ref)
            done, failed = client.call_tool("desktop_click", {"ref": ref, "approval_ticket": ticket})
            if failed or not done.get("ok"):
                raise DemoError("the approved click failed: %s" % done)
            show.line("executed: %s, %s" % (done["data"]["outcome"], done["data"]["message"]))
            summary["executed"] = done["data"]

            show.step("the same retry again (a ticket is good for one action)")
            again, failed = client.call_tool("desktop_click", {"ref": ref, "approval_ticket": ticket})
            if not failed or again.get("ok") is not False:
                raise DemoError("the second use of the ticket was not refused: %s" % again)
            show.line("refused: %s" % again.get("error_code"))
            show.line(again.get("message", ""))
            summary["refused"] = again.get("error_code")
        except BaseException:
            client.close()
            raise
        exit_status = client.close()
        if exit_status != 0:
            raise DemoError("the server exited with status %d" % exit_status)
        summary["server_exit"] = exit_status

    show.step("kestrane audit-verify (every call above is in the hash-chained log)")
    status, verified, _ = run_command(kestrane, ["audit-verify"], env)
    if status != 0 or not verified or not verified["data"].get("isValid"):
        raise DemoError("audit-verify exited %d with %s" % (status, verified))
    show.line("audit log valid, %d events" % verified["data"]["eventCount"])
    summary["audit_events"] = verified["data"]["eventCount"]
    show.line()
    show.line("The approval loop ran end to end.")
    show.flush()
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("kestrane", help="path to the kestrane executable")
    parser.add_argument("--state-dir", help="directory used as TMPDIR and HOME (default: a new "
                                            "temporary directory, removed afterwards)")
    options = parser.parse_args()
    kestrane = os.path.abspath(options.kestrane)
    state_dir = options.state_dir or tempfile.mkdtemp(prefix="kestrane-demo-")
    try:
        run_demo(kestrane, state_dir)
        return 0
    except (DemoError, OSError, subprocess.SubprocessError, ValueError) as error:
        sys.stdout.flush()
        sys.stderr.write("\ndemo: %s\n" % error)
        log = os.path.join(state_dir, "server-stderr.log")
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as handle:
                sys.stderr.write("server diagnostics:\n" + handle.read())
        return 1
    finally:
        if not options.state_dir:
            shutil.rmtree(state_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
