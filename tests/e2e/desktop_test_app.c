/* A small GTK 3 application for the desktop tests. It reports what happens
 * to it on standard output, one line each, so a test can check an action's
 * effect without asking the accessibility layer it is testing:
 *   ready <pid>          both windows are shown
 *   count <n>            the "Increment" button was pressed
 *   notes <text>         the "Notes" entry changed
 *   remember <0|1>       the "Remember" check box was toggled
 * Arguments: --labels <n> adds n labels "Item 1" .. "Item n";
 *   --modal makes the second window a modal "Confirm" over the first one;
 *   --read-only adds a read-only text view "Log" holding "kept" and an entry
 *   "Locked" holding "fixed" that drops every change made to it (both still
 *   report a change as "log <text>" and "locked <text>", which never comes).
 *   --states adds controls in every state they take: an insensitive button
 *   "Disabled" and check box "Unavailable" (reporting "disabled-clicked" and
 *   "unavailable <0|1>", which never come), a spin button "Amount" (0..10,
 *   starts at 3) and a slider "Level" (0..100, starts at 50), which report
 *   "amount <n>" and "level <n>" when their value changes, an entry
 *   "Short" that takes at most 4 characters ("short <text>"), and a spin
 *   button "Zero" whose range is 0..0 ("zero <n>", which never comes).
 * A "Hidden" entry is never shown.
 * Screenshots and the clipboard (see add_capture_and_clipboard_parts):
 *   a red area of 80 x 40 pixels under the other widgets;
 *   --focus-password     focuses the password field once the window shows;
 *                        reports "password-focused" when it has the focus
 *   --copy <text>        puts the text on the CLIPBOARD, reports "copied"
 *   --copy-concealed <t> the same, offered with a password manager's hint
 *   --read-clipboard     reports "clipboard <text>" (or "clipboard-empty") */
#include <gtk/gtk.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int count = 0;
static GtkWidget *count_label = NULL;
static int windows_shown = 0;

static void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

static void on_increment(GtkButton *button, gpointer data) {
    (void)button;
    (void)data;
    count += 1;
    char text[64];
    snprintf(text, sizeof text, "Count: %d", count);
    gtk_label_set_text(GTK_LABEL(count_label), text);
    say("count %d", count);
}

static void on_notes_changed(GtkEditable *editable, gpointer data) {
    (void)data;
    say("notes %s", gtk_entry_get_text(GTK_ENTRY(editable)));
}

static void name_widget(GtkWidget *widget, const char *name);

static void on_log_changed(GtkTextBuffer *buffer, gpointer data) {
    (void)data;
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar *text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    say("log %s", text);
    g_free(text);
}

static void on_locked_changed(GtkEditable *editable, gpointer data) {
    (void)data;
    say("locked %s", gtk_entry_get_text(GTK_ENTRY(editable)));
}

/* The entry stays editable to the accessibility layer, yet keeps its text:
 * an application that validates input away. */
static void drop_edit(GtkEditable *editable, gchar *text, gint length, gpointer position, gpointer data) {
    (void)text;
    (void)length;
    (void)position;
    (void)data;
    if (g_object_get_data(G_OBJECT(editable), "locked")) {
        g_signal_stop_emission_by_name(editable, "insert-text");
    }
}

static void drop_delete(GtkEditable *editable, gint start, gint end, gpointer data) {
    (void)start;
    (void)end;
    (void)data;
    if (g_object_get_data(G_OBJECT(editable), "locked")) {
        g_signal_stop_emission_by_name(editable, "delete-text");
    }
}

static void add_read_only_parts(GtkWidget *box) {
    GtkWidget *log = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(log), FALSE);
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(log));
    gtk_text_buffer_set_text(buffer, "kept", -1);
    g_signal_connect(buffer, "changed", G_CALLBACK(on_log_changed), NULL);
    name_widget(log, "Log");
    gtk_box_pack_start(GTK_BOX(box), log, FALSE, FALSE, 0);

    GtkWidget *locked = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(locked), "fixed");
    g_object_set_data(G_OBJECT(locked), "locked", GINT_TO_POINTER(1));
    g_signal_connect(locked, "insert-text", G_CALLBACK(drop_edit), NULL);
    g_signal_connect(locked, "delete-text", G_CALLBACK(drop_delete), NULL);
    g_signal_connect(locked, "changed", G_CALLBACK(on_locked_changed), NULL);
    name_widget(locked, "Locked");
    gtk_box_pack_start(GTK_BOX(box), locked, FALSE, FALSE, 0);
}

static void on_disabled_clicked(GtkButton *button, gpointer data) {
    (void)button;
    (void)data;
    say("disabled-clicked");
}

static void on_unavailable_toggled(GtkToggleButton *toggle, gpointer data) {
    (void)data;
    say("unavailable %d", gtk_toggle_button_get_active(toggle) ? 1 : 0);
}

static void on_amount_changed(GtkSpinButton *spin, gpointer data) {
    (void)data;
    say("amount %d", gtk_spin_button_get_value_as_int(spin));
}

static void on_zero_changed(GtkSpinButton *spin, gpointer data) {
    (void)data;
    say("zero %d", gtk_spin_button_get_value_as_int(spin));
}

static void on_level_changed(GtkRange *range, gpointer data) {
    (void)data;
    say("level %g", gtk_range_get_value(range));
}

static void on_short_changed(GtkEditable *editable, gpointer data) {
    (void)data;
    say("short %s", gtk_entry_get_text(GTK_ENTRY(editable)));
}

static void add_state_parts(GtkWidget *box) {
    GtkWidget *disabled = gtk_button_new_with_label("Disabled");
    gtk_widget_set_sensitive(disabled, FALSE);
    g_signal_connect(disabled, "clicked", G_CALLBACK(on_disabled_clicked), NULL);
    gtk_box_pack_start(GTK_BOX(box), disabled, FALSE, FALSE, 0);

    GtkWidget *unavailable = gtk_check_button_new_with_label("Unavailable");
    gtk_widget_set_sensitive(unavailable, FALSE);
    g_signal_connect(unavailable, "toggled", G_CALLBACK(on_unavailable_toggled), NULL);
    gtk_box_pack_start(GTK_BOX(box), unavailable, FALSE, FALSE, 0);

    GtkWidget *amount = gtk_spin_button_new_with_range(0, 10, 1);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(amount), 3);
    name_widget(amount, "Amount");
    g_signal_connect(amount, "value-changed", G_CALLBACK(on_amount_changed), NULL);
    gtk_box_pack_start(GTK_BOX(box), amount, FALSE, FALSE, 0);

    GtkWidget *level = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
    gtk_range_set_value(GTK_RANGE(level), 50);
    name_widget(level, "Level");
    g_signal_connect(level, "value-changed", G_CALLBACK(on_level_changed), NULL);
    gtk_box_pack_start(GTK_BOX(box), level, FALSE, FALSE, 0);

    GtkWidget *short_entry = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(short_entry), 4);
    gtk_entry_set_text(GTK_ENTRY(short_entry), "ab");
    name_widget(short_entry, "Short");
    g_signal_connect(short_entry, "changed", G_CALLBACK(on_short_changed), NULL);
    gtk_box_pack_start(GTK_BOX(box), short_entry, FALSE, FALSE, 0);

    GtkWidget *zero = gtk_spin_button_new_with_range(0, 0, 1);
    name_widget(zero, "Zero");
    g_signal_connect(zero, "value-changed", G_CALLBACK(on_zero_changed), NULL);
    gtk_box_pack_start(GTK_BOX(box), zero, FALSE, FALSE, 0);
}

static void on_remember_toggled(GtkToggleButton *toggle, gpointer data) {
    (void)data;
    say("remember %d", gtk_toggle_button_get_active(toggle) ? 1 : 0);
}

/* GTK gives an untitled window the program name as its X title; the second
 * window clears it once it exists, so its X title really is empty. */
static void on_mapped(GtkWidget *widget, GdkEvent *event, gpointer data) {
    (void)event;
    if (data != NULL) gdk_window_set_title(gtk_widget_get_window(widget), "");
    windows_shown += 1;
    if (windows_shown == 2) {
        gdk_display_sync(gdk_display_get_default());
        say("ready %d", (int)getpid());
    }
}

static void name_widget(GtkWidget *widget, const char *name) {
    atk_object_set_name(gtk_widget_get_accessible(widget), name);
}

/* ----- Screenshots and the clipboard ----- */

static gboolean paint_red(GtkWidget *widget, cairo_t *cr, gpointer data) {
    (void)widget;
    (void)data;
    cairo_set_source_rgb(cr, 1.0, 0.0, 0.0);
    cairo_paint(cr);
    return TRUE;
}

static gboolean on_password_focus(GtkWidget *widget, GdkEvent *event, gpointer data) {
    (void)widget;
    (void)event;
    (void)data;
    say("password-focused");
    return FALSE;
}

/* Once the window is drawn it is viewable and may take the X input focus
 * (there is no window manager to give it). */
static gboolean focus_password(GtkWidget *window, cairo_t *cr, gpointer secret) {
    (void)cr;
    g_signal_handlers_disconnect_by_func(window, G_CALLBACK(focus_password), secret);
    gtk_widget_grab_focus(GTK_WIDGET(secret));
    gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
    return FALSE;
}

static void give_concealed(GtkClipboard *clipboard, GtkSelectionData *selection, guint info, gpointer text) {
    (void)clipboard;
    if (info == 0) gtk_selection_data_set_text(selection, text, -1);
    else gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8, (const guchar *)"secret", 6);
}

static void forget_concealed(GtkClipboard *clipboard, gpointer text) {
    (void)clipboard;
    (void)text;
}

static gboolean copy_text(gpointer text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, -1);
    say("copied");
    return G_SOURCE_REMOVE;
}

static gboolean copy_concealed(gpointer text) {
    static const GtkTargetEntry targets[] = {{"UTF8_STRING", 0, 0}, {"x-kde-passwordManagerHint", 0, 1}};
    gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, 2, give_concealed,
                                forget_concealed, text);
    say("copied");
    return G_SOURCE_REMOVE;
}

static void on_clipboard_text(GtkClipboard *clipboard, const gchar *text, gpointer data) {
    (void)clipboard;
    (void)data;
    if (text) say("clipboard %s", text);
    else say("clipboard-empty");
}

static gboolean read_clipboard(gpointer data) {
    (void)data;
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_text, NULL);
    return G_SOURCE_REMOVE;
}

static void add_capture_and_clipboard_parts(GtkWidget *window, GtkWidget *box, GtkWidget *secret, int argc,
                                            char **argv) {
    GtkWidget *red = gtk_drawing_area_new();
    gtk_widget_set_size_request(red, 80, 40);
    g_signal_connect(red, "draw", G_CALLBACK(paint_red), NULL);
    gtk_box_pack_start(GTK_BOX(box), red, FALSE, FALSE, 0);
    g_signal_connect(secret, "focus-in-event", G_CALLBACK(on_password_focus), NULL);
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--focus-password") == 0) {
            g_signal_connect_after(window, "draw", G_CALLBACK(focus_password), secret);
        } else if (strcmp(argv[i], "--copy") == 0 && i + 1 < argc) {
            g_idle_add(copy_text, argv[++i]);
        } else if (strcmp(argv[i], "--copy-concealed") == 0 && i + 1 < argc) {
            g_idle_add(copy_concealed, argv[++i]);
        } else if (strcmp(argv[i], "--read-clipboard") == 0) {
            g_idle_add(read_clipboard, NULL);
        }
    }
}

int main(int argc, char **argv) {
    int labels = 0;
    int modal = 0;
    int read_only = 0;
    int states = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--read-only") == 0) read_only = 1;
        if (strcmp(argv[i], "--states") == 0) states = 1;
        if (i + 1 < argc && strcmp(argv[i], "--labels") == 0) labels = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--modal") == 0) modal = 1;
    }
    gtk_init(&argc, &argv);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Kestrane Test App");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);

    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window), box);

    GtkWidget *button = gtk_button_new_with_label("Increment");
    g_signal_connect(button, "clicked", G_CALLBACK(on_increment), NULL);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);

    count_label = gtk_label_new("Count: 0");
    gtk_box_pack_start(GTK_BOX(box), count_label, FALSE, FALSE, 0);

    GtkWidget *notes = gtk_entry_new();
    name_widget(notes, "Notes");
    g_signal_connect(notes, "changed", G_CALLBACK(on_notes_changed), NULL);
    gtk_box_pack_start(GTK_BOX(box), notes, FALSE, FALSE, 0);

    GtkWidget *secret = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
    gtk_entry_set_text(GTK_ENTRY(secret), "hunter2");
    name_widget(secret, "Secret");
    gtk_box_pack_start(GTK_BOX(box), secret, FALSE, FALSE, 0);

    /* Never shown: it stands for a closed popover's contents. */
    GtkWidget *hidden = gtk_entry_new();
    name_widget(hidden, "Hidden");
    gtk_widget_set_no_show_all(hidden, TRUE);
    gtk_box_pack_start(GTK_BOX(box), hidden, FALSE, FALSE, 0);

    GtkWidget *remember = gtk_check_button_new_with_label("Remember");
    g_signal_connect(remember, "toggled", G_CALLBACK(on_remember_toggled), NULL);
    gtk_box_pack_start(GTK_BOX(box), remember, FALSE, FALSE, 0);

    if (read_only) add_read_only_parts(box);
    if (states) add_state_parts(box);

    for (int i = 1; i <= labels; ++i) {
        char text[32];
        snprintf(text, sizeof text, "Item %d", i);
        gtk_box_pack_start(GTK_BOX(box), gtk_label_new(text), FALSE, FALSE, 0);
    }

    GtkWidget *second = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(second), 200, 120);
    gtk_window_move(GTK_WINDOW(second), 400, 300);
    if (modal) {
        gtk_window_set_title(GTK_WINDOW(second), "Confirm");
        gtk_window_set_transient_for(GTK_WINDOW(second), GTK_WINDOW(window));
        gtk_window_set_modal(GTK_WINDOW(second), TRUE);
        g_signal_connect(second, "map-event", G_CALLBACK(on_mapped), NULL);
    } else {
        g_signal_connect(second, "map-event", G_CALLBACK(on_mapped), second);
    }
    gtk_container_add(GTK_CONTAINER(second), gtk_label_new("Second window"));

    add_capture_and_clipboard_parts(window, box, secret, argc, argv);

    gtk_widget_show_all(window);
    gtk_widget_show_all(second);
    gtk_main();
    return 0;
}
