"""What the operator commands say when they refuse, through the kestrane
binary: each text names the real cause (the parser's reason and line, the
kind of folder, the file a run had already written) and a next step."""

import os
import re
import shutil
import tomllib
import unittest

from e2e_support import HomeFilesCase

BOM = "\ufeff"


class OperatorTextsTest(HomeFilesCase):
    def test_each_refusal_names_its_cause_and_a_next_step(self):
        codex = os.path.join(self.home, ".codex", "config.toml")
        cursor = os.path.join(self.home, ".cursor", "mcp.json")
        setup = ("setup-agents", "--reset-default")
        # (name, files to put, arguments, exit status, the pieces the message holds in order)
        cases = [
            ("JSON in Latin-1", {".cursor/mcp.json": b'{\n"theme": "caf\xe9"}'}, setup + ("--client", "cursor"), 2,
             ["Cursor config at %s is not valid JSON: JSON text is not valid UTF-8 (line 2)." % cursor,
              "Nothing was written."]),
            ("JSON nested 600 deep", {".cursor/mcp.json": "[" * 600 + "]" * 600}, setup + ("--client", "cursor"), 2,
             ["is not valid JSON: JSON text nests deeper than 512 levels.", "Nothing was written."]),
            ("JSON with a comment", {".cursor/mcp.json": '{\n  // mine\n  "a": 1\n}'}, setup + ("--client", "cursor"),
             2, ["is not valid JSON: syntax error", "(line 2); comments and trailing commas are not JSON."]),
            ("TOML with a bad byte", {".codex/config.toml": b'model = "o3"\nname = "caf\xe9"\n'},
             setup + ("--client", "codex"), 2,
             ["OpenAI Codex config at %s is not valid TOML: line 2 is not UTF-8 text." % codex]),
            ("TOML that does not parse", {".codex/config.toml": "a = 1\nb =\n"}, setup + ("--client", "codex"), 2,
             ["is not valid TOML: Error while parsing key-value pair", "(line 2)."]),
            ("a system folder as a grant", {}, ("permissions", "grant", "--scope", "workspace_root", "--target", "/etc"),
             78, ["Allow-root /etc is a system folder: grant a project folder inside your home instead."]),
            ("the whole home as the workspace", {}, ("up", "--home", self.home, "--workspace", self.home,
                                                     "--no-dashboard", "--client", "cursor"),
             78, ["Allow-root %s is your whole home folder: grant a project folder inside it." % self.home]),
            ("a config folder that is a file", {".cursor": "not a folder"},
             setup + ("--client", "gemini", "--client", "cursor", "--client", "codex"), 1,
             ["Cursor config at %s could not be written: mkdir %s: Not a directory." % (cursor, os.path.dirname(cursor)),
              "Already written and kept: Gemini (%s)." % os.path.join(self.home, ".gemini", "settings.json"),
              "Not written: OpenAI Codex.", "Next: a file stands where a folder of that path belongs"]),
        ]
        for name, files, arguments, status, pieces in cases:
            with self.subTest(case=name):
                for relative, content in files.items():
                    shutil.rmtree(os.path.join(self.home, relative), ignore_errors=True)
                    self.put(relative, content)
                result = self.run_kestrane(*arguments)
                self.assertEqual(result.status, status, result)
                message = result.error_json()["message"]
                at = 0
                for piece in pieces:
                    found = message.find(piece, at)
                    self.assertNotEqual(found, -1, "%r after %d in %r" % (piece, at, message))
                    at = found + len(piece)
                for relative, content in files.items():
                    path = os.path.join(self.home, relative)
                    with open(path, "rb") as handle:
                        kept = handle.read()
                    self.assertEqual(kept, content if isinstance(content, bytes) else content.encode("utf-8"),
                                     "a refused file is left as it was")
                    os.remove(path)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".codex", "config.toml.tmp")))

    def test_forms_that_only_looked_unreplaceable_are_merged(self):
        # Our header inside a multi-line string is the user's text; a byte
        # order mark in front of our table stays in front.
        cases = [
            ("our header inside a string", 'notes = """\n[mcp_servers."orvanto-kestrane"]\n"""\n[mcp_servers.github]\n'
             'x = 1\n', False),
            ("a byte order mark before ours",
             BOM + '[mcp_servers.orvanto-kestrane]\ncommand = "old"\n\n# mine\n[mcp_servers.github]\nx = 1\n', True),
        ]
        for name, text, bom in cases:
            with self.subTest(case=name):
                codex = self.put(".codex/config.toml", text)
                result = self.run_kestrane("setup-agents", "--reset-default", "--client", "codex")
                self.assertEqual(result.status, 0, result)
                with open(codex, encoding="utf-8") as handle:
                    merged = handle.read()
                self.assertEqual(merged.startswith(BOM), bom, merged)
                document = tomllib.loads(merged.removeprefix(BOM))
                self.assertEqual(document["mcp_servers"]["github"], {"x": 1})
                self.assertEqual(document["mcp_servers"]["orvanto-kestrane"]["args"], ["mcp"])
                if bom:
                    self.assertIn("# mine\n[mcp_servers.github]\n", merged)
                else:
                    self.assertTrue(merged.startswith(text), merged)

    def test_a_backup_that_cannot_be_made_is_reported(self):
        self.put(".orvanto/kestrane/backups", "a file where the folder belongs")
        self.put(".cursor/mcp.json", '{"theme": "dark"}')
        result = self.run_kestrane("setup-agents", "--reset-default", "--client", "cursor")
        self.assertEqual(result.status, 0, result)
        client = result.json()["clients"][0]
        self.assertTrue(client["changed"])
        self.assertIsNone(client["backupPath"])
        self.assertEqual(client["noBackupReason"], "mkdir %s: Not a directory"
                         % os.path.join(self.home, ".orvanto", "kestrane", "backups"))

    def test_an_unsafe_folder_exits_with_the_code_the_help_gives_it(self):
        # A temporary folder anyone may write to, without the sticky bit.
        open_tmp = os.path.join(self.state_dir, "open")
        os.mkdir(open_tmp)
        os.chmod(open_tmp, 0o777)
        result = self.run_kestrane("--mock", "list-apps", extra_env={"TMPDIR": open_tmp})
        self.assertEqual(result.json()["error_code"], "UNSAFE_DIRECTORY", result)
        self.assertEqual(result.status, 4)
        usage = self.run_kestrane("--help").stdout
        line = re.search(r"^  4: (.*(?:\n     .*)*)", usage, re.M)
        self.assertIsNotNone(line, usage)
        self.assertIn("unsafe", line.group(1))


if __name__ == "__main__":
    unittest.main()
