/* A small GTK 3 application for the desktop tests. It reports what happens
 * to it on standard output, one line each, so a test can check an action's
 * effect without asking the accessibility layer it is testing:
 *   ready <pid>          both windows are shown
 *   count <n>            the "Increment" button was pressed
 *   notes <text>         the "Notes" entry changed
 *   remember <0|1>       the "Remember" check box was toggled
 * Arguments: --labels <n> adds n labels "Item 1" .. "Item n". */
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

int main(int argc, char **argv) {
    int labels = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--labels") == 0) labels = atoi(argv[i + 1]);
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

    GtkWidget *remember = gtk_check_button_new_with_label("Remember");
    g_signal_connect(remember, "toggled", G_CALLBACK(on_remember_toggled), NULL);
    gtk_box_pack_start(GTK_BOX(box), remember, FALSE, FALSE, 0);

    for (int i = 1; i <= labels; ++i) {
        char text[32];
        snprintf(text, sizeof text, "Item %d", i);
        gtk_box_pack_start(GTK_BOX(box), gtk_label_new(text), FALSE, FALSE, 0);
    }

    GtkWidget *second = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(second), 200, 120);
    gtk_window_move(GTK_WINDOW(second), 400, 300);
    g_signal_connect(second, "map-event", G_CALLBACK(on_mapped), second);
    gtk_container_add(GTK_CONTAINER(second), gtk_label_new("Second window"));

    gtk_widget_show_all(window);
    gtk_widget_show_all(second);
    gtk_main();
    return 0;
}
