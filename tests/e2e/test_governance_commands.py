"""The grant ledger and workspace notes through the kestrane binary: a
person issues, lists and revokes grants, and sets and removes notes."""

import os
import time
import unittest

from e2e_support import KestraneTestCase


class PermissionsTest(KestraneTestCase):
    def test_grant_list_revoke_and_list_all(self):
        before = time.time()
        granted = self.run_kestrane("permissions", "grant", "--scope", "clipboard")
        self.assertEqual(granted.status, 0, granted)
        grant = granted.json()
        self.assertTrue(grant["grantId"].startswith("grt_"), grant)
        self.assertEqual(grant["target"], "*")
        self.assertGreaterEqual(grant["expiresAt"], before + 86400)
        self.assertLessEqual(grant["expiresAt"], time.time() + 86400)
        self.assertTrue(os.path.exists(os.path.join(self.state_dir, "home", ".orvanto", "kestrane", "grants.json")))

        listed = self.run_kestrane("permissions", "list").json()
        self.assertEqual(listed["count"], 1)
        shown = listed["grants"][0]
        self.assertEqual(sorted(shown), sorted(["grantId", "scope", "target", "allowedArgPrefix", "issuedBy",
                                                "createdAt", "expiresAt", "revokedAt", "active"]))
        self.assertEqual(shown["issuedBy"], "human_cli")
        self.assertIsNone(shown["revokedAt"])
        self.assertTrue(shown["active"])
        self.assertAlmostEqual(shown["expiresAt"] - shown["createdAt"], 86400)

        revoked = self.run_kestrane("permissions", "revoke", "--id", grant["grantId"])
        self.assertEqual(revoked.json()["revoked"], True, revoked)
        self.assertEqual(self.run_kestrane("permissions", "list").json()["count"], 0)
        shown = self.run_kestrane("permissions", "list", "--all").json()["grants"][0]
        self.assertIsInstance(shown["revokedAt"], float)
        self.assertFalse(shown["active"])

    def test_refusals_and_their_exit_codes(self):
        cases = [
            (("grant", "--scope"), "MISSING_ARGUMENT", 2),
            (("grant", "--scope", "Clipboard"), "INVALID_PARAMETER", 2),
            (("grant", "--scope", "clipboard", "--ttl", "10"), "ERR_INVALID_GRANT_SCOPE", 78),
            # A folder grant becomes every --use-grants server's allow-root.
            (("grant", "--scope", "workspace_root", "--target", "/etc"), "ERR_INVALID_ALLOW_ROOT", 78),
        ]
        for words, code, status in cases:
            with self.subTest(words=words):
                result = self.run_kestrane("permissions", *words)
                self.assertEqual(result.status, status, result)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.error_json()["error_code"], code)

    def test_permissions_alone_still_checks_the_desktop(self):
        result = self.run_kestrane("--mock", "permissions")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.json()["command"], "permissions")


class MemoryTest(KestraneTestCase):
    def test_set_list_and_remove(self):
        stored = self.run_kestrane("memory", "set", "--key", "k", "--value", "v")
        self.assertEqual(stored.status, 0, stored)
        entry = stored.json()["entry"]
        self.assertEqual((entry["workspaceScope"], entry["updatedBy"], entry["authoritative"]),
                         ("global", "human_cli", False))
        self.assertEqual(self.run_kestrane("memory").json()["count"], 1)

        missing = self.run_kestrane("memory", "rm", "--key", "nope")
        self.assertEqual(missing.status, 0, missing)
        self.assertEqual(missing.json()["deleted"], False)

    def test_a_note_holding_a_token_is_refused_by_the_store(self):
        result = self.run_kestrane("memory", "set", "--key", "ci", "--value", "use ghp_0123456789abcdef please")
        self.assertEqual(result.status, 78, result)
        self.assertEqual(result.error_json()["error_code"], "ERR_MEMORY_SECRET_REJECTED")
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
