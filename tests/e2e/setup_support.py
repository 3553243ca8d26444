"""Fixture bundles for the setup app: a copy of the built
orvanto-kestrane-setup in <dir>/bin, and Resources/ with a small script as
the main program that answers `version`, exits from `up` with a chosen
status (recording its arguments in up.args, and saying why on standard error
when the status is not 0) and serves as the broker daemon (recording its process id)."""

import os
import shutil
import subprocess
import tempfile
import unittest

from e2e_support import DESKTOP_VARIABLES, KestraneTestCase

TIMEOUT_SECONDS = 60

PROGRAM = """#!/bin/sh
case "$1" in
  version) printf '{"data":{"version":"1.3.0"},"ok":true}\\n' ;;
  up) echo "$*" > '%(state)s/up.args'
      [ %(up_status)d -eq 0 ] || printf '{\n  "message" : "INVALID_PARAMETER: %(up_message)s"\n}\n' >&2
      exit %(up_status)d ;;
  --local-app-broker-daemon) echo $$ > '%(state)s/broker.pid'; exec sleep 600 ;;
esac
"""


def setup_binary():
    path = os.environ.get("KESTRANE_SETUP_BINARY")
    if not path:
        raise unittest.SkipTest("KESTRANE_SETUP_BINARY is not set; run these tests through ctest")
    return path


class SetupTestCase(unittest.TestCase):
    """Each test in its own directory: a HOME and fixture bundles."""

    def setUp(self):
        self.setup_binary = setup_binary()
        self.state_dir = tempfile.mkdtemp(prefix="kestrane-setup-e2e-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.state_dir, True)
        self.env = KestraneTestCase.environment_for(self.state_dir)
        self.home = self.env["HOME"]

    def make_bundle(self, name="bundle", link="orvanto-kestrane", web=True, up_status=0,
                    up_message="fixture up refused"):
        """A bundle: the setup program, the fixture program, bin/kestrane as
        `link` (None: a copy of the program) and the dashboard folder. A
        failing `up` says `up_message` (no quotes, backslashes or percent signs)."""
        bundle = os.path.join(self.state_dir, name)
        os.makedirs(os.path.join(bundle, "bin"))
        os.makedirs(os.path.join(bundle, "Resources", "bin"))
        shutil.copy2(self.setup_binary, os.path.join(bundle, "bin", "orvanto-kestrane-setup"))
        program = os.path.join(bundle, "Resources", "bin", "orvanto-kestrane")
        with open(program, "w") as out:
            out.write(PROGRAM % {"up_status": up_status, "up_message": up_message, "state": self.state_dir})
        os.chmod(program, 0o755)
        kestrane = os.path.join(bundle, "Resources", "bin", "kestrane")
        if link is None:
            shutil.copy2(program, kestrane)
        else:
            os.symlink(link, kestrane)
        if web:
            os.makedirs(os.path.join(bundle, "Resources", "kestrane-web"))
            with open(os.path.join(bundle, "Resources", "kestrane-web", "server.py"), "w") as out:
                out.write("print('dashboard')\n")
        return os.path.join(bundle, "bin", "orvanto-kestrane-setup")

    def run_setup(self, program, *arguments):
        completed = subprocess.run([program] + list(arguments), capture_output=True, env=self.env,
                                   timeout=TIMEOUT_SECONDS, stdin=subprocess.DEVNULL)
        return completed.returncode, completed.stdout.decode("utf-8"), completed.stderr.decode("utf-8")

    def broker_pid(self):
        path = os.path.join(self.state_dir, "broker.pid")
        if not os.path.exists(path):
            return None
        with open(path) as pid_file:
            text = pid_file.read().strip()
        return int(text) if text else None


__all__ = ["DESKTOP_VARIABLES", "SetupTestCase", "TIMEOUT_SECONDS"]
