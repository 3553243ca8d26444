"""Shared fixture of the end-to-end tests: each test runs the built kestrane
executable in its own directory, used as TMPDIR (the runtime directory's
parent) and HOME, so tests never share tickets, references or audit logs."""

import ctypes
import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TIMEOUT_SECONDS = 120

# Variables that change what kestrane does; a test sets the ones it wants.
_CONTROL_VARIABLES = (
    "KESTRANE_DISABLE_REMOTE", "KESTRANE_INTERACTION_MODE", "KESTRANE_CONFIRM_ISOLATED_SESSION",
    "KESTRANE_USE_GRANTS", "KESTRANE_ENABLE_MEMORY", "KESTRANE_DISABLE_COMMANDER", "KESTRANE_APPROVAL_HUD",
    "KESTRANE_AUTO_APPROVE_SCOPED", "ORVANTO_ALLOW_KEYBOARD", "ORVANTO_MCP_BROKER_CONTEXT", "NO_COLOR",
    "KESTRANE_CONFIG_DIR", "KESTRANE_WEB_ROOT", "KESTRANE_SKIP_SYSTEM_APP_DETECT", "KESTRANE_LOCAL_DAEMON",
)

# The caller's desktop: no test may reach it. Tests that need a desktop run
# under their own Xvfb display and session bus (desktop_support.py).
DESKTOP_VARIABLES = (
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
)


def process_table():
    """(pid, the fields of /proc/<pid>/stat after the command name) for every
    process that can still be read: fields[0] is the state, [1] the parent,
    [2] the process group."""
    table = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                table.append((int(entry), stat.read().rsplit(")", 1)[1].split()))
        except OSError:
            continue
    return table


def kestrane_binary():
    path = os.environ.get("KESTRANE_BINARY")
    if not path:
        raise unittest.SkipTest("KESTRANE_BINARY is not set; run these tests through ctest")
    return path


def writer_form(document):
    """The text kestrane's JSON writer gives a document: keys sorted, two-space
    indent, `"key" : value`, every "/" written as "\\/"."""
    text = json.dumps(document, sort_keys=True, indent=2, separators=(",", " : "), ensure_ascii=False)
    return text.replace("/", "\\/")


class Result:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stdout = completed.stdout.decode("utf-8")
        self.stderr = completed.stderr.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.stdout)

    def error_json(self):
        return json.loads(self.stderr)

    def __repr__(self):
        return "status %d\n--- stdout\n%s--- stderr\n%s" % (self.status, self.stdout, self.stderr)


class KestraneTestCase(unittest.TestCase):
    def setUp(self):
        self.binary = kestrane_binary()
        self.state_dir = tempfile.mkdtemp(prefix="kestrane-e2e-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.state_dir, True)
        self.env = self.environment_for(self.state_dir)

    @staticmethod
    def environment_for(state_dir):
        home = os.path.join(state_dir, "home")
        os.makedirs(home, exist_ok=True)
        env = {name: value for name, value in os.environ.items()
               if name not in _CONTROL_VARIABLES and name not in DESKTOP_VARIABLES}
        env["TMPDIR"] = state_dir
        env["HOME"] = home
        return env

    def replace_folder_with_copy(self, folder, how):
        """Leaves a copy (cp -a) where `folder` was, as a person starting over
        from a backup does: "aside" moves the folder away and copies it back,
        "exchange" swaps it with a copy in one rename (renameat2). The
        original ends beside it and goes with the test."""
        number = 1
        while os.path.lexists("%s.original-%d" % (folder, number)):
            number += 1
        kept = "%s.original-%d" % (folder, number)
        if how == "aside":
            os.rename(folder, kept)
            subprocess.run(["cp", "-a", kept, folder], check=True)
        else:
            subprocess.run(["cp", "-a", folder, kept], check=True)
            libc = ctypes.CDLL(None, use_errno=True)
            at_fdcwd, rename_exchange = -100, 2
            if libc.renameat2(at_fdcwd, folder.encode(), at_fdcwd, kept.encode(), rename_exchange) != 0:
                raise OSError(ctypes.get_errno(), "renameat2 " + folder)
        self.addCleanup(shutil.rmtree, kept, True)

    def run_kestrane(self, *arguments, env=None, stdin=b"", extra_env=None):
        environment = dict(self.env if env is None else env)
        environment.update(extra_env or {})
        completed = subprocess.run([self.binary] + list(arguments), input=stdin, capture_output=True,
                                   env=environment, timeout=TIMEOUT_SECONDS)
        return Result(completed)


class HomeFilesCase(KestraneTestCase):
    """A test that plants files under its private home folder."""

    def setUp(self):
        super().setUp()
        self.home = self.env["HOME"]

    def put(self, relative, content):
        """Writes `content` (text as UTF-8, or bytes) at `relative` under the
        home folder, making its folders; answers the path."""
        path = os.path.join(self.home, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(content if isinstance(content, bytes) else content.encode("utf-8"))
        return path


def demo_client():
    """The demo MCP client module of examples/ (KESTRANE_EXAMPLES_DIR when set)."""
    examples = os.environ.get("KESTRANE_EXAMPLES_DIR",
                              os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
    if examples not in sys.path:
        sys.path.insert(0, examples)
    return importlib.import_module("mcp_demo_client")


def find_ref(tree, role, title):
    """The reference of the first element with this role and title, depth first."""
    if tree.get("role") == role and tree.get("title") == title:
        return tree["ref_id"]
    for child in tree.get("children", []):
        found = find_ref(child, role, title)
        if found:
            return found
    return None
