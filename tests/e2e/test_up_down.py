"""`kestrane up`, `quickstart` and `down` against the real dashboard stand-in
that the build places in <build>/share/kestrane-web. Every test picks a free
loopback port and ends any dashboard on it in its clean-up."""

import json
import os
import signal
import stat
import subprocess
import sys
import unittest

from dashboard_support import (SERVER_SOURCE, dashboards_on, free_port, get, port_open, process_running,
                               stop_dashboards_on, stop_process, wait_until)
from e2e_support import KestraneTestCase



def tree(root):
    entries = set()
    for folder, folders, files in os.walk(root):
        entries.update(os.path.join(folder, name) for name in folders + files)
    return entries


class UpDownTest(KestraneTestCase):
    def setUp(self):
        super().setUp()
        self.home = self.env["HOME"]
        self.config_dir = os.path.join(self.home, ".orvanto", "kestrane")
        self.pid_file = os.path.join(self.config_dir, "dashboard.pid")
        self.workspace = os.path.join(self.home, "ws")
        self.port = free_port()
        self.addCleanup(stop_dashboards_on, self.port)

    def up(self, *extra, extra_env=None):
        # Options take their first occurrence: the test's own come first.
        return self.run_kestrane("up", *extra, "--home", self.home, "--workspace", self.workspace, "--port",
                                 str(self.port), extra_env=extra_env)

    def test_up_starts_the_dashboard_reuses_it_and_down_stops_it(self):
        # A proxy in the environment must not carry the loopback probe elsewhere.
        result = self.up("--client", "cursor", extra_env={"http_proxy": "http://127.0.0.1:9",
                                                          "HTTP_PROXY": "http://127.0.0.1:9"})
        self.assertEqual(result.status, 0, result)
        summary = result.json()
        self.assertEqual(summary["dashboardStatus"], "listening")
        pid = summary["dashboardPid"]
        self.assertTrue(process_running(pid))
        self.assertEqual(len(summary["grantIds"]), 1)
        self.assertTrue(summary["grantIds"][0].startswith("grt_"))
        self.assertEqual(summary["dashboardUrl"], "http://127.0.0.1:%d/dashboard" % self.port)
        canonical = os.path.realpath(self.workspace)

        listed = self.run_kestrane("permissions", "list").json()
        self.assertEqual([(g["grantId"], g["scope"], g["target"]) for g in listed["grants"]],
                         [(summary["grantIds"][0], "workspace_root", canonical)])
        with open(os.path.join(self.home, ".cursor", "mcp.json"), encoding="utf-8") as handle:
            entry = json.load(handle)["mcpServers"]["orvanto-kestrane"]
        self.assertEqual(entry["args"], ["--profile", "commander", "--use-grants", "mcp"])
        self.assertEqual(entry["command"], summary["commandPath"])

        with open(self.pid_file, encoding="utf-8") as handle:
            self.assertEqual(handle.read(), "%d\n" % pid)
        self.assertEqual(stat.S_IMODE(os.stat(self.pid_file).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.config_dir, "dashboard.log")).st_mode), 0o600)

        status, _, body = get(self.port, "/api/local/state")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"ok": True, "mode": "live", "config_dir": self.config_dir})
        self.assertEqual(get(self.port, "/api/local/state", host="rebound.example:%d" % self.port)[0], 421)

        again = self.up("--client", "cursor")
        self.assertEqual(again.status, 0, again)
        self.assertEqual(again.json()["dashboardStatus"], "already_running")
        self.assertEqual(again.json()["dashboardPid"], pid)
        self.assertEqual(dashboards_on(self.port), [pid])

        down = self.run_kestrane("down", "--home", self.home)
        self.assertEqual(down.status, 0, down)
        self.assertEqual(down.json(), {"ok": True, "command": "down", "configDir": self.config_dir,
                                       "dashboardPid": pid, "stopped": True})
        self.assertTrue(wait_until(lambda: not port_open(self.port), 1.0))
        self.assertFalse(os.path.exists(self.pid_file))

    def test_the_dashboard_survives_the_command_in_its_own_session(self):
        result = self.up("--no-dashboard")
        self.assertEqual(result.json()["dashboardStatus"], "skipped")
        self.assertEqual(dashboards_on(self.port), [])
        result = self.run_kestrane("quickstart", "--home", self.home, "--workspace", self.workspace, "--port",
                                   str(self.port))
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.json()["command"], "up")
        pid = result.json()["dashboardPid"]
        self.assertEqual(os.getsid(pid), pid)
        with open("/proc/%d/status" % pid, encoding="utf-8") as handle:
            fields = dict(line.split(":", 1) for line in handle.read().splitlines() if ":" in line)
        # No signal blocked, SIGTERM not ignored (python3 sets its own SIGPIPE and SIGXFSZ at start-up).
        self.assertEqual(int(fields["SigBlk"].strip(), 16), 0)
        self.assertEqual(int(fields["SigIgn"].strip(), 16) & (1 << (signal.SIGTERM - 1)), 0)
        # "up --stop-dashboard" is "down" with the same options.
        stopped = self.run_kestrane("up", "--stop-dashboard", "--home", self.home, "--port", "80")
        self.assertEqual(stopped.status, 0, stopped)
        self.assertEqual(stopped.json()["command"], "down")
        self.assertEqual(stopped.json()["stopped"], True)
        self.assertTrue(wait_until(lambda: not process_running(pid), 1.0))

    def test_a_dry_run_issues_nothing_and_starts_nothing(self):
        before = tree(self.state_dir)
        for ttl in ("86400", "nan", "inf"):
            with self.subTest(ttl=ttl):
                result = self.up("--dry-run", "--client", "cursor", "--ttl", ttl,
                                 "--workspace", os.path.join(self.home, "missing"))
                self.assertEqual(result.status, 0, result)
                summary = result.json()
                self.assertEqual(summary["dashboardStatus"], "dry_run")
                self.assertNotIn("dashboardPid", summary)
                self.assertEqual(summary["grantIds"], [])
                self.assertEqual(summary["workspaceRoot"], os.path.join(os.path.realpath(self.home), "missing"))
                self.assertEqual(summary["clients"][0]["configPath"],
                                 os.path.join(self.home, ".cursor", "mcp.json"))
                self.assertIsInstance(summary["grantExpiresAt"], float)
        self.assertEqual(tree(self.state_dir), before)
        self.assertFalse(port_open(self.port))

    def test_refusals_before_and_inside_the_ledger(self):
        result = self.up("--port", "80")
        self.assertEqual(result.status, 2, result)
        self.assertEqual(result.error_json()["message"],
                         "INVALID_PARAMETER: Invalid value for parameter '--port': Dashboard port must be between "
                         "1024 and 65535. Next: correct it and retry.")
        self.assertFalse(os.path.exists(os.path.join(self.config_dir, "grants.json")))
        result = self.up("--ttl", "30")
        self.assertEqual(result.status, 78, result)
        self.assertEqual(result.error_json()["error_code"], "ERR_INVALID_GRANT_SCOPE")
        self.assertFalse(port_open(self.port))
        result = self.up("--ttl", "nan", "--no-dashboard")
        self.assertEqual(result.status, 0, result)
        self.assertIsInstance(result.json()["grantExpiresAt"], float)

    def test_a_dashboard_of_another_directory_on_the_port_makes_up_fail(self):
        other = os.path.join(self.state_dir, "other-config")
        environment = dict(self.env, KESTRANE_CONFIG_DIR=other)
        foreign = subprocess.Popen([sys.executable, SERVER_SOURCE, "--host", "127.0.0.1", "--port", str(self.port),
                                    "--local-daemon"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=environment)
        self.addCleanup(foreign.wait, 10)
        self.addCleanup(stop_process, foreign.pid)
        self.assertTrue(wait_until(lambda: port_open(self.port), 30))
        result = self.up("--no-memory")
        self.assertEqual(result.status, 2, result)
        # The port is taken: the one failure said as a --port problem, found
        # before a second server is started.
        error = result.error_json()
        self.assertEqual(error["error_code"], "INVALID_PARAMETER")
        self.assertTrue(error["message"].startswith(
            "INVALID_PARAMETER: Invalid value for parameter '--port': Failed starting local Permissions Dashboard "
            "on 127.0.0.1:%d (port may already be in use" % self.port), error)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.pid_file), "dashboard.log")))
        # No server was started for this directory; the foreign one still answers.
        self.assertEqual(dashboards_on(self.port), [foreign.pid])
        self.assertFalse(os.path.exists(self.pid_file))
        self.assertEqual(self.run_kestrane("permissions", "list").json()["grants"], [], "no grant outlives the failure")

    def test_a_refused_client_file_leaves_no_grant_and_names_what_was_written(self):
        codex = os.path.join(self.home, ".codex", "config.toml")
        os.makedirs(os.path.dirname(codex))
        with open(codex, "w", encoding="utf-8") as handle:
            handle.write("model = \"o3\"\nbroken =\n")
        result = self.up("--client", "gemini", "--client", "codex", "--client", "cursor", "--no-dashboard")
        self.assertEqual(result.status, 2, result)
        message = result.error_json()["message"]
        gemini = os.path.join(self.home, ".gemini", "settings.json")
        self.assertIn("OpenAI Codex config at %s is not valid TOML: " % codex, message)
        self.assertIn("(line 2). Nothing was written. Already written and kept: Gemini (%s). Not written: Cursor. "
                      "No workspace grant was issued." % gemini, message)
        self.assertTrue(os.path.exists(gemini))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".cursor")))
        self.assertEqual(self.run_kestrane("permissions", "list").json()["grants"], [])

    def test_a_web_root_another_user_can_change_is_never_run(self):
        web_root = os.path.join(self.state_dir, "web")
        os.mkdir(web_root)
        os.chmod(web_root, 0o777)
        marker = os.path.join(self.state_dir, "marker")
        with open(os.path.join(web_root, "server.py"), "w", encoding="utf-8") as handle:
            handle.write("open(%r, 'w').write('ran')\n" % marker)
        result = self.up(extra_env={"KESTRANE_WEB_ROOT": web_root})
        self.assertEqual(result.status, 2, result)
        self.assertEqual(result.error_json()["message"],
                         "INVALID_PARAMETER: Invalid value for parameter 'KESTRANE_WEB_ROOT': Refusing to run %s: "
                         "it, or a folder above it, can be changed by another user. No workspace grant was issued. "
                         "Next: correct it and retry."
                         % os.path.realpath(os.path.join(web_root, "server.py")))
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(dashboards_on(self.port), [])

    def test_down_without_a_usable_record(self):
        os.makedirs(self.config_dir)
        for text in (None, "1", "abc"):
            with self.subTest(record=text):
                if text is not None:
                    with open(self.pid_file, "w", encoding="utf-8") as handle:
                        handle.write(text)
                result = self.run_kestrane("down", "--home", self.home)
                self.assertEqual(result.status, 0, result)
                self.assertEqual(result.json()["dashboardPid"], 0)
                self.assertEqual(result.json()["stopped"], False)
                self.assertEqual(os.path.exists(self.pid_file), text is not None)

    def test_down_never_signals_a_process_that_is_not_the_dashboard(self):
        os.makedirs(self.config_dir)
        sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
        self.addCleanup(sleeper.wait, 10)
        self.addCleanup(stop_process, sleeper.pid)
        with open(self.pid_file, "w", encoding="utf-8") as handle:
            handle.write("%d\n" % sleeper.pid)
        result = self.run_kestrane("down", "--home", self.home)
        self.assertEqual(result.json(), {"ok": True, "command": "down", "configDir": self.config_dir,
                                         "dashboardPid": sleeper.pid, "stopped": False})
        self.assertIsNone(sleeper.poll())
        self.assertFalse(os.path.exists(self.pid_file))


if __name__ == "__main__":
    unittest.main()
