"""setup-agents through the kestrane binary: the AI clients' files in a
private HOME are merged, backed up and left private."""

import json
import os
import stat
import subprocess
import unittest

from e2e_support import HomeFilesCase, writer_form


class SetupAgentsTest(HomeFilesCase):
    def snapshot(self):
        found = {}
        for root, dirs, files in os.walk(self.home):
            for name in dirs:
                found[os.path.join(root, name)] = None
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    found[os.path.join(root, name)] = f.read()
        return found

    def test_a_command_path_that_cannot_start_is_written_with_a_warning(self):
        # Without --command-path, the default under the home, where nothing is
        # installed: the warning gives this program's own path.
        missing = os.path.join(self.home, ".local", "bin", "orvanto-kestrane")
        own = os.path.realpath(self.binary)
        for extra in ([], ["--dry-run"]):
            with self.subTest(extra=extra):
                result = self.run_kestrane("setup-agents", "--client", "cursor", "--reset-default", *extra)
                self.assertEqual(result.status, 0, result)
                self.assertEqual(result.json()["commandPath"], missing)
                self.assertEqual(result.stderr,
                                 "[WARN] The command path %s is not an executable file, so the AI clients cannot "
                                 "start kestrane from it; pass the full path of the kestrane program, for example "
                                 "this one's: --command-path %s.\n" % (missing, own))
        with open(os.path.join(self.home, ".cursor", "mcp.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["mcpServers"]["orvanto-kestrane"]["command"], missing)

        # The README's form where kestrane is not on the PATH gives an empty
        # value: refused, naming the same example.
        result = self.run_kestrane("setup-agents", "--client", "cursor", "--reset-default", "--command-path", "",
                                   extra_env={"PATH": "/nowhere"})
        self.assertEqual(result.status, 2, result)
        self.assertIn("for example this one's: --command-path %s." % own, result.error_json()["message"])

        # The step as given: the entry then starts this program, with no warning.
        result = self.run_kestrane("setup-agents", "--client", "cursor", "--reset-default", "--command-path", own)
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.stderr, "")
        with open(os.path.join(self.home, ".cursor", "mcp.json"), encoding="utf-8") as f:
            command = json.load(f)["mcpServers"]["orvanto-kestrane"]["command"]
        self.assertEqual(command, own)
        started = subprocess.run([command, "version"], capture_output=True, env=self.env, timeout=60)
        self.assertEqual(started.returncode, 0, started)

    def test_codex_and_cursor_are_merged_backed_up_and_private(self):
        codex = self.put(".codex/config.toml", "# mine\nmodel = \"o3\"\n\n[mcp_servers.orvanto-kestrane]\n"
                                               "command = \"old\"\n[mcp_servers.orvanto-kestrane.env]\nA = \"1\"\n")
        cursor_original = {"mcpServers": {"other": {"command": "/usr/bin/o"}}, "theme": "dark"}
        cursor = self.put(".cursor/mcp.json", json.dumps(cursor_original))
        result = self.run_kestrane("setup-agents", "--allow-root", "~/p", "--use-grants",
                                   "--client", "codex", "--client", "cursor",
                                   extra_env={"KESTRANE_CONFIG_DIR": os.path.join(self.state_dir, "cfg")})
        self.assertEqual(result.status, 0, result)
        summary = result.json()
        local_args = ["--profile", "commander", "--use-grants", "--allow-root", self.home + "/p", "mcp"]
        self.assertEqual(summary["localArgs"], local_args)
        self.assertEqual([c["client"] for c in summary["clients"]], ["codex", "cursor"])

        with open(codex, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("# mine\nmodel = \"o3\"\n\n[mcp_servers.\"orvanto-kestrane\"]\n"), text)
        self.assertEqual(text.count("[mcp_servers."), 1, text)
        expected = dict(cursor_original)
        expected["mcpServers"] = dict(cursor_original["mcpServers"])
        expected["mcpServers"]["orvanto-kestrane"] = {"command": self.home + "/.local/bin/orvanto-kestrane",
                                                      "args": local_args}
        with open(cursor, encoding="utf-8") as f:
            self.assertEqual(f.read(), writer_form(expected) + "\n")
        for path in (codex, cursor):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        backups = os.path.join(self.home, ".orvanto", "kestrane", "backups")
        self.assertEqual(sorted(name.split("-")[0] for name in os.listdir(backups)), ["codex", "cursor"])

    def test_commented_tables_survive_a_rerun_changes_nothing_and_remove_keeps_the_rest(self):
        theirs = ("[mcp_servers.github]   # my GitHub server\r\nenv = { GITHUB_TOKEN = \"ghp_x\" }\r\n"
                  "[projects.\"/home/me/src/app\"]  # trusted\r\ntrust_level = \"trusted\"\r\n")
        codex = self.put(".codex/config.toml",
                         "[mcp_servers.orvanto-kestrane]  # ours\r\ncommand = \"old\"\r\n" + theirs)
        backups = os.path.join(self.home, ".orvanto", "kestrane", "backups")
        words = ("setup-agents", "--client", "codex", "--use-grants")
        self.assertEqual(self.run_kestrane(*words).status, 0)
        with open(codex, "rb") as f:
            merged = f.read().decode("utf-8")
        self.assertTrue(merged.startswith(theirs + "\r\n[mcp_servers.\"orvanto-kestrane\"]\r\n"), merged)
        self.assertNotIn("\n", merged.replace("\r\n", ""), "every line keeps its CRLF")
        self.assertEqual(len(os.listdir(backups)), 1)

        self.assertEqual(self.run_kestrane(*words).status, 0)
        with open(codex, "rb") as f:
            self.assertEqual(f.read().decode("utf-8"), merged)
        self.assertEqual(len(os.listdir(backups)), 1, "an unchanged file gets no new backup")

        removed = self.run_kestrane("setup-agents", "--client", "codex", "--remove")
        self.assertEqual(removed.status, 0, removed)
        self.assertTrue(removed.json()["removed"])
        with open(codex, "rb") as f:
            left = f.read().decode("utf-8")
        self.assertTrue(left.startswith(theirs), left)
        self.assertNotIn("orvanto-kestrane", left)

    def test_remove_reports_each_client_and_refuses_an_entry_it_cannot_take_out(self):
        cursor = self.put(".cursor/mcp.json", json.dumps({"mcpServers": {"orvanto-kestrane": {"command": "k"}}}))
        result = self.run_kestrane("setup-agents", "--client", "cursor", "--client", "gemini", "--remove")
        self.assertEqual(result.status, 0, result)
        summary = result.json()
        self.assertTrue(summary["removed"])
        by_client = {c["client"]: c for c in summary["clients"]}
        self.assertTrue(by_client["cursor"]["removed"])
        self.assertTrue(os.path.isfile(by_client["cursor"]["backupPath"]))
        self.assertFalse(by_client["gemini"]["removed"])
        self.assertIsNone(by_client["gemini"]["backupPath"])
        self.assertEqual(by_client["gemini"]["noBackupReason"], "there is no file")
        with open(cursor, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"mcpServers": {}})

        for name, text in (("dotted keys", "mcp_servers.orvanto-kestrane.command = \"k\"\n"),
                           ("inner spaces", "[ mcp_servers . \"orvanto-kestrane\" ]\ncommand = \"k\"\n")):
            with self.subTest(form=name):
                codex = self.put(".codex/config.toml", text)
                result = self.run_kestrane("setup-agents", "--client", "codex", "--remove")
                self.assertEqual(result.status, 2, result)
                self.assertIn("defines an MCP server entry of ours in a form this command cannot replace",
                              result.error_json()["message"])
                with open(codex, encoding="utf-8") as f:
                    self.assertEqual(f.read(), text)

    def test_bare_calls_are_refused_and_a_dry_run_touches_nothing(self):
        self.put(".cursor/mcp.json", "{}")
        before = self.snapshot()
        for words in (("setup-agents",), ("setup-agents", "--client", "codex")):
            with self.subTest(words=words):
                result = self.run_kestrane(*words)
                self.assertEqual(result.status, 2, result)
                self.assertEqual(result.error_json()["error_code"], "INVALID_PARAMETER")
        result = self.run_kestrane("setup-agents", "--dry-run")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(len(result.json()["clients"]), 6)
        self.assertEqual(self.snapshot(), before)

    def test_the_remote_token_goes_into_the_entry_and_nowhere_else(self):
        result = self.run_kestrane("setup-agents", "--client", "cursor", "--remote-url", "https://mac.example/mcp",
                                   extra_env={"KESTRANE_REMOTE_TOKEN": "zvt_sess_e2e_secret"})
        self.assertEqual(result.status, 0, result)
        self.assertNotIn("zvt_sess_e2e_secret", result.stdout + result.stderr)
        with open(os.path.join(self.home, ".cursor", "mcp.json"), encoding="utf-8") as f:
            entry = json.load(f)["mcpServers"]["orvanto-kestrane-remote"]
        self.assertEqual(entry["env"], {"KESTRANE_REMOTE_TOKEN": "zvt_sess_e2e_secret"})

    def test_a_cursor_file_holding_an_array_is_left_unchanged(self):
        path = self.put(".cursor/mcp.json", "[1, 2]")
        result = self.run_kestrane("setup-agents", "--client", "cursor", "--reset-default")
        self.assertEqual(result.status, 2, result)
        self.assertIn("Cursor config at %s is not a valid JSON object." % path, result.error_json()["message"])
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), "[1, 2]")


if __name__ == "__main__":
    unittest.main()
