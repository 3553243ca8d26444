/* A GTK 3 window with one tree view of ROWS x COLUMNS text cells (3,000 x 5 =
 * 15,000 by default) for bench/reader_bench.py. Prints "ready <pid>" once the
 * window is mapped, and runs until it is ended.
 *   tree_bench_app [--rows N] [--columns N] */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static gboolean announce(gpointer data) {
    (void)data;
    printf("ready %d\n", (int)getpid());
    fflush(stdout);
    return G_SOURCE_REMOVE;
}

static void mapped(GtkWidget *widget, gpointer data) {
    (void)widget;
    (void)data;
    g_idle_add(announce, NULL);
}

int main(int argc, char **argv) {
    int rows = 3000, columns = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--rows") == 0) rows = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--columns") == 0) columns = atoi(argv[i + 1]);
    }
    if (rows < 1 || columns < 1 || columns > 64) {
        fprintf(stderr, "usage: tree_bench_app [--rows N] [--columns 1..64]\n");
        return 2;
    }
    gtk_init(&argc, &argv);

    GType *types = g_new(GType, columns);
    for (int c = 0; c < columns; ++c) types[c] = G_TYPE_STRING;
    GtkListStore *store = gtk_list_store_newv(columns, types);
    g_free(types);
    char text[64];
    for (int r = 0; r < rows; ++r) {
        GtkTreeIter iter;
        gtk_list_store_append(store, &iter);
        for (int c = 0; c < columns; ++c) {
            snprintf(text, sizeof text, "row %d cell %d", r, c);
            gtk_list_store_set(store, &iter, c, text, -1);
        }
    }

    GtkWidget *view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    g_object_unref(store);
    for (int c = 0; c < columns; ++c) {
        snprintf(text, sizeof text, "Column %d", c);
        GtkCellRenderer *renderer = gtk_cell_renderer_text_new();
        gtk_tree_view_append_column(GTK_TREE_VIEW(view),
                                    gtk_tree_view_column_new_with_attributes(text, renderer, "text", c, NULL));
    }
    GtkWidget *scrolled = gtk_scrolled_window_new(NULL, NULL);
    gtk_container_add(GTK_CONTAINER(scrolled), view);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tree Bench");
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    gtk_container_add(GTK_CONTAINER(window), scrolled);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect(window, "map", G_CALLBACK(mapped), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
