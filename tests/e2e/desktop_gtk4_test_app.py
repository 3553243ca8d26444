"""A small GTK 4 window for the desktop tests. GTK 4 tells less over AT-SPI
than GTK 3: it greys the children of an insensitive container without
marking them, and gives a hidden entry the role of any text with its clear
text. The window reports what happens to it on standard output, one line
each, so a test checks an action's effect without asking the accessibility
layer it is testing:
  ready <pid>          the window is shown
  focus <name>         the keyboard focus moved to the widget of that name
  name <text>          the "Name" entry changed (it holds the focus at the start)
  greyed <text>        the "Greyed" entry inside the insensitive "Options" box
                       changed (never comes)
  count <n>            the "Count" spin button (0..10, starts at 4) inside that
                       box changed (never comes)
  hidden <length>      the unlabelled hidden entry (visibility off, holding
                       "hunter2-gtk4") changed; only its length is told
  zero <n>             the "Zero" spin button, whose range is 0..0, changed
                       (never comes)
  agree <0|1>          the "Agree" check button was toggled (GTK 4.8 offers
                       no action for it over AT-SPI)
  frozen <text>        the "Frozen" entry of the second window, "Kestrane
                       GTK 4 Greyed", which is insensitive as a whole (GTK 4
                       marks only that window), changed (never comes)
Run with Debian's python3 (gir1.2-gtk-4.0) on the private desktop."""

import os
import sys

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402

HIDDEN_TEXT = "hunter2-gtk4"


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def label(widget, name):
    widget.set_name(name)
    widget.update_property([Gtk.AccessibleProperty.LABEL], [name])


def build_greyed(app):
    window = Gtk.ApplicationWindow(application=app, title="Kestrane GTK 4 Greyed")
    frozen = Gtk.Entry()
    frozen.set_text("frozen")
    label(frozen, "Frozen")
    frozen.connect("changed", lambda entry: say("frozen " + entry.get_text()))
    window.set_child(frozen)
    window.set_default_size(200, 60)
    window.present()
    window.set_sensitive(False)


def build(app):
    # Shown first, so the main window is the one that gets the focus.
    build_greyed(app)
    window = Gtk.ApplicationWindow(application=app, title="Kestrane GTK 4 Test")
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
    window.set_child(box)

    name = Gtk.Entry()
    label(name, "Name")
    name.connect("changed", lambda entry: say("name " + entry.get_text()))
    box.append(name)

    options = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
    label(options, "Options")
    greyed = Gtk.Entry()
    greyed.set_text("kept")
    label(greyed, "Greyed")
    greyed.connect("changed", lambda entry: say("greyed " + entry.get_text()))
    options.append(greyed)
    count = Gtk.SpinButton.new_with_range(0, 10, 1)
    count.set_value(4)
    label(count, "Count")
    count.connect("value-changed", lambda spin: say("count %d" % spin.get_value_as_int()))
    options.append(count)
    options.set_sensitive(False)
    box.append(options)

    # No label: nothing in its words marks it a password field.
    hidden = Gtk.Entry()
    hidden.set_text(HIDDEN_TEXT)
    hidden.set_visibility(False)
    hidden.set_name("hidden")
    hidden.connect("changed", lambda entry: say("hidden %d" % len(entry.get_text())))
    box.append(hidden)

    zero = Gtk.SpinButton.new_with_range(0, 0, 1)
    label(zero, "Zero")
    zero.connect("value-changed", lambda spin: say("zero %d" % spin.get_value_as_int()))
    box.append(zero)

    agree = Gtk.CheckButton(label="Agree")
    agree.connect("toggled", lambda button: say("agree %d" % button.get_active()))
    box.append(agree)

    window.connect("notify::focus-widget", lambda w, _: focus_moved(w.get_focus()))
    window.set_default_size(320, 200)
    window.present()
    name.grab_focus()
    GLib.timeout_add(200, ready)


def focus_moved(widget):
    # The focus lands on an entry's inner text widget: report the entry.
    while widget is not None and not isinstance(widget, (Gtk.Entry, Gtk.SpinButton)):
        widget = widget.get_parent()
    if widget is not None:
        say("focus " + widget.get_name())


def ready():
    say("ready %d" % os.getpid())
    return False


def main():
    app = Gtk.Application(application_id="org.kestrane.DesktopGtk4Test", flags=Gio.ApplicationFlags.NON_UNIQUE)
    app.connect("activate", build)
    sys.exit(app.run([]))


if __name__ == "__main__":
    main()
