"""The setup app's headless modes, through the built bundle and fixture
copies of it: the self-test and the client configuration test."""

import json
import os
import tomllib
import unittest

from setup_support import SetupTestCase

KEYS = ["app", "bundle_id", "bundled_cli_exists", "bundled_kestrane_symlink", "bundled_web_exists", "ok",
        "version"]


class SelfTest(SetupTestCase):
    def test_built_bundle_is_complete(self):
        status, out, err = self.run_setup(self.setup_binary, "--self-test")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.count("\n"), 1)
        report = json.loads(out)
        self.assertEqual(sorted(report), KEYS)
        self.assertEqual(out, json.dumps(report, sort_keys=True, separators=(",", ":")) + "\n")
        self.assertEqual(report, {"ok": True, "app": "Orvanto Kestrane", "bundle_id": "com.orvanto.kestrane",
                                  "version": "1.3.0", "bundled_cli_exists": True,
                                  "bundled_kestrane_symlink": True, "bundled_web_exists": True})
        resources = os.path.join(os.path.dirname(os.path.dirname(self.setup_binary)), "Resources")
        self.assertEqual(os.readlink(os.path.join(resources, "bin", "kestrane")), "orvanto-kestrane")

    def test_copies_of_the_bundle(self):
        cases = [
            # name, link (None: a copy), dashboard folder, want symlink, want web, want ok
            ("copy instead of link", None, True, False, True, False),
            ("absolute link", "/usr/local/bin/orvanto-kestrane", True, False, True, False),
            ("no dashboard folder", "orvanto-kestrane", False, True, False, True),
        ]
        for name, link, web, want_link, want_web, want_ok in cases:
            with self.subTest(name):
                program = self.make_bundle(name.replace(" ", "-"), link=link, web=web)
                status, out, _ = self.run_setup(program, "--self-test")
                report = json.loads(out)
                self.assertEqual((report["bundled_kestrane_symlink"], report["bundled_web_exists"], report["ok"]),
                                 (want_link, want_web, want_ok))
                self.assertEqual(status, 0 if want_ok else 1)

    def test_self_test_wins_over_configure(self):
        target = os.path.join(self.state_dir, "target")
        status, out, _ = self.run_setup(self.setup_binary, "--test-configure-home", target, "--self-test")
        self.assertEqual(status, 0)
        self.assertIn('"bundled_cli_exists":true', out)
        self.assertFalse(os.path.exists(target))


class ConfigureTest(SetupTestCase):
    FILES = {
        "claude": "Library/Application Support/Claude/claude_desktop_config.json",
        "claude-code": ".claude.json",
        "cursor": ".cursor/mcp.json",
        "codex": ".codex/config.toml",
        "gemini": ".gemini/settings.json",
        "antigravity": ".gemini/antigravity/mcp_config.json",
    }

    def target(self):
        return os.path.join(self.state_dir, "target")

    def entry_command(self, client):
        with open(os.path.join(self.target(), self.FILES[client])) as document:
            return json.load(document)["mcpServers"]["orvanto-kestrane"]["command"]

    def test_empty_home_gets_all_six(self):
        status, out, err = self.run_setup(self.setup_binary, "--test-configure-home", self.target())
        self.assertEqual((status, out, err), (0, '{"ok":true,"configured":6}\n', ""))
        for client, relative in self.FILES.items():
            self.assertTrue(os.path.isfile(os.path.join(self.target(), relative)), client)
        self.assertEqual(self.entry_command("cursor"), "/usr/local/bin/orvanto-kestrane")
        with open(os.path.join(self.target(), self.FILES["cursor"])) as document:
            self.assertEqual(json.load(document)["mcpServers"]["orvanto-kestrane"]["args"],
                             ["--profile", "commander", "--use-grants", "mcp"])

    def test_detected_only_and_trailing_command_path(self):
        os.makedirs(self.target())
        status, out, _ = self.run_setup(self.setup_binary, "--test-configure-home", self.target(), "--detected-only")
        self.assertEqual((status, out), (0, '{"ok":true,"configured":0}\n'))
        self.assertEqual(os.listdir(self.target()), [])
        os.makedirs(os.path.join(self.target(), ".cursor"))
        status, out, _ = self.run_setup(self.setup_binary, "--detected-only", "--test-configure-home", self.target(),
                                        "--command-path")
        self.assertEqual((status, out), (0, '{"ok":true,"configured":1}\n'))
        self.assertEqual(self.entry_command("cursor"), "/usr/local/bin/orvanto-kestrane")

    def test_cursor_array_stops_the_run(self):
        cursor = os.path.join(self.target(), self.FILES["cursor"])
        os.makedirs(os.path.dirname(cursor))
        with open(cursor, "w") as out:
            out.write("[1, 2]")
        status, out, err = self.run_setup(self.setup_binary, "--test-configure-home", self.target())
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "Error: Cursor config %s is not valid JSON.\n" % cursor)
        with open(cursor) as document:
            self.assertEqual(document.read(), "[1, 2]")
        self.assertEqual(self.entry_command("claude"), "/usr/local/bin/orvanto-kestrane")
        self.assertEqual(self.entry_command("claude-code"), "/usr/local/bin/orvanto-kestrane")
        self.assertFalse(os.path.exists(os.path.join(self.target(), self.FILES["codex"])))

    def test_awkward_command_path_reads_back_from_toml(self):
        command = '/opt/my "tools"\\bin\nnext\tline'
        status, _, err = self.run_setup(self.setup_binary, "--test-configure-home", self.target(),
                                        "--command-path", command)
        self.assertEqual(status, 0, err)
        with open(os.path.join(self.target(), self.FILES["codex"]), "rb") as document:
            parsed = tomllib.load(document)
        self.assertEqual(parsed["mcp_servers"]["orvanto-kestrane"]["command"], command)
        self.assertEqual(self.entry_command("gemini"), command)


class WindowWithoutDisplay(SetupTestCase):
    def test_window_mode_needs_a_display(self):
        for arguments in ([], ["--test-configure-home"]):
            with self.subTest(arguments):
                status, out, err = self.run_setup(self.make_bundle("b%d" % len(arguments)), *arguments)
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, "[ERROR] The setup window needs a graphical display; use --self-test or "
                                      "--test-configure-home <dir>.\n")
                self.assertIsNone(self.broker_pid(), "no broker without a window")


if __name__ == "__main__":
    unittest.main()
