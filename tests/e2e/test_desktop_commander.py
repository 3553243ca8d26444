"""Screenshots and the clipboard of the commander profile without --mock, on
the private Xvfb desktop with the GTK test application: the PNG's own pixels,
the display capture behind its ticket, the password-field and protected-owner
refusals, and the CLIPBOARD selection shared with GTK clients."""

import base64
import hashlib
import os
import shutil
import struct
import time
import zlib

from desktop_support import WAIT_SECONDS, DesktopTestCase, TestApp
from test_commander import Session


def decode_png(data):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    position, idat, width, height = 8, b"", 0, 0
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", body[:10])
            assert (depth, color) == (8, 2), (depth, color)
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    raw, stride, rows, previous = zlib.decompress(idat), width * 3, [], bytearray(width * 3)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 3] if i >= 3 else 0
            up, corner = previous[i], previous[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, 3)])
        previous = line
    return width, height, rows


class CommanderDesktopTestCase(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.state_dir, "work")
        os.makedirs(self.root)

    def session(self):
        return Session(self, ["--profile", "commander", "--allow-root", self.root, "mcp"])

    def approved(self, session, tool, arguments):
        """The answer of a call that first needs a ticket, approved by `kestrane approve`."""
        is_error, pending = session.call(tool, arguments)
        self.assertFalse(is_error, pending)
        self.assertEqual(pending["status"], "approval_required", pending)
        approval = self.run_kestrane("approve", pending["ticket_id"])
        self.assertEqual(approval.status, 0, approval)
        return session.call(tool, dict(arguments, approval_ticket=pending["ticket_id"]))

    def main_window(self, app):
        windows = self.run_kestrane("list-windows").json()["data"]["windows"]
        return next(w for w in windows if w["pid"] == app.pid and w["title"] == "Kestrane Test App")

    def eventually(self, call, accept):
        """call() until accept(answer) holds, bounded; the last answer."""
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            answer = call()
            if accept(answer) or time.monotonic() > deadline:
                return answer
            time.sleep(0.2)


class ScreenshotTest(CommanderDesktopTestCase):
    def test_a_window_capture_is_the_windows_own_pixels(self):
        app = self.start_app()
        window = self.main_window(app)
        session = self.session()
        is_error, shot = session.call("desktop_screenshot", {"window_id": window["id"]})
        self.assertFalse(is_error, shot)
        data = shot["data"]
        self.assertEqual((data["width"], data["height"]),
                         (round(window["bounds"]["width"]), round(window["bounds"]["height"])))
        self.assertEqual(data["targetId"], window["id"][2:])
        self.assertEqual(data["sha256"], hashlib.sha256(data["pngBase64"].encode("ascii")).hexdigest())
        png = base64.b64decode(data["pngBase64"])
        self.assertEqual(data["byteCount"], len(png))
        width, height, rows = decode_png(png)
        self.assertEqual((width, height), (data["width"], data["height"]))
        red = sum(row.count((255, 0, 0)) for row in rows)
        self.assertGreaterEqual(red, 80 * 40)

    def test_without_libpng_a_capture_names_the_library_and_serving_goes_on(self):
        app = self.start_app()
        window = self.main_window(app)
        session = Session(self, ["--profile", "commander", "--allow-root", self.root, "mcp"],
                          extra_env={"KESTRANE_REFUSE_LIBRARIES": "libpng16.so.16"})
        for _ in range(2):
            is_error, refused = session.call("desktop_screenshot", {"window_id": window["id"]})
            self.assertTrue(is_error, refused)
            self.assertEqual(refused["error_code"], "ERR_PLATFORM_UNSUPPORTED")
            self.assertIn("PNG encoding (libpng16.so.16: refused by KESTRANE_REFUSE_LIBRARIES)", refused["message"])

    def test_a_display_capture_needs_its_ticket_and_fits_the_edge(self):
        self.start_app()
        session = self.session()
        is_error, shot = self.approved(session, "desktop_screenshot", {"scope": "display", "max_edge": 300})
        self.assertFalse(is_error, shot)
        self.assertEqual(max(shot["data"]["width"], shot["data"]["height"]), 300)
        self.assertEqual(shot["data"]["targetId"], "1")
        width, height, _ = decode_png(base64.b64decode(shot["data"]["pngBase64"]))
        self.assertEqual((width, height), (shot["data"]["width"], shot["data"]["height"]))

    def test_a_focused_password_field_refuses_every_capture(self):
        app = self.start_app(extra_arguments=["--focus-password"])
        app.wait_for("password-focused")
        window = self.main_window(app)
        session = self.session()
        is_error, refused = self.eventually(lambda: session.call("desktop_screenshot", {"window_id": window["id"]}),
                                            lambda answer: answer[0])
        self.assertTrue(is_error, refused)
        self.assertEqual(refused["error_code"], "ERR_SCREENSHOT_SENSITIVE_WINDOW")
        self.assertEqual(refused["message"], "Secure Event Input is active.")
        is_error, refused = self.approved(session, "desktop_screenshot", {"scope": "display"})
        self.assertTrue(is_error, refused)
        self.assertEqual(refused["message"], "Secure Event Input is active.")

    def test_a_visible_prompter_refuses_display_captures(self):
        prompter = os.path.join(self.state_dir, "bin", "gcr-prompter")
        os.makedirs(os.path.dirname(prompter))
        shutil.copy(os.environ["KESTRANE_DESKTOP_TEST_APP"], prompter)
        self.start_app(binary=prompter)
        session = self.session()
        is_error, refused = self.approved(session, "desktop_screenshot", {"scope": "display"})
        self.assertTrue(is_error, refused)
        self.assertEqual(refused["error_code"], "ERR_SCREENSHOT_SENSITIVE_WINDOW")
        self.assertEqual(refused["message"], "Protected window owner blocked: gcr-prompter")


class ClipboardTest(CommanderDesktopTestCase):
    def read_with_gtk(self):
        reader = TestApp(self.env, extra_arguments=["--read-clipboard"])
        self.addCleanup(reader.stop)
        return reader.wait_for("clipboard")

    def test_a_written_text_reaches_gtk_and_an_oversized_one_changes_nothing(self):
        session = self.session()
        is_error, written = self.approved(session, "desktop_clipboard_write", {"text": "from kestrane \u00e9"})
        self.assertFalse(is_error, written)
        self.assertEqual(self.read_with_gtk(), "clipboard from kestrane \u00e9")

        is_error, refused = session.call("desktop_clipboard_write", {"text": "a" * 65537})
        self.assertTrue(is_error, refused)
        self.assertEqual(refused["error_code"], "ERR_RESOURCE_CAP_EXCEEDED")
        self.assertNotIn("ticket_id", refused)
        self.assertEqual(self.read_with_gtk(), "clipboard from kestrane \u00e9")

    def test_a_gtk_copy_is_read_and_a_password_managers_copy_is_refused(self):
        for text, concealed in (("copied by gtk", False), ("hidden", True)):
            with self.subTest(concealed=concealed):
                copier = TestApp(self.env, extra_arguments=["--copy-concealed" if concealed else "--copy", text])
                self.addCleanup(copier.stop)
                copier.wait_for("copied")
                session = self.session()
                is_error, read = self.approved(session, "desktop_clipboard_read", {})
                if concealed:
                    self.assertTrue(is_error, read)
                    self.assertEqual(read["error_code"], "ERR_CLIPBOARD_CONCEALED_DATA")
                else:
                    self.assertFalse(is_error, read)
                    self.assertEqual(read["data"], {"text": text, "byte_count": len(text)})
                copier.stop()
