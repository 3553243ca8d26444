"""The six file tools of the commander profile over stdio: writes and edits
behind tickets approved from a second process, reads whose digests Python
recomputes, what links, special files and the product's own directories
leave out, and a search that a pathological expression cannot hang."""

import glob
import hashlib
import os
import stat
import time
import unittest

from test_commander import CommanderTestCase


class FileToolsTestCase(CommanderTestCase):
    def approve(self, ticket):
        result = self.run_kestrane("approve", ticket)
        self.assertEqual(result.status, 0, result)

    def ok(self, session, tool, arguments):
        is_error, payload = session.call(tool, arguments)
        self.assertFalse(is_error, payload)
        self.assertEqual(payload["ok"], True, payload)
        self.assertEqual(payload["command"], tool)
        return payload["data"]

    def refused(self, session, tool, arguments, code, message=None):
        is_error, payload = session.call(tool, arguments)
        self.assertTrue(is_error, payload)
        self.assertEqual(payload["error_code"], code, payload)
        if message is not None:
            self.assertEqual(payload["message"], message)
        return payload

    def write_with_approval(self, session, arguments):
        is_error, pending = session.call("fs_write", arguments)
        self.assertFalse(is_error, pending)
        self.assertEqual(pending["status"], "approval_required", pending)
        self.approve(pending["ticket_id"])
        return pending["ticket_id"], self.ok(session, "fs_write", dict(arguments, approval_ticket=pending["ticket_id"]))

    def ticket_files(self):
        return glob.glob(os.path.join(self.state_dir, "orvanto-kestrane-*", "**", "ticket-*.json"), recursive=True)


class WriteAndEditTest(FileToolsTestCase):
    def test_writes_wait_for_their_ticket_and_the_ticket_binds_the_content(self):
        session = self.session()
        real_root = os.path.realpath(self.root)
        target = os.path.join(self.root, "notes", "todo.txt")
        ticket, written = self.write_with_approval(session, {"path": "notes/todo.txt", "content": "first\n"})
        self.assertEqual(written, {"path": real_root + "/notes/todo.txt", "byteCount": 6,
                                   "sha256": hashlib.sha256(b"first\n").hexdigest(), "created": True})
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
        self.assertNotEqual(self.ticket_files(), [])
        # The used ticket named a new file, and the file is there now.
        self.refused(session, "fs_write", {"path": "notes/todo.txt", "content": "first\n", "approval_ticket": ticket},
                     "TAMPERED_ARGUMENTS_DIGEST")

        _, again = self.write_with_approval(session, {"path": "notes/todo.txt", "content": "second\n"})
        self.assertFalse(again["created"])

        is_error, pending = session.call("fs_write", {"path": "notes/todo.txt", "content": "third\n"})
        self.approve(pending["ticket_id"])
        self.refused(session, "fs_write", {"path": "notes/todo.txt", "content": "tampered\n",
                                           "approval_ticket": pending["ticket_id"]}, "TAMPERED_ARGUMENTS_DIGEST")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"second\n")

        # A person's editor saves the file after the approval: the retry says
        # so, writes nothing, and the step it names writes.
        with open(target + ".saving", "wb") as f:
            f.write(b"theirs\n")
        os.rename(target + ".saving", target)
        changed = self.refused(session, "fs_write", {"path": "notes/todo.txt", "content": "third\n",
                                                     "approval_ticket": pending["ticket_id"]}, "ERR_FS_SHA256_MISMATCH")
        self.assertEqual(changed["message"],
                         "The target file changed since this ticket was approved (approved: replacing the file "
                         "with SHA-256 %s; now: the file there has SHA-256 %s); nothing was written. Next: call "
                         "fs_write again without approval_ticket to get a ticket for the file as it is now, and "
                         "have a person approve that one." % (hashlib.sha256(b"second\n").hexdigest(),
                                                            hashlib.sha256(b"theirs\n").hexdigest()))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"theirs\n")
        _, third = self.write_with_approval(session, {"path": "notes/todo.txt", "content": "third\n"})
        self.assertFalse(third["created"])
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"third\n")

    def test_read_stat_and_edit_agree_with_python(self):
        session = self.session()
        body = "alpha\nbeta\n".encode("utf-8") + bytes(range(0x20, 0x7f))
        with open(os.path.join(self.root, "data.txt"), "wb") as f:
            f.write(body)
        read = self.ok(session, "fs_read", {"path": "data.txt"})
        self.assertEqual(read["content"].encode("utf-8"), body)
        self.assertEqual(read["sha256"], hashlib.sha256(body).hexdigest())
        self.assertEqual(read["encoding"], "utf-8")

        tool = os.path.join(self.root, "tool")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(tool, 0o4755)
        self.assertEqual(self.ok(session, "fs_stat", {"path": tool})["posixPermissions"], "4755")

        edit = {"path": "data.txt", "old_text": "beta", "new_text": "gamma",
                "expected_sha256": "  " + hashlib.sha256(body).hexdigest().upper() + "\n"}
        is_error, pending = session.call("fs_edit", edit)
        self.assertEqual(pending["status"], "approval_required", pending)
        self.approve(pending["ticket_id"])
        edited = self.ok(session, "fs_edit", dict(edit, approval_ticket=pending["ticket_id"]))
        self.assertEqual(edited["replacements"], 1)
        with open(os.path.join(self.root, "data.txt"), "rb") as f:
            after = f.read()
        self.assertEqual(edited["newSha256"], hashlib.sha256(after).hexdigest())
        self.refused(session, "fs_edit", edit, "ERR_FS_SHA256_MISMATCH",
                     "File content SHA-256 changed since read; refresh file before fs_edit.")

    def test_the_configuration_directory_inside_the_root_is_refused_before_any_ticket(self):
        config = os.path.join(self.root, "cfg")
        session = self.session(extra_env={"KESTRANE_CONFIG_DIR": config})
        self.refused(session, "fs_write", {"path": "cfg/grants.json", "content": "{}"}, "ERR_FS_SECRET_DENYLIST")
        self.assertEqual(self.ticket_files(), [])
        self.assertFalse(os.path.exists(config))

        os.makedirs(config)
        with open(os.path.join(config, "workspace-memory.json"), "w") as f:
            f.write("needle\n")
        with open(os.path.join(self.root, "visible.txt"), "w") as f:
            f.write("needle\n")
        self.refused(session, "fs_read", {"path": "cfg/workspace-memory.json"}, "ERR_FS_SECRET_DENYLIST")
        listed = [entry["relativePath"] for entry in self.ok(session, "fs_list", {})["entries"]]
        self.assertEqual(listed, ["sub", "visible.txt"])
        found = self.ok(session, "fs_search", {"pattern": "needle"})
        self.assertEqual([match["relativePath"] for match in found["matches"]], ["visible.txt"])


class LinksAndSpecialFilesTest(FileToolsTestCase):
    def test_links_fifos_and_hard_links_are_neither_read_listed_nor_followed(self):
        session = self.session()
        os.symlink("/etc/passwd", os.path.join(self.root, "passwd"))
        outside = os.path.join(self.state_dir, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "leak.txt"), "w") as f:
            f.write("needle outside\n")
        os.symlink(outside, os.path.join(self.root, "sub", "out"))
        os.mkfifo(os.path.join(self.root, "fifo"))
        with open(os.path.join(self.root, "one.txt"), "w") as f:
            f.write("needle inside\n")
        os.link(os.path.join(self.root, "one.txt"), os.path.join(self.root, "two.txt"))
        with open(os.path.join(self.root, "sub", "plain.txt"), "w") as f:
            f.write("needle plain\n")

        self.refused(session, "fs_read", {"path": "passwd"}, "ERR_FS_OUTSIDE_ALLOW_ROOT",
                     "Symbolic link traversal is forbidden inside PathJail.")
        listing = self.ok(session, "fs_list", {"max_depth": 16})
        self.assertEqual([entry["relativePath"] for entry in listing["entries"]], ["sub", "sub/plain.txt"])
        self.assertFalse(listing["truncated"])
        found = self.ok(session, "fs_search", {"pattern": "needle"})
        self.assertEqual([match["linePreview"] for match in found["matches"]], ["needle plain"])
        self.assertEqual(found["files_visited"], 1)


class SearchBudgetTest(FileToolsTestCase):
    def test_a_pathological_expression_is_cut_off_and_the_server_keeps_serving(self):
        session = self.session()
        with open(os.path.join(self.root, "slow.txt"), "w") as f:
            f.write("a" * 40 + "!\n")
        started = time.monotonic()
        found = self.ok(session, "fs_search", {"pattern": "(a+)+$", "is_regex": True})
        elapsed = time.monotonic() - started
        self.assertTrue(found["truncated"])
        self.assertEqual(found["matches"], [])
        self.assertLess(elapsed, 15)
        self.assertEqual(self.ok(session, "fs_stat", {"path": "slow.txt"})["sizeBytes"], 42)

    def test_long_literals_against_long_lines_end_within_the_budget(self):
        session = self.session("--auto-approve-scoped")
        for size in (262144, 2097150):
            with self.subTest(size=size):
                text = "a" * size + "\n"
                with open(os.path.join(self.root, "long.txt"), "w") as f:
                    f.write(text)
                needle = "a" * (size // 2) + "b"
                started = time.monotonic()
                found = self.ok(session, "fs_search", {"path": "long.txt", "pattern": needle})
                self.assertEqual(found["matches"], [])
                self.refused(session, "fs_edit", {"path": "long.txt", "old_text": needle, "new_text": "x",
                                                  "expected_sha256": hashlib.sha256(text.encode()).hexdigest()},
                             "INVALID_PARAMETER")
                self.assertLess(time.monotonic() - started, 5.5)


if __name__ == "__main__":
    unittest.main()
