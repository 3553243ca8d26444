"""kestrane without --mock where there is no desktop to drive: the stand-by
driver answers, naming what is missing, and commands that never touch the
desktop start no display or bus connection at all. A library that cannot be
loaded is named in the answer of the call that needs it; the server goes on."""

import ctypes
import os
import subprocess

from e2e_support import KestraneTestCase, process_table
from test_commander import Session


def listed_libraries(*prefixes):
    """(soname, Debian package) of each library loaded on first use whose
    soname starts with one of `prefixes`, from the build's list."""
    listing = os.path.join(os.path.dirname(os.environ["KESTRANE_BINARY"]), "..", "..", "share", "kestrane",
                           "kestrane-libraries.txt")
    with open(listing) as handle:
        found = [tuple(line.split()) for line in handle if line.startswith(prefixes)]
    assert len(found) == len(prefixes), found
    return found


def descendants(pid):
    """Pids of the processes whose parent is pid."""
    return [child for child, fields in process_table() if int(fields[1]) == pid]


class StandByDriverTest(KestraneTestCase):
    def test_each_missing_piece_is_named(self):
        cases = [
            ({}, "no X11 display (DISPLAY is not set)"),
            ({"DISPLAY": ""}, "no X11 display (DISPLAY is not set)"),
            ({"DISPLAY": ":7"}, "the X11 display ':7' cannot be opened"),
        ]
        for extra, missing in cases:
            with self.subTest(env=extra):
                # A private socket directory: display :7 is certainly absent.
                result = self.run_kestrane("list-apps", extra_env=dict(extra, XAUTHORITY="/nonexistent"))
                self.assertEqual(result.status, 1, result)
                message = result.json()["message"]
                self.assertIn("linux accessibility adapter is explicitly UNVERIFIED: " + missing, message)
                self.assertIn("or use --mock.", message)

    def test_a_library_that_cannot_load_is_named_and_serving_goes_on(self):
        # The libraries are refused as if not installed. The desktop rows need
        # no display: the libraries are loaded before it is opened. Each row:
        # the server's arguments, a call that needs the library, the error's
        # code and what it says; then the next request is answered as usual.
        standby = ("linux accessibility adapter is explicitly UNVERIFIED: a library of the desktop back end "
                   "cannot be loaded (%s: refused by KESTRANE_REFUSE_LIBRARIES)")
        text_library = ("The Unicode library ICU, needed for non-ASCII text, cannot be loaded (%s: refused by "
                        "KESTRANE_REFUSE_LIBRARIES). Next: install the Debian package %s.")
        crypto_library = ("The cryptography library OpenSSL, needed for keys, tokens and TLS, cannot be loaded "
                          "(%s: refused by KESTRANE_REFUSE_LIBRARIES). Next: install the Debian package %s.")
        find_non_ascii = ("find_elements", {"app": "MockEditor", "text": "S\u00e4v\u00e9"})
        non_ascii_key = ("list_apps", {"\u00e4pp": "MockEditor"})
        rows = [
            {"soname": "libX11.so.6", "server": ["mcp"], "call": ("list_apps", {}),
             "code": "INTERNAL_ERROR", "says": standby % "libX11.so.6"},
            {"soname": "libatspi.so.0", "server": ["mcp"], "call": ("list_apps", {}),
             "code": "INTERNAL_ERROR", "says": standby % "libatspi.so.0"},
        ]
        for soname, package in listed_libraries("libicuuc.so.", "libicui18n.so."):
            for call in (find_non_ascii, non_ascii_key):
                rows.append({"soname": soname, "server": ["--mock", "mcp"], "call": call,
                             "code": "LIBRARY_UNAVAILABLE", "says": text_library % (soname, package),
                             "refusal": text_library % (soname, package)})
        for soname, package in listed_libraries("libssl.so.", "libcrypto.so."):
            # The stdio server itself needs no OpenSSL: it serves as usual.
            rows.append({"soname": soname, "server": ["--mock", "mcp"], "call": None,
                         "refusal": crypto_library % (soname, package)})
        for row in rows:
            with self.subTest(soname=row["soname"], call=row["call"]):
                refused = {"DISPLAY": ":7", "XAUTHORITY": "/nonexistent",
                           "KESTRANE_REFUSE_LIBRARIES": "libnothing.so.1:" + row["soname"]}
                session = Session(self, row["server"], extra_env=refused)
                for _ in range(2 if row["call"] else 0):
                    is_error, answer = session.call(*row["call"])
                    self.assertTrue(is_error, answer)
                    self.assertEqual(answer["error_code"], row["code"], answer)
                    self.assertIn(row["says"], answer["message"])
                    self.assertIn("Next: install the", answer["message"])
                self.assertTrue(session.tools())
                if row["server"][0] == "--mock":
                    is_error, answer = session.call("list_apps")
                    self.assertFalse(is_error, answer)
                    self.assertTrue(answer["data"]["apps"])
                session.process.stdin.close()
                self.assertEqual(session.process.wait(timeout=60), 0)
                self.assertNotIn(b"cannot load", session.process.stderr.read())

                # The remote servers need the library from their first
                # request on: they refuse to start, naming it.
                starts = [
                    (["serve", "--port", "0"], "LIBRARY_UNAVAILABLE", "kestrane serve cannot start: "),
                    (["connect", "--endpoint", "wss://127.0.0.1:9/tunnel", "--token", "zvt_sess_x"],
                     "LIBRARY_UNAVAILABLE", "kestrane connect cannot start: "),
                    (["--local-app-broker-daemon", "--port", "0"], "ERR_APP_BROKER_STARTUP",
                     "The app broker cannot start: "),
                ]
                for arguments, code, prefix in starts if "refusal" in row else []:
                    started = self.run_kestrane("--mock", *arguments, extra_env=refused)
                    self.assertEqual(started.status, 1, started)
                    answer = started.error_json()
                    self.assertEqual(answer["error_code"], code, started)
                    self.assertEqual(answer["message"], prefix + row["refusal"])

                # The short operator commands that sign, verify or make keys
                # check OpenSSL first: refused naming its package, before
                # anything is written (`up` leaves no client file and no grant).
                if row["soname"].startswith(("libssl.so.", "libcrypto.so.")):
                    self.assert_crypto_commands_refused(refused, row["refusal"])

    def assert_crypto_commands_refused(self, refused, refusal):
        workspace = os.path.join(self.state_dir, "ws")
        os.makedirs(workspace, exist_ok=True)
        commands = [
            ["pair", "--list"],
            ["token", "--operator", "op_x"],
            ["approve-signed", "T1", "--operator", "op_x", "--nonce", "a" * 32, "--signature", "AAAA"],
            ["up", "--workspace", workspace, "--client", "cursor", "--no-dashboard"],
            ["quickstart", "--workspace", workspace, "--client", "cursor", "--no-dashboard"],
        ]
        for arguments in commands:
            with self.subTest(command=arguments[0]):
                result = self.run_kestrane(*arguments, extra_env=refused)
                self.assertEqual(result.status, 1, result)
                answer = result.error_json()
                self.assertEqual(answer["error_code"], "LIBRARY_UNAVAILABLE", result)
                self.assertEqual(answer["message"], "kestrane %s cannot run: %s" % (arguments[0], refusal))
                self.assertNotIn("cannot load", result.stderr)
        config = os.path.join(self.env["HOME"], ".orvanto", "kestrane")
        self.assertFalse(os.path.exists(os.path.join(config, "grants.json")))
        self.assertFalse(os.path.exists(os.path.join(self.env["HOME"], ".cursor", "mcp.json")))

    def test_a_library_that_loads_without_its_functions_is_named_and_serving_goes_on(self):
        # A wrong file under the right soname (here a copy of a glibc stub
        # that exports nothing) loads, but lacks the group's functions: the
        # group's probe names the first it lacks, so the call that needs it
        # answers that, and `serve` refuses to start, instead of the process
        # ending on the first call.
        donor = "/lib/x86_64-linux-gnu/libanl.so.1"
        if not os.path.exists(donor):
            self.skipTest("no %s to plant as a wrong library" % donor)
        text_library = ("The Unicode library ICU, needed for non-ASCII text, cannot be loaded (%s: the loaded file "
                        "has no function ")
        crypto_library = ("The cryptography library OpenSSL, needed for keys, tokens and TLS, cannot be loaded "
                          "(%s: the loaded file has no function ")
        (icu, icu_package), = listed_libraries("libicui18n.so.")
        (ssl, ssl_package), = listed_libraries("libssl.so.")
        rows = [(icu, text_library % icu, icu_package), (ssl, crypto_library % ssl, ssl_package)]
        for soname, says, package in rows:
            with self.subTest(soname=soname):
                planted = os.path.join(self.state_dir, "wrong-" + soname)
                os.makedirs(planted)
                with open(donor, "rb") as source, open(os.path.join(planted, soname), "wb") as target:
                    target.write(source.read())
                wrong = {"DISPLAY": ":7", "XAUTHORITY": "/nonexistent", "LD_LIBRARY_PATH": planted}
                ending = "). Next: install the Debian package %s." % package
                if soname == icu:
                    session = Session(self, ["--mock", "mcp"], extra_env=wrong)
                    for _ in range(2):
                        is_error, answer = session.call("find_elements", {"app": "MockEditor",
                                                                          "text": "S\u00e4v\u00e9"})
                        self.assertTrue(is_error, answer)
                        self.assertEqual(answer["error_code"], "LIBRARY_UNAVAILABLE", answer)
                        self.assertIn(says, answer["message"])
                        self.assertTrue(answer["message"].endswith(ending), answer["message"])
                    is_error, answer = session.call("list_apps")
                    self.assertFalse(is_error, answer)
                    session.process.stdin.close()
                    self.assertEqual(session.process.wait(timeout=60), 0)
                    self.assertNotIn(b"has no function", session.process.stderr.read())
                else:
                    started = self.run_kestrane("--mock", "serve", "--port", "0", extra_env=wrong)
                    self.assertEqual(started.status, 1, started)
                    answer = started.error_json()
                    self.assertEqual(answer["error_code"], "LIBRARY_UNAVAILABLE", started)
                    self.assertTrue(answer["message"].startswith("kestrane serve cannot start: " + says),
                                    answer["message"])
                    self.assertTrue(answer["message"].endswith(ending), answer["message"])

    def test_status_reports_linux_denied_with_the_machine_facts(self):
        result = self.run_kestrane("status")
        data = result.json()["data"]
        self.assertEqual(data["platform"], "linux")
        self.assertEqual(data["accessibility"], "denied")
        self.assertFalse(data["isTrusted"])
        self.assertEqual(data["architecture"], os.uname().machine)
        self.assertNotEqual(data["osVersion"], "unknown")

    def test_version_touches_no_display_and_leaves_no_process(self):
        # As a subreaper this test inherits anything kestrane leaves running
        # (an autolaunched bus, say), so nothing can slip away unseen.
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_child_subreaper = 36
        if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
            self.skipTest("prctl(PR_SET_CHILD_SUBREAPER) failed")
        self.addCleanup(libc.prctl, pr_set_child_subreaper, 0, 0, 0, 0)
        before = set(descendants(os.getpid()))
        environment = dict(self.env, DISPLAY=":7")
        environment.pop("DBUS_SESSION_BUS_ADDRESS", None)
        process = subprocess.Popen([self.binary, "version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=environment)
        out, _ = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0)
        self.assertTrue(out)
        self.assertEqual(set(descendants(os.getpid())) - before, set())
