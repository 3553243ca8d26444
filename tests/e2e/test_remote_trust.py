"""pair and token: the device identity, paired operators and session tokens,
driven through the built binary in a private TMPDIR."""

import base64
import hashlib
import hmac
import json
import os
import re
import stat
import subprocess
import unittest

from e2e_support import KestraneTestCase

OPERATOR_KEY = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc="


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class RemoteTrustTest(KestraneTestCase):
    def remote_dir(self):
        return os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid(), "remote")

    def mode(self, name):
        return stat.S_IMODE(os.lstat(os.path.join(self.remote_dir(), name)).st_mode)

    def assert_refused(self, arguments, status, code, message):
        result = self.run_kestrane(*arguments)
        self.assertEqual(result.status, status, result)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.error_json(), {"ok": False, "error_code": code, "message": message})

    def pair(self, *extra):
        result = self.run_kestrane("pair", "--pubkey", OPERATOR_KEY, *extra)
        self.assertEqual(result.status, 0, result)
        return result.json()

    def test_list_on_a_fresh_machine_creates_a_stable_identity(self):
        first = self.run_kestrane("pair", "--list")
        self.assertEqual(first.status, 0, first)
        document = first.json()
        self.assertEqual(set(document), {"ok", "deviceId", "operators"})
        self.assertTrue(document["ok"])
        self.assertEqual(document["operators"], [])
        self.assertRegex(document["deviceId"], r"^dev_[0-9a-f]{16}$")
        self.assertEqual(self.mode(""), 0o700)
        self.assertEqual(self.mode("device_identity.json"), 0o600)
        self.assertEqual(self.mode("token_secret.key"), 0o600)
        with open(os.path.join(self.remote_dir(), "token_secret.key"), "rb") as f:
            self.assertEqual(len(f.read()), 32)
        second = self.run_kestrane("pair", "--list", "--pubkey", OPERATOR_KEY)
        self.assertEqual(second.json(), document)

    def test_pairing_prints_the_ids_and_the_sas_of_both_keys(self):
        paired = self.pair("--label", "phone")
        self.assertEqual(set(paired), {"ok", "deviceId", "devicePublicKeyBase64", "operatorKeyId", "label",
                                       "sasFingerprint"})
        self.assertEqual(paired["operatorKeyId"], "op_" + hashlib.sha256(OPERATOR_KEY.encode()).hexdigest()[:12])
        self.assertEqual(paired["label"], "phone")
        device_key = paired["devicePublicKeyBase64"]
        self.assertEqual(paired["deviceId"], "dev_" + hashlib.sha256(device_key.encode()).hexdigest()[:16])
        digest = hashlib.sha256((device_key + "|" + OPERATOR_KEY).encode()).hexdigest().upper()[:24]
        self.assertEqual(paired["sasFingerprint"], "-".join(digest[i:i + 4] for i in range(0, 24, 4)))
        self.assertEqual(self.pair()["label"], "Operator")
        named = self.pair("--operator-id", "laptop")
        self.assertEqual(named["operatorKeyId"], "laptop")

        listed = self.run_kestrane("pair", "--list").json()
        self.assertEqual([o["operatorKeyId"] for o in listed["operators"]], [paired["operatorKeyId"], "laptop"])
        for entry in listed["operators"]:
            self.assertEqual(set(entry), {"operatorKeyId", "label", "sasFingerprint", "pairedAt"})
        self.assertEqual(self.mode("paired_operators.json"), 0o600)

    def test_revoke_reports_whether_something_was_removed(self):
        operator = self.pair()["operatorKeyId"]
        revoked = self.run_kestrane("pair", "--revoke", operator)
        self.assertEqual(revoked.status, 0, revoked)
        self.assertEqual(revoked.json(), {"ok": True, "revoked": True, "operatorKeyId": operator})
        path = os.path.join(self.remote_dir(), "paired_operators.json")
        with open(path, "rb") as f:
            before = f.read()
        again = self.run_kestrane("pair", "--revoke", operator)
        self.assertEqual(again.status, 0, again)
        self.assertEqual(again.json()["revoked"], False)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_pairing_errors(self):
        cases = [
            (("pair",), 2, "INVALID_ARGUMENTS", "Missing --pubkey <base64-ed25519-public-key>."),
            (("pair", "--revoke"), 2, "INVALID_ARGUMENTS", "Missing --pubkey <base64-ed25519-public-key>."),
            (("pair", "--pubkey", base64.b64encode(bytes(31)).decode()), 77, "ERR_AUTH_TOKEN_INVALID",
             "Operator public key must decode to 32 bytes."),
            (("pair", "--pubkey", OPERATOR_KEY.rstrip("=")), 77, "ERR_AUTH_TOKEN_INVALID",
             "Operator public key must decode to 32 bytes."),
        ]
        for arguments, status, code, message in cases:
            with self.subTest(arguments=arguments):
                self.assert_refused(arguments, status, code, message)
                self.assertFalse(os.path.exists(os.path.join(self.remote_dir(), "paired_operators.json")))

    def test_token_is_signed_with_the_device_secret(self):
        operator = self.pair()["operatorKeyId"]
        issued = self.run_kestrane("token", "--operator", operator, "--ttl", "60")
        self.assertEqual(issued.status, 0, issued)
        document = issued.json()
        self.assertEqual(set(document), {"ok", "token", "tokenId", "deviceId", "operatorKeyId", "profile",
                                         "maxTurns", "expiresAt"})
        self.assertEqual(document["maxTurns"], 200)
        self.assertEqual(document["profile"], "accessibility")
        self.assertRegex(document["tokenId"], r"^tok_[0-9a-f]{20}$")

        match = re.fullmatch(r"zvt_sess_([A-Za-z0-9_-]+)\.([A-Za-z0-9_-]{43})", document["token"])
        self.assertIsNotNone(match, document["token"])
        payload, signature = match.groups()
        with open(os.path.join(self.remote_dir(), "token_secret.key"), "rb") as f:
            secret = f.read()
        expected = hmac.new(secret, b"zvt_sess_v1." + payload.encode(), hashlib.sha256).digest()
        self.assertEqual(b64url_decode(signature), expected)
        claims = json.loads(b64url_decode(payload))
        self.assertEqual(list(claims), sorted(claims))
        self.assertEqual(claims["expiresAt"] - claims["issuedAt"], 60)
        self.assertEqual(claims["expiresAt"], document["expiresAt"])
        self.assertEqual(claims["allowRootsSha256"], "")
        self.assertEqual(claims["operatorKeySha256"], hashlib.sha256(OPERATOR_KEY.encode()).hexdigest())
        self.assertEqual(claims["deviceId"], document["deviceId"])

    def test_token_options_and_their_fallbacks(self):
        operator = self.pair()["operatorKeyId"]
        cases = [
            ((), 900, 200),
            (("--extended-ttl",), 2592000, 1000000),
            (("--extended-ttl", "--max-turns", "abc"), 2592000, 1000000),
            (("--max-turns", "+5"), 900, 5),
            (("--max-turns", "99999999999999999999"), 900, 200),
            (("--ttl", "abc"), 900, 200),
            (("--ttl", "-10"), 900, 200),  # a value beginning with "-" is no value
            (("--ttl", "7200"), 3600, 200),
            (("--ttl", "0.5"), 1, 200),
        ]
        for extra, lifetime, turns in cases:
            with self.subTest(extra=extra):
                result = self.run_kestrane("token", "--operator", operator, *extra)
                self.assertEqual(result.status, 0, result)
                claims = json.loads(b64url_decode(result.json()["token"][9:].split(".")[0]))
                self.assertEqual(claims["expiresAt"] - claims["issuedAt"], lifetime)
                self.assertEqual(claims["maxTurns"], turns)
        commander = self.run_kestrane("token", "--operator", operator, "--profile", "commander")
        self.assertEqual(commander.json()["profile"], "commander")

    def test_token_errors_change_nothing(self):
        operator = self.pair()["operatorKeyId"]
        listing = os.listdir(self.remote_dir())
        cases = [
            (("token",), 2, "INVALID_ARGUMENTS", "Missing --operator <operatorKeyId>."),
            (("token", "--operator", "op_unknown"), 77, "ERR_AUTH_TOKEN_INVALID",
             "Unknown or unpaired operator key ID."),
            (("token", "--operator", operator, "--ttl", "inf"), 77, "ERR_AUTH_TOKEN_INVALID",
             "Invalid session token TTL."),
            (("token", "--operator", operator, "--ttl", "nan"), 77, "ERR_AUTH_TOKEN_INVALID",
             "Invalid session token TTL."),
            (("token", "--operator", operator, "--profile", "root"), 2, "INVALID_ARGUMENTS",
             "Unsupported --profile 'root'."),
        ]
        for arguments, status, code, message in cases:
            with self.subTest(arguments=arguments):
                self.assert_refused(arguments, status, code, message)
                self.assertEqual(sorted(os.listdir(self.remote_dir())), sorted(listing))

    def test_a_trust_file_with_a_second_name_is_refused_until_given_its_own(self):
        operator = self.pair()["operatorKeyId"]
        self.run_kestrane("token", "--operator", operator)
        for name, arguments in (("paired_operators.json", ("pair", "--list")),
                                ("token_secret.key", ("token", "--operator", operator)),
                                ("device_identity.json", ("pair", "--list"))):
            with self.subTest(name=name):
                path = os.path.join(self.remote_dir(), name)
                elsewhere = os.path.join(self.state_dir, "second-name")
                os.link(path, elsewhere)
                result = self.run_kestrane(*arguments)
                self.assertEqual(result.status, 77, result)
                message = result.error_json()["message"]
                self.assertTrue(message.startswith(
                    "Insecure permissions, ownership, or symlink on state file. "), message)
                self.assertIn("'%s' cannot be read (it has 2 hard links" % path, message)
                self.assertIn("Next: copy it to a new file", message)
                # The step as the message gives it, run by a shell.
                step = message[message.index("(cp -p ") + 1:message.index("), which keeps")]
                subprocess.run(["sh", "-c", step], check=True)
                self.assertEqual(os.stat(path).st_nlink, 1)
                self.assertEqual(self.run_kestrane(*arguments).status, 0)
                os.unlink(elsewhere)

    @unittest.skipUnless(os.getuid() == 0, "chown to another user needs root")
    def test_a_runtime_directory_owned_by_another_user_is_refused(self):
        runtime = os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid())
        os.mkdir(runtime, 0o700)
        os.chown(runtime, 65534, 65534)
        for arguments in (("pair", "--list"), ("token", "--operator", "op_x")):
            with self.subTest(arguments=arguments):
                result = self.run_kestrane(*arguments)
                self.assertEqual(result.status, 77, result)
                self.assertEqual(result.error_json()["message"],
                                 "Remote identity directory failed symlink, UID, or 0o700 check.")
                self.assertEqual(os.listdir(runtime), [])


if __name__ == "__main__":
    unittest.main()
