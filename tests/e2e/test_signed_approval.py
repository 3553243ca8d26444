"""approve-signed and resume through the built binary: an operator paired
with `pair`, tickets from `--mock click`, signatures made here with the
openssl command line (never by kestrane), and the pause latch file planted by
hand."""

import base64
import json
import os
import subprocess
import tempfile
import unittest

from e2e_support import KestraneTestCase, TIMEOUT_SECONDS, find_ref

OPERATOR_KEY = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc="
OPERATOR_SEED = bytes(range(0x20, 0x40))
# PKCS#8 wrapping of a raw Ed25519 private key.
ED25519_PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")

LATCH = ('{"coordinatorId":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","latchId":"1f2e3d4c-5b6a-4978-8a6b-5c4d3e2f1a0b",'
         '"ownerPID":4242,"record":{"interrupted_at":1700000000.25,"operator_key_id":"op_e64f81b24130",'
         '"outcome":"unknown","session_id":"4b0c2a7e-5f1d-4e8a-9c3b-2d6f8a1e0b7c",'
         '"ticket_id":"76C5408D-D9BF-4D80-8F3B-E40272836753","tool":"desktop_click"},"status":"paused"}')


def sign(text):
    """The standard Base64 Ed25519 signature of `text` under the operator seed."""
    with tempfile.TemporaryDirectory() as scratch:
        key = os.path.join(scratch, "operator.pem")
        message = os.path.join(scratch, "message")
        der = base64.encodebytes(ED25519_PKCS8_PREFIX + OPERATOR_SEED).decode()
        with open(key, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\n" + der + "-----END PRIVATE KEY-----\n")
        with open(message, "wb") as f:
            f.write(text.encode())
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", message],
                                   capture_output=True, check=True, timeout=TIMEOUT_SECONDS).stdout
    return base64.b64encode(signature).decode()


class SignedApprovalTest(KestraneTestCase):
    def setUp(self):
        super().setUp()
        paired = self.run_kestrane("pair", "--pubkey", OPERATOR_KEY, "--operator-id", "phone")
        self.assertEqual(paired.status, 0, paired)
        self.device_id = paired.json()["deviceId"]
        snapshot = self.run_kestrane("--mock", "snapshot", "--app", "MockEditor")
        self.assertEqual(snapshot.status, 0, snapshot)
        self.ref = find_ref(snapshot.json()["data"]["tree"], "AXButton", "Save")

    def runtime(self, *names):
        return os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid(), *names)

    def ticket_path(self, ticket_id):
        return self.runtime("approvals", "ticket-%s.json" % ticket_id)

    def read_bytes(self, path):
        with open(path, "rb") as f:
            return f.read()

    def new_ticket(self):
        asked = self.run_kestrane("--mock", "click", self.ref)
        self.assertEqual(asked.status, 5, asked)
        return asked.json()["ticketId"]

    def signed_arguments(self, ticket_id, nonce, action=None):
        with open(self.ticket_path(ticket_id)) as f:
            ticket = json.load(f)
        text = "|".join(["orvanto-approval-v1", self.device_id, ticket["ticketId"], action or ticket["action"],
                         ticket["targetDigest"], ticket["argumentsDigest"], str(int(ticket["expiresAt"])), nonce])
        return ("approve-signed", ticket_id, "--operator", "phone", "--nonce", nonce, "--signature", sign(text))

    def assert_refused(self, arguments, message):
        result = self.run_kestrane(*arguments)
        self.assertEqual(result.status, 77, result)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.error_json(),
                         {"ok": False, "error_code": "ERR_SIGNATURE_VERIFY_FAILED", "message": message})

    def test_a_signed_approval_lets_the_click_run_once(self):
        ticket = self.new_ticket()
        arguments = self.signed_arguments(ticket, "a" * 32)
        approved = self.run_kestrane(*arguments)
        self.assertEqual(approved.status, 0, approved)
        self.assertEqual(approved.json(), {"ok": True, "ticketId": ticket, "status": "approved",
                                           "approvedBy": "signed:phone"})
        with open(self.runtime("audit.jsonl")) as f:
            events = [json.loads(line) for line in f]
        signed = [e for e in events if e["toolName"] == "kestrane_approve_signed"]
        self.assertEqual(len(signed), 1)
        self.assertEqual(signed[0]["outcome"], "approved")
        self.assertEqual(signed[0]["sanitizedSummary"]["ticketId"], ticket)

        done = self.run_kestrane("--mock", "click", self.ref, "--approval-ticket", ticket)
        self.assertEqual(done.status, 0, done)
        again = self.run_kestrane("--mock", "click", self.ref, "--approval-ticket", ticket)
        self.assertEqual(again.json()["error_code"], "TICKET_ALREADY_CONSUMED", again)

        # The successful request once more: the ticket is no longer pending.
        self.assert_refused(arguments, "Ticket is not pending or has expired.")
        audit = self.run_kestrane("audit-verify")
        self.assertTrue(audit.json()["data"]["isValid"], audit)

    def test_refusals_leave_the_ticket_as_it_was(self):
        first = self.new_ticket()
        self.assertEqual(self.run_kestrane(*self.signed_arguments(first, "b" * 32)).status, 0)

        # The same nonce on a second ticket, from another process.
        second = self.new_ticket()
        before = self.read_bytes(self.ticket_path(second))
        self.assert_refused(self.signed_arguments(second, "b" * 32),
                            "Replay detected: approval nonce has already been used.")
        self.assertEqual(self.read_bytes(self.ticket_path(second)), before)

        # A signature over another action; the nonce stays unspent.
        self.assert_refused(self.signed_arguments(second, "c" * 32, action="type"),
                            "Invalid Ed25519 operator signature.")
        self.assertEqual(self.read_bytes(self.ticket_path(second)), before)
        fine = self.run_kestrane(*self.signed_arguments(second, "c" * 32))
        self.assertEqual(fine.status, 0, fine)

    def test_an_expiry_without_integer_form_is_refused_before_the_nonce(self):
        ticket = self.new_ticket()
        arguments = self.signed_arguments(ticket, "d" * 32)
        path = self.ticket_path(ticket)
        with open(path) as f:
            stored = json.load(f)
        stored["expiresAt"] = 1e300
        with open(path, "w") as f:
            json.dump(stored, f)
        before = self.read_bytes(path)
        self.assert_refused(arguments, "Ticket is not pending or has expired.")
        self.assertEqual(self.read_bytes(path), before)

        other = self.new_ticket()
        spent = self.run_kestrane(*self.signed_arguments(other, "d" * 32))
        self.assertEqual(spent.status, 0, spent)


class ResumeTest(KestraneTestCase):
    def runtime(self, *names):
        return os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid(), *names)

    def test_resume_lifts_a_planted_pause(self):
        os.mkdir(self.runtime(), 0o700)
        latch = self.runtime("remote-pause-latch.json")
        descriptor = os.open(latch, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(descriptor, LATCH.encode())
        os.close(descriptor)

        result = self.run_kestrane("resume")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.json(), {"ok": True, "operatorKeyId": "local_operator", "status": "resumed"})
        self.assertFalse(os.path.exists(latch))
        with open(self.runtime("audit.jsonl")) as f:
            events = [json.loads(line) for line in f]
        self.assertEqual([e["action"] for e in events], ["resume_from_disconnect_pause"])
        self.assertEqual(events[0]["eventType"], "tool.completed")
        self.assertEqual(events[0]["outcome"], "resumed")

    def test_resume_without_a_pause_succeeds(self):
        result = self.run_kestrane("resume")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.json(), {"ok": True, "operatorKeyId": "local_operator", "status": "resumed"})
        named = self.run_kestrane("resume", "--operator", "op_carol")
        self.assertEqual(named.json()["operatorKeyId"], "op_carol", named)


if __name__ == "__main__":
    unittest.main()
