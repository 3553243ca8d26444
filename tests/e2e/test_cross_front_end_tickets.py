"""A ticket made through one front end is executed through the other: each of
the five element and key actions asks through the MCP server and runs from the
command line, and asks from the command line and runs through the MCP server.
Both front ends hash the same approval arguments, so any drift between them
shows here as TAMPERED_ARGUMENTS_DIGEST."""

import os
import subprocess
import unittest

from e2e_support import KestraneTestCase, demo_client, find_ref

mcp_demo_client = demo_client()


# One row per action: how the MCP tool and the command line name it, the
# element it works on (role, title; None for press), its MCP arguments and its
# command-line words. "{ref}" is replaced by the element's reference.
ACTIONS = [
    {"tool": "desktop_click", "command": "click", "element": ("AXButton", "Save"),
     "mcp": {"ref": "{ref}", "headed": True}, "cli": ["click", "{ref}", "--headed"]},
    {"tool": "desktop_set_value", "command": "set-value", "element": ("AXTextField", "Document Area"),
     "mcp": {"ref": "{ref}", "value": "a b/c"}, "cli": ["set-value", "{ref}", "--value", "a b/c"]},
    {"tool": "desktop_focus", "command": "focus", "element": ("AXTextField", "Document Area"),
     "mcp": {"ref": "{ref}"}, "cli": ["focus", "{ref}"]},
    {"tool": "desktop_type", "command": "type", "element": ("AXTextField", "Document Area"),
     "mcp": {"ref": "{ref}", "text": "hello world", "clearFirst": True},
     "cli": ["type", "{ref}", "--text", "hello world", "--clear"]},
    {"tool": "desktop_press", "command": "press", "element": None,
     "mcp": {"combo": "cmd+s", "app": "MockEditor"}, "cli": ["press", "cmd+s", "--app", "MockEditor"]},
]


def fill(value, ref):
    if isinstance(value, str):
        return value.replace("{ref}", ref or "")
    return value


class CrossFrontEndTicketTest(KestraneTestCase):
    def setUp(self):
        super().setUp()
        # Typing runs from both front ends only with the keyboard allowed.
        self.env["ORVANTO_ALLOW_KEYBOARD"] = "1"
        self.server_log = open(os.path.join(self.state_dir, "server.log"), "wb")
        self.addCleanup(self.server_log.close)
        self.client = mcp_demo_client.McpClient([self.binary, "--mock", "mcp"], self.env, self.server_log)
        self.addCleanup(self.close_client)
        self.client.request("initialize", {"protocolVersion": mcp_demo_client.PROTOCOL_VERSION,
                                           "capabilities": {}, "clientInfo": {"name": "e2e", "version": "1"}})
        self.client.notify("notifications/initialized")

    def close_client(self):
        try:
            self.client.close()
        except (OSError, subprocess.TimeoutExpired):
            pass

    def mcp_ref(self, element):
        if element is None:
            return None
        snapshot, failed = self.client.call_tool("desktop_snapshot", {"app": "MockEditor"})
        self.assertFalse(failed, snapshot)
        ref = find_ref(snapshot["data"]["tree"], *element)
        self.assertIsNotNone(ref, snapshot)
        return ref

    def cli_ref(self, element):
        if element is None:
            return None
        result = self.run_kestrane("--mock", "snapshot", "--app", "MockEditor")
        self.assertEqual(result.status, 0, result)
        ref = find_ref(result.json()["data"]["tree"], *element)
        self.assertIsNotNone(ref, result)
        return ref

    def mcp_call(self, row, ref, ticket=None):
        arguments = {key: fill(value, ref) for key, value in row["mcp"].items()}
        if ticket is not None:
            arguments["approval_ticket"] = ticket
        return self.client.call_tool(row["tool"], arguments)

    def cli_call(self, row, ref, ticket=None):
        words = [fill(word, ref) for word in row["cli"]]
        if ticket is not None:
            words += ["--approval-ticket", ticket]
        return self.run_kestrane("--mock", *words)

    def approve(self, ticket):
        approved = self.run_kestrane("approve", ticket)
        self.assertEqual(approved.status, 0, approved)

    def test_asked_through_mcp_and_run_from_the_command_line(self):
        for row in ACTIONS:
            with self.subTest(action=row["command"]):
                ref = self.mcp_ref(row["element"])
                asked, failed = self.mcp_call(row, ref)
                ticket = asked.get("ticket_id") or asked.get("ticketId") or asked.get("data", {}).get("ticket_id")
                self.assertIsNotNone(ticket, asked)
                self.approve(ticket)
                done = self.cli_call(row, ref, ticket)
                self.assertEqual(done.status, 0, done)
                self.assertEqual(done.json()["command"], row["command"])
                self.assertEqual(done.json()["data"]["outcome"], "confirmed", done)

    def test_asked_from_the_command_line_and_run_through_mcp(self):
        for row in ACTIONS:
            with self.subTest(action=row["command"]):
                ref = self.cli_ref(row["element"])
                asked = self.cli_call(row, ref)
                self.assertEqual(asked.status, 5, asked)
                ticket = asked.json()["ticketId"]
                self.approve(ticket)
                done, failed = self.mcp_call(row, ref, ticket)
                self.assertFalse(failed, done)
                self.assertEqual(done["data"]["outcome"], "confirmed", done)


if __name__ == "__main__":
    unittest.main()
