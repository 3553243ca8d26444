"""The command line's fixed answers: version, usage, argument errors, the
roads into and around the stdio server, and its start-up failures."""

import unittest

from e2e_support import KestraneTestCase, writer_form

LAUNCH_LINE = "[INFO] Launching MCP stdio server mode (interactionMode=%s). Handshake: orvanto-kestrane 1.3.0\n"


class VersionAndUsageTest(KestraneTestCase):
    def test_version_prints_the_pretty_sorted_envelope(self):
        result = self.run_kestrane("version")
        self.assertEqual(result.status, 0, result)
        document = result.json()
        self.assertEqual(document["ok"], True)
        self.assertEqual(document["command"], "version")
        self.assertEqual(document["data"]["version"], "1.3.0")
        self.assertEqual(document["data"]["handshake"], "orvanto-kestrane 1.3.0")
        self.assertEqual(sorted(document["data"]), ["app_id", "command", "handshake", "name", "package", "page",
                                                    "version"])
        self.assertEqual(result.stdout, writer_form(document) + "\n")

    def test_no_command_prints_the_usage_and_exits_two(self):
        for arguments in ([], ["--mock"], ["--session", "s"]):
            with self.subTest(arguments=arguments):
                result = self.run_kestrane(*arguments)
                self.assertEqual(result.status, 2, result)
                self.assertTrue(result.stdout.startswith("orvanto-kestrane 1.3.0\n"), result)
                self.assertIn("\nUSAGE:\n  kestrane <command> [options]\n", result.stdout)
                self.assertEqual(result.stderr, "")
        result = self.run_kestrane("help")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.stdout, self.run_kestrane().stdout)

    def test_the_usage_lists_up_down_and_quickstart_and_up_help_names_its_clients(self):
        usage = self.run_kestrane("help").stdout
        commands = usage[usage.index("\nCOMMANDS:\n"):usage.index("\nGLOBAL OPTIONS:\n")]
        listed = [line.split()[0] for line in commands.splitlines()[2:] if line.strip()]
        for word in ("up", "quickstart", "down", "setup-agents", "permissions", "memory", "mcp"):
            self.assertIn(word, listed)
        for word in ("up", "quickstart"):
            with self.subTest(subcommand=word):
                result = self.run_kestrane(word, "--help")
                self.assertEqual(result.status, 0, result)
                self.assertIn("[--all-clients | --client <name>...]", result.stdout.splitlines()[0])

    def test_the_usage_makes_no_false_typing_claim_for_mcp(self):
        usage = self.run_kestrane("help").stdout
        self.assertNotIn("Typing is on", usage)
        self.assertNotIn("mcp already does this", usage)

    def test_click_without_a_reference_is_an_argument_error(self):
        result = self.run_kestrane("click")
        self.assertEqual(result.status, 2, result)
        self.assertTrue(result.stderr.startswith("[ERROR] "), result)
        self.assertIn("Missing required argument", result.stderr)
        self.assertEqual(result.stderr.count("\n"), 1)
        document = result.json()
        self.assertEqual(document["ok"], False)
        self.assertEqual(document["code"], "INVALID_ARGUMENTS")
        self.assertEqual(document["error_code"], "INVALID_ARGUMENTS")
        self.assertEqual(document["exit_code"], 2)
        self.assertEqual(document["exitCode"], 2)
        self.assertEqual(document["message"], result.stderr[len("[ERROR] "):-1])


class StdioRoadTest(KestraneTestCase):
    def test_mcp_with_help_only_announces_the_server(self):
        cases = [
            (["mcp", "--help"], "background"),
            (["mcp", "-h"], "background"),
            (["--mcp", "status", "--help"], "background"),
            (["-k", "mcp", "--help"], "isolated"),
            (["mcp", "--help", "--interaction-mode", "handover"], "handover"),
        ]
        for arguments, mode in cases:
            with self.subTest(arguments=arguments):
                result = self.run_kestrane(*arguments)
                self.assertEqual(result.status, 0, result)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, LAUNCH_LINE % mode)

    def test_mcp_flag_starts_the_server_even_after_another_command(self):
        # The server reads until standard input ends, then exits 0.
        result = self.run_kestrane("--mcp", "status")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.stdout, "")
        self.assertNotIn("Launching MCP stdio server mode", result.stderr)

    def test_start_up_failures_print_one_fatal_line(self):
        cases = [
            (["--mock", "mcp", "--interaction-mode", "bogus"], {},
             "[ORVANTO_FATAL] INVALID_PARAMETER: INVALID_PARAMETER: Invalid value for parameter "
             "'--interaction-mode': Unsupported interaction mode 'bogus'. Expected 'background', 'handover', or "
             "'isolated'. Next: correct it and retry.\n", 2),
            (["--mock", "mcp", "--profile", "commander"], {},
             "[ORVANTO_COMMANDER_FATAL] ERR_INVALID_ALLOW_ROOT: Commander profile requires >=1 canonical "
             "--allow-root directory excluding system and unscoped home roots.\n", 78),
            (["--mock", "mcp", "--profile", "commander", "--allow-root", "/"], {},
             "[ORVANTO_COMMANDER_FATAL] ERR_INVALID_ALLOW_ROOT: Allow-root / contains your home folder: grant a "
             "project folder inside your home instead.\n", 78),
            (["--mock", "mcp", "--profile", "files"], {},
             "[ORVANTO_FATAL] INVALID_PARAMETER: INVALID_PARAMETER: Invalid value for parameter '--profile': "
             "Unsupported profile 'files'. Expected 'accessibility' or 'commander'. Next: correct it and retry.\n", 2),
        ]
        for arguments, variables, line, status in cases:
            with self.subTest(arguments=arguments):
                result = self.run_kestrane(*arguments, extra_env=variables)
                self.assertEqual(result.status, status, result)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, line)

    def test_a_blank_broker_context_is_fatal_and_an_empty_one_is_unset(self):
        result = self.run_kestrane("--mock", "mcp", extra_env={"ORVANTO_MCP_BROKER_CONTEXT": "  "})
        self.assertEqual(result.status, 1, result)
        self.assertTrue(result.stderr.startswith("[ORVANTO_BROKER_FATAL] "), result)
        self.assertEqual(result.stderr.count("\n"), 1)
        result = self.run_kestrane("--mock", "mcp", extra_env={"ORVANTO_MCP_BROKER_CONTEXT": ""})
        self.assertEqual(result.status, 0, result)

    def test_the_approval_window_request_warns_and_serves_without_it(self):
        result = self.run_kestrane("mcp", "--approval-hud")
        self.assertEqual(result.status, 0, result)
        warnings = [line for line in result.stderr.splitlines() if line.startswith("[WARN]")]
        self.assertEqual(warnings, ["[WARN] The approval window cannot be shown: no X11 display (DISPLAY is not "
                                    "set); serving without it. A person approves tickets with 'kestrane approve "
                                    "<ticketId>'."], result)
        result = self.run_kestrane("--mock", "mcp", "--approval-hud")
        self.assertEqual(result.status, 0, result)
        self.assertNotIn("[WARN]", result.stderr)


if __name__ == "__main__":
    unittest.main()
