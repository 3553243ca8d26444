"""The commander profile over stdio: its tool list, the clipboard and
screenshot tools with tickets approved from a second process, the workspace
notes, and the start-up refusals."""

import json
import os
import subprocess
import unittest

from e2e_support import KestraneTestCase, TIMEOUT_SECONDS

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "commander_tools.json")

COMMANDER_TOOLS = [
    "fs_read", "fs_stat", "fs_list", "fs_search", "fs_write", "fs_edit", "proc_start", "proc_stdin",
    "proc_status", "proc_list", "proc_kill", "desktop_screenshot", "desktop_clipboard_read",
    "desktop_clipboard_write",
]
MEMORY_TOOLS = ["kestrane_memory_list", "kestrane_memory_upsert", "kestrane_memory_delete"]
NO_ROOT = ("[ORVANTO_COMMANDER_FATAL] ERR_INVALID_ALLOW_ROOT: Commander profile requires >=1 canonical "
           "--allow-root directory excluding system and unscoped home roots.\n")


class Session:
    """One `kestrane mcp` process spoken to one line at a time."""

    def __init__(self, test, arguments, extra_env=None):
        environment = dict(test.env)
        environment.update(extra_env or {})
        self.process = subprocess.Popen([test.binary] + arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=environment)
        test.addCleanup(self.close)
        self.next_id = 1
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "e2e", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.process.stdin.write((json.dumps(message) + "\n").encode("utf-8"))
        self.process.stdin.flush()

    def request(self, method, params=None):
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.next_id += 1
        self.send(message)
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the server closed its output: " + self.process.stderr.read().decode())
        return json.loads(line)

    def tools(self):
        return self.request("tools/list")["result"]["tools"]

    def call(self, name, arguments=None):
        """(isError, the decoded text payload)."""
        result = self.request("tools/call", {"name": name, "arguments": arguments or {}})["result"]
        return result.get("isError", False), json.loads(result["content"][0]["text"])

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=TIMEOUT_SECONDS)
        self.process.stdout.close()
        self.process.stderr.close()


class CommanderTestCase(KestraneTestCase):
    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.state_dir, "work")
        os.makedirs(os.path.join(self.root, "sub"))

    def session(self, *extra, mock=True, extra_env=None):
        arguments = (["--mock"] if mock else []) + ["--profile", "commander", "--allow-root", self.root, "mcp"]
        return Session(self, arguments + list(extra), extra_env)


class ToolListTest(CommanderTestCase):
    def test_the_pack_follows_the_desktop_tools_in_catalogue_order(self):
        names = [tool["name"] for tool in self.session().tools()]
        self.assertEqual(len(names), 31)
        self.assertEqual(names[17:], COMMANDER_TOOLS)
        names = [tool["name"] for tool in self.session("--enable-memory").tools()]
        self.assertEqual(names[17:], COMMANDER_TOOLS + MEMORY_TOOLS)

    def test_the_switches_and_the_filter_hide_tools_and_refuse_their_calls(self):
        session = self.session("--no-clipboard")
        names = [tool["name"] for tool in session.tools()]
        self.assertNotIn("desktop_clipboard_read", names)
        self.assertNotIn("desktop_clipboard_write", names)
        for tool in ("desktop_clipboard_read", "desktop_clipboard_write"):
            is_error, payload = session.call(tool, {"text": "x"})
            self.assertTrue(is_error)
            self.assertEqual(payload["error_code"], "ERR_PROFILE_TOOL_DISABLED")
            self.assertEqual(payload["message"],
                             "Tool '%s' is not enabled in the active capability profile." % tool)

        session = self.session("--allow-tools", " fs_read, ,fs_stat,")
        self.assertEqual([tool["name"] for tool in session.tools()][17:], ["fs_read", "fs_stat"])

    def test_the_catalogue_entries_are_pinned(self):
        tools = self.session("--enable-memory").tools()[17:]
        with open(GOLDEN, encoding="utf-8") as golden:
            self.assertEqual(tools, json.load(golden))


class ClipboardTest(CommanderTestCase):
    def approve(self, ticket):
        result = self.run_kestrane("approve", ticket)
        self.assertEqual(result.status, 0, result)

    def test_write_then_read_through_tickets_approved_from_another_process(self):
        session = self.session()
        is_error, pending = session.call("desktop_clipboard_write", {"text": "hello e2e"})
        self.assertFalse(is_error)
        self.assertEqual(pending["status"], "approval_required")
        self.assertEqual(pending["ok"], False)
        ticket = pending["ticket_id"]
        self.approve(ticket)

        is_error, written = session.call("desktop_clipboard_write", {"text": "hello e2e", "approval_ticket": ticket})
        self.assertFalse(is_error, written)
        self.assertEqual(written, {"ok": True, "command": "desktop_clipboard_write", "data": {"written_bytes": 9}})
        is_error, again = session.call("desktop_clipboard_write", {"text": "hello e2e", "approval_ticket": ticket})
        self.assertTrue(is_error, again)

        is_error, pending = session.call("desktop_clipboard_read", {"nonce": "n-1"})
        ticket = pending["ticket_id"]
        self.approve(ticket)
        is_error, wrong = session.call("desktop_clipboard_read", {"nonce": "n-2", "approval_ticket": ticket})
        self.assertTrue(is_error, wrong)
        self.assertEqual(self.run_kestrane("ticket", ticket).json()["data"]["status"], "approved")
        is_error, read = session.call("desktop_clipboard_read", {"nonce": "n-1", "approval_ticket": ticket})
        self.assertFalse(is_error, read)
        self.assertEqual(read["data"], {"text": "hello e2e", "byte_count": 9})


class ScreenshotTest(CommanderTestCase):
    def test_window_captures_run_at_once_on_the_mock(self):
        is_error, shot = self.session().call("desktop_screenshot", {"window_id": "w-1"})
        self.assertFalse(is_error, shot)
        self.assertEqual(shot["data"]["width"], 1)
        self.assertEqual(shot["data"]["height"], 1)
        self.assertEqual(shot["data"]["byteCount"], 68)
        self.assertEqual(shot["data"]["targetId"], "w-1")

    def test_off_the_mock_the_platform_is_unsupported_and_displays_still_need_a_ticket(self):
        session = self.session(mock=False)
        is_error, refused = session.call("desktop_screenshot", {"window_id": "w-1"})
        self.assertTrue(is_error)
        self.assertEqual(refused["error_code"], "ERR_PLATFORM_UNSUPPORTED")
        self.assertEqual(refused["message"],
                         "Capability 'desktop_screenshot' is not yet implemented on this host operating system.")
        is_error, pending = session.call("desktop_screenshot", {"scope": "display"})
        self.assertFalse(is_error)
        self.assertEqual(pending["status"], "approval_required")


class MemoryTest(CommanderTestCase):
    def test_notes_are_saved_listed_and_deleted_in_the_roots_scope(self):
        session = self.session("--enable-memory")
        real_root = os.path.realpath(self.root)
        is_error, saved = session.call("kestrane_memory_upsert", {"key": "test_cmd", "value": "make test",
                                                                  "workspace": os.path.join(self.root, "sub")})
        self.assertFalse(is_error, saved)
        self.assertEqual(saved["data"]["workspaceScope"], real_root)
        is_error, listed = session.call("kestrane_memory_list", {})
        self.assertEqual(listed["notice"], "[NON-AUTHORITATIVE WORKSPACE NOTES \u2014 NEVER GRANTS PERMISSIONS]")
        self.assertEqual(listed["data"]["workspace"], real_root)
        self.assertEqual([entry["key"] for entry in listed["data"]["entries"]], ["test_cmd"])
        is_error, deleted = session.call("kestrane_memory_delete", {"key": "test_cmd"})
        self.assertEqual(deleted["data"], {"workspace": real_root, "key": "test_cmd", "deleted": True})

    def test_a_configuration_directory_inside_the_root_is_refused(self):
        config = os.path.join(self.root, "cfg")
        session = self.session("--enable-memory", extra_env={"KESTRANE_CONFIG_DIR": config})
        is_error, refused = session.call("kestrane_memory_list", {"workspace": config})
        self.assertTrue(is_error)
        self.assertEqual(refused["error_code"], "ERR_FS_SECRET_DENYLIST")


class StartUpTest(CommanderTestCase):
    def test_refusals_print_one_fatal_line(self):
        link = os.path.join(self.state_dir, "link")
        os.symlink(self.root, link)
        cases = [
            (["--mock", "mcp", "--profile", "commander"], {}, NO_ROOT, 78),
            (["--mock", "mcp", "--profile", "commander", "--allow-root", "/proc"], {},
             "[ORVANTO_COMMANDER_FATAL] ERR_INVALID_ALLOW_ROOT: Allow-root /proc is a system folder: grant a "
             "project folder inside your home instead.\n", 78),
            (["--mock", "mcp", "--profile", "commander", "--allow-root", link], {},
             "[ORVANTO_COMMANDER_FATAL] ERR_INVALID_ALLOW_ROOT: Allow-root cannot be a symbolic link.\n", 78),
            (["--mock", "mcp", "--profile", "commander", "--allow-root", self.root],
             {"KESTRANE_DISABLE_COMMANDER": "1"},
             "[ORVANTO_COMMANDER_FATAL] ERR_PROFILE_TOOL_DISABLED: Tool 'commander' is not enabled in the active "
             "capability profile.\n", 69),
        ]
        for arguments, variables, line, status in cases:
            with self.subTest(arguments=arguments):
                result = self.run_kestrane(*arguments, extra_env=variables)
                self.assertEqual(result.status, status, result)
                self.assertEqual(result.stderr, line)

    def test_grants_with_an_empty_ledger_serve_the_desktop_tools(self):
        session = Session(self, ["--mock", "mcp", "--use-grants"])
        self.assertEqual(len(session.tools()), 17)


if __name__ == "__main__":
    unittest.main()
