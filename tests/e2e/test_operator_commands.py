"""Operator subcommands: handover, help texts, the remote switch and the
subcommands that are not part of this build."""

import unittest

from e2e_support import KestraneTestCase


class HandoverTest(KestraneTestCase):
    def test_grant_report_and_revoke_share_the_consent_file(self):
        granted = self.run_kestrane("handover", "--grant", "--app", "MockEditor", "--ttl", "60")
        self.assertEqual(granted.status, 0, granted)
        grant = granted.json()
        self.assertEqual(grant["action"], "grant")
        self.assertEqual(grant["allowedApp"], "MockEditor")
        self.assertEqual(grant["allowedWindowId"], "")
        self.assertEqual(grant["status"], "active")
        self.assertEqual(granted.stderr, "")

        report = self.run_kestrane("handover", "--session", "another")
        self.assertEqual(report.status, 0, report)
        self.assertEqual(report.json()["active"], True)
        self.assertEqual(report.json()["grantId"], grant["grantId"])
        self.assertEqual(report.json()["sessionId"], "default")

        revoked = self.run_kestrane("handover", "--revoke")
        self.assertEqual(revoked.status, 0, revoked)
        self.assertEqual(revoked.json(), {"ok": True, "command": "handover", "action": "revoke",
                                          "sessionId": "default", "revoked": True})

        report = self.run_kestrane("handover")
        self.assertEqual(report.json()["active"], False)
        self.assertEqual(report.json()["status"], "revoked")
        self.assertEqual(report.json()["interruptionReason"], "Revoked by operator via kestrane handover.")

    def test_a_non_finite_ttl_grants_the_default_two_minutes(self):
        for ttl in ("nan", "inf"):
            with self.subTest(ttl=ttl):
                before = self.run_kestrane("handover", "--grant", "--app", "X", "--ttl", "60").json()["expiresAt"]
                grant = self.run_kestrane("handover", "--grant", "--app", "X", "--ttl", ttl).json()
                # Granted a moment later for 120 s instead of 60 s.
                self.assertGreaterEqual(grant["expiresAt"] - before, 60)
                self.assertLess(grant["expiresAt"] - before, 900 - 60)

    def test_grant_without_app_is_a_usage_error(self):
        result = self.run_kestrane("handover", "--grant")
        self.assertEqual(result.status, 2, result)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.error_json()["error_code"], "MISSING_ARGUMENT")


class RouterTest(KestraneTestCase):
    def test_remote_switch_refuses_pair_with_exit_69(self):
        result = self.run_kestrane("pair", extra_env={"KESTRANE_DISABLE_REMOTE": "1"})
        self.assertEqual(result.status, 69, result)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.error_json(), {
            "ok": False, "error_code": "REMOTE_DISABLED",
            "message": "Remote transports and pairing commands are disabled via KESTRANE_DISABLE_REMOTE=1."})

    def test_help_works_with_the_remote_switch_on(self):
        result = self.run_kestrane("serve", "--help", extra_env={"KESTRANE_DISABLE_REMOTE": "1"})
        self.assertEqual(result.status, 0, result)
        self.assertTrue(result.stdout.startswith("Usage: kestrane serve [--host <ip>]"), result)
        self.assertEqual(result.stderr, "")

    def test_every_operator_subcommand_has_help(self):
        for word in ("pair", "token", "approve-signed", "serve", "connect", "resume", "handover", "setup-agents",
                     "proxy", "up", "quickstart", "down", "permissions", "memory"):
            with self.subTest(subcommand=word):
                result = self.run_kestrane(word, "--help")
                self.assertEqual(result.status, 0, result)
                self.assertTrue(result.stdout.startswith("Usage:"), result)
                self.assertEqual(result.stderr, "")

    def test_permissions_alone_is_the_desktop_check(self):
        result = self.run_kestrane("--mock", "permissions")
        self.assertEqual(result.json()["command"], "permissions", result)
        result = self.run_kestrane("permissions", "list")
        self.assertEqual(result.json()["command"], "permissions.list", result)


if __name__ == "__main__":
    unittest.main()
