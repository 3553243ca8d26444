"""Several kestrane processes on one session: an MCP server and the command
line share the session's references through the runtime directory, so each
reference id must keep naming the element it was handed out for, whichever
process snapshots later."""

import hashlib
import os
import sys
import unittest

from e2e_support import KestraneTestCase

sys.path.insert(0, os.environ.get("KESTRANE_EXAMPLES_DIR", os.path.join(os.path.dirname(__file__), "..", "..",
                                                                        "examples")))
import mcp_demo_client  # noqa: E402

# The mock editor's Save button as its locator's canonical target text names it.
SAVE_TARGET = "com.orvanto.mock.editor|win_1|0/0|AXButton||btn_save|000000017c8c3f34"


def find_ref(tree, identifier):
    if tree.get("identifier") == identifier:
        return tree["ref_id"]
    for child in tree.get("children", []):
        found = find_ref(child, identifier)
        if found:
            return found
    return None


class SharedSessionTest(KestraneTestCase):
    def start_server(self):
        log = open(os.path.join(self.state_dir, "server-stderr.log"), "wb")
        self.addCleanup(log.close)
        client = mcp_demo_client.McpClient([self.binary, "--mock", "mcp"], self.env, log)
        self.addCleanup(client.close)
        client.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                      "clientInfo": {"name": "e2e", "version": "1"}})
        client.notify("notifications/initialized")
        return client

    def test_a_command_line_snapshot_never_takes_over_the_agents_reference(self):
        agent = self.start_server()
        snapshot, failed = agent.call_tool("desktop_snapshot", {"app": "MockEditor"})
        self.assertFalse(failed, snapshot)
        self.assertEqual(snapshot["data"]["snapshot_id"], "s1")
        save = find_ref(snapshot["data"]["tree"], "btn_save")
        self.assertEqual(save, "@s1:e3")

        # Another process snapshots another application in the same (default)
        # session. Its own mock desktop starts afresh; the session's numbers do not.
        other = self.run_kestrane("--mock", "snapshot", "--app", "MockTerminal")
        self.assertEqual(other.status, 0, other)
        self.assertEqual(other.json()["data"]["snapshot_id"], "s2")
        self.assertEqual(find_ref(other.json()["data"]["tree"], "term_input"), "@s2:e3")

        asked, failed = agent.call_tool("desktop_click", {"ref": save})
        self.assertFalse(failed, asked)
        self.assertEqual(asked["status"], "approval_required")
        ticket = asked["ticketId"]
        shown = self.run_kestrane("ticket", ticket)
        self.assertEqual(shown.status, 0, shown)
        self.assertEqual(shown.json()["data"]["role"], "AXButton")
        self.assertEqual(shown.json()["data"]["target_digest"], hashlib.sha256(SAVE_TARGET.encode()).hexdigest())

        approved = self.run_kestrane("approve", ticket)
        self.assertEqual(approved.status, 0, approved)
        done, failed = agent.call_tool("desktop_click", {"ref": save, "approval_ticket": ticket})
        self.assertFalse(failed, done)
        self.assertEqual(done["data"]["outcome"], "confirmed")

        # The command line resolves the agent's reference to the same button,
        # and the agent's next snapshot goes on from the session's numbers.
        from_terminal = self.run_kestrane("--mock", "click", save)
        self.assertEqual(from_terminal.status, 5, from_terminal)
        again = self.run_kestrane("ticket", from_terminal.json()["ticketId"])
        self.assertEqual(again.json()["data"]["target_digest"], hashlib.sha256(SAVE_TARGET.encode()).hexdigest())
        later, failed = agent.call_tool("desktop_snapshot", {"app": "MockEditor"})
        self.assertFalse(failed, later)
        self.assertEqual(later["data"]["snapshot_id"], "s3")


if __name__ == "__main__":
    unittest.main()
