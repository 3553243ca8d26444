#include "setup/gtk/SetupWindow.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <string>

namespace kestrane::setup {

namespace {

// Sizes and weights of the layout; colours by role.
constexpr std::string_view kStyleSheet = R"css(
.setup-content { padding: 0; }
.app-name { font-weight: bold; font-size: 19px; }
.app-subtitle { font-size: 12.5px; }
.card { border-radius: 10px; border: 1px solid #d1d1d6; background-color: #ffffff; color: #1d1d1f;
        padding: 10px 16px; }
.card label.step-title, .card label.step4-title, .card label.client-name { color: #1d1d1f; }
.status-line { border-radius: 8px; border: 1px solid #d1d1d6; background-color: #ffffff; padding: 6px 12px; }
.card-wide { padding: 12px 16px; }
.step-title { font-size: 13px; font-weight: 600; }
.step4-title { font-size: 13.5px; font-weight: 600; }
.step-detail { font-size: 11px; }
.status { font-size: 11px; font-weight: 600; font-feature-settings: "tnum"; }
.client-name { font-size: 12.5px; font-weight: 500; }
.client-path { font-family: monospace; font-size: 10px; font-weight: normal; }
.footer { font-size: 11.5px; font-weight: 500; }
.card button { padding: 2px 10px; min-height: 22px; }
.role-label { color: #1d1d1f; }
.role-secondary { color: #6e6e73; }
.role-green { color: #248a3d; }
.role-orange { color: #c93400; }
.role-blue { color: #0064d2; }
.role-red { color: #d70015; }
.client-failed { background-color: #fdecee; border-radius: 6px; }
.card .client-failed label.client-name { color: #d70015; }
)css";

constexpr std::array<const char*, 6> kRoleClasses = {"role-label", "role-secondary", "role-green",
                                                     "role-orange", "role-blue", "role-red"};

const char* roleClass(ColourRole role) {
    return kRoleClasses[static_cast<size_t>(role)];
}

void addClass(GtkWidget* widget, const char* name) {
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

struct SetupView {
    SetupPresenter* presenter = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* cliStatusField = nullptr;
    GtkWidget* axStatusField = nullptr;
    GtkWidget* dashStatusField = nullptr;
    GtkWidget* footerField = nullptr;
    std::array<GtkWidget*, 6> clientStatusFields{};
    std::array<GtkWidget*, 6> clientRows{};
    guint refreshTimer = 0;
};

// Sets the text only when it changed: setting it again would drop a
// selection the person is making in the footer at every refresh.
void show(GtkWidget* label, const StatusText& status) {
    if (status.text != gtk_label_get_text(GTK_LABEL(label)))
        gtk_label_set_text(GTK_LABEL(label), status.text.c_str());
    GtkStyleContext* style = gtk_widget_get_style_context(label);
    for (const char* name : kRoleClasses) gtk_style_context_remove_class(style, name);
    gtk_style_context_add_class(style, roleClass(status.colour));
}

// The tooltip `text`, or none when it is empty.
void setTooltip(GtkWidget* widget, const std::string& text) {
    gchar* current = gtk_widget_get_tooltip_text(widget);
    const bool same = current != nullptr ? text == current : text.empty();
    g_free(current);
    if (!same) gtk_widget_set_tooltip_text(widget, text.empty() ? nullptr : text.c_str());
}

void render(SetupView& view) {
    const SetupWindowState& state = view.presenter->state();
    show(view.cliStatusField, state.cli);
    show(view.axStatusField, state.accessibility);
    show(view.dashStatusField, state.dashboard);
    for (size_t i = 0; i < view.clientStatusFields.size(); ++i) {
        show(view.clientStatusFields[i], state.clients[i]);
        // A failed client's row in the error style, its reason on hover.
        const std::string& failure = state.clientFailures[i];
        GtkStyleContext* row = gtk_widget_get_style_context(view.clientRows[i]);
        if (failure.empty()) {
            gtk_style_context_remove_class(row, "client-failed");
        } else {
            gtk_style_context_add_class(row, "client-failed");
        }
        setTooltip(view.clientStatusFields[i], failure);
    }
    show(view.footerField, state.footer);
    // The footer shows three lines at most; the whole text is on hover.
    setTooltip(view.footerField, state.footer.text);
}

GtkWidget* makeLabel(std::string_view text, const char* styleClass, float xalign = 0.0F) {
    GtkWidget* label = gtk_label_new(std::string(text).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), xalign);
    if (styleClass != nullptr) addClass(label, styleClass);
    return label;
}

// A status label; `description` names it for assistive technologies.
GtkWidget* makeStatusLabel(const char* description) {
    GtkWidget* label = makeLabel("", "status", 1.0F);
    atk_object_set_description(gtk_widget_get_accessible(label), description);
    return label;
}

GtkWidget* spacer() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(box, TRUE);
    return box;
}

GtkWidget* makeActionButton(std::string_view title, GCallback action, SetupView& view) {
    GtkWidget* button = gtk_button_new_with_label(std::string(title).c_str());
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    g_signal_connect(button, "clicked", action, &view);
    return button;
}

// One step card; `below`, when given, is a second row under the step's own.
GtkWidget* makeSectionCard(std::string_view stepTitle, std::string_view detail, GtkWidget* statusField,
                           GtkWidget* button, GtkWidget* below = nullptr) {
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
    GtkWidget* titleLabel = makeLabel(stepTitle, "step-title");
    // Long titles wrap rather than widen the fixed-width window.
    gtk_label_set_line_wrap(GTK_LABEL(titleLabel), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(titleLabel), 30);
    gtk_box_pack_start(GTK_BOX(texts), titleLabel, FALSE, FALSE, 0);
    GtkWidget* detailLabel = makeLabel(detail, "step-detail");
    gtk_label_set_line_wrap(GTK_LABEL(detailLabel), TRUE);
    gtk_label_set_lines(GTK_LABEL(detailLabel), 2);
    gtk_label_set_ellipsize(GTK_LABEL(detailLabel), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(detailLabel), 40);
    addClass(detailLabel, "role-secondary");
    gtk_box_pack_start(GTK_BOX(texts), detailLabel, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(card), texts, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(card), spacer(), TRUE, TRUE, 0);
    gtk_widget_set_valign(statusField, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(card), statusField, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(card), button, FALSE, FALSE, 0);
    if (below == nullptr) {
        addClass(card, "card");
        return card;
    }
    GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    addClass(rows, "card");
    gtk_box_pack_start(GTK_BOX(rows), card, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(rows), below, FALSE, FALSE, 0);
    return rows;
}

// The person's choice is the presenter's workspace folder; no choice, none.
void onWorkspaceChosen(GtkFileChooser* chooser, gpointer data) {
    auto& view = *static_cast<SetupView*>(data);
    gchar* folder = gtk_file_chooser_get_filename(chooser);
    view.presenter->setWorkspaceFolder(folder != nullptr ? folder : "");
    g_free(folder);
}

// Step 3's second row: the workspace folder that "Open Dashboard" grants. It
// starts empty: the window never picks a folder for the person.
GtkWidget* makeWorkspaceRow(SetupView& view) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    GtkWidget* label = makeLabel(SetupTexts::workspaceLabel, "step-detail");
    addClass(label, "role-secondary");
    gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
    GtkWidget* chooser = gtk_file_chooser_button_new(std::string(SetupTexts::workspaceChooserTitle).c_str(),
                                                     GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    gtk_file_chooser_button_set_width_chars(GTK_FILE_CHOOSER_BUTTON(chooser), 28);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    atk_object_set_description(gtk_widget_get_accessible(chooser), "Workspace folder");
    g_signal_connect(chooser, "selection-changed", G_CALLBACK(onWorkspaceChosen), &view);
    gtk_box_pack_start(GTK_BOX(row), chooser, TRUE, TRUE, 0);
    return row;
}

void onInstall(GtkButton*, gpointer data) {
    auto& view = *static_cast<SetupView*>(data);
    view.presenter->handleInstallCLI();
    render(view);
}
void onAccessibility(GtkButton*, gpointer data) {
    auto& view = *static_cast<SetupView*>(data);
    view.presenter->handleOpenAccessibility();
    render(view);
}
void onDashboard(GtkButton*, gpointer data) {
    auto& view = *static_cast<SetupView*>(data);
    view.presenter->handleOpenDashboard();
    render(view);
}
void onConfigureDetected(GtkButton*, gpointer data) {
    auto& view = *static_cast<SetupView*>(data);
    view.presenter->handleConfigureDetected();
    render(view);
}
void onConfigureSingle(GtkButton* button, gpointer data) {
    auto& view = *static_cast<SetupView*>(data);
    const int tag = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "client-tag"));
    view.presenter->handleConfigureSingle(tag);
    render(view);
}

gboolean onRefresh(gpointer data) {
    auto& view = *static_cast<SetupView*>(data);
    view.presenter->refreshAllStatuses();
    render(view);
    return G_SOURCE_CONTINUE;
}

void onQuit(GtkMenuItem*, gpointer) {
    gtk_main_quit();
}

void onWindowDestroyed(GtkWidget*, gpointer data) {
    static_cast<SetupView*>(data)->window = nullptr;
    gtk_main_quit();
}

gboolean onTerminationSignal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// A second start of the app brings the first one's window forward.
void onActivate(GApplication*, gpointer data) {
    auto& view = *static_cast<SetupView*>(data);
    if (view.window != nullptr) gtk_window_present(GTK_WINDOW(view.window));
}

void onAbout(GtkMenuItem*, gpointer data) {
    auto& view = *static_cast<SetupView*>(data);
    gtk_show_about_dialog(GTK_WINDOW(view.window), "program-name",
                          std::string(KestraneSetupEngine::appDisplayName).c_str(),
                          "version", std::string(KestraneSetupEngine::targetVersion).c_str(), "title",
                          std::string(SetupTexts::aboutItem).c_str(), nullptr);
}

GtkWidget* buildMenuBar(SetupView& view, GtkAccelGroup* accelerators) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* top = gtk_menu_item_new_with_label(std::string(KestraneSetupEngine::appDisplayName).c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    GtkWidget* about = gtk_menu_item_new_with_label(std::string(SetupTexts::aboutItem).c_str());
    g_signal_connect(about, "activate", G_CALLBACK(onAbout), &view);
    GtkWidget* quit = gtk_menu_item_new_with_label(std::string(SetupTexts::quitItem).c_str());
    g_signal_connect(quit, "activate", G_CALLBACK(onQuit), nullptr);
    gtk_widget_add_accelerator(quit, "activate", accelerators, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), about);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return bar;
}

GtkWidget* buildHeader() {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
    GtkWidget* icon = gtk_image_new_from_icon_name("application-x-executable", GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 48);
    gtk_widget_set_size_request(icon, 48, 48);
    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
    GtkWidget* names = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_valign(names, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(names), makeLabel(SetupTexts::header, "app-name"), FALSE, FALSE, 0);
    GtkWidget* subtitle = makeLabel(SetupTexts::subtitle, "app-subtitle");
    addClass(subtitle, "role-secondary");
    gtk_box_pack_start(GTK_BOX(names), subtitle, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), names, FALSE, FALSE, 0);
    return row;
}

GtkWidget* buildClientsCard(SetupView& view) {
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    addClass(card, "card");
    addClass(card, "card-wide");
    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_start(GTK_BOX(header), makeLabel(SetupTexts::step4Title, "step4-title"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(header), spacer(), TRUE, TRUE, 0);
    GtkWidget* connect = makeActionButton(SetupTexts::step4Button, G_CALLBACK(onConfigureDetected), view);
    addClass(connect, "suggested-action");
    gtk_box_pack_start(GTK_BOX(header), connect, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(card), header, FALSE, FALSE, 0);
    for (const AIClient client : kAllAIClients) {
        const size_t index = indexOf(client);
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        view.clientRows[index] = row;
        GtkWidget* names = gtk_box_new(GTK_ORIENTATION_VERTICAL, 1);
        gtk_widget_set_valign(names, GTK_ALIGN_CENTER);
        gtk_box_pack_start(GTK_BOX(names), makeLabel(displayName(client), "client-name"), FALSE, FALSE, 0);
        GtkWidget* path = makeLabel(subtitlePath(client), "client-path");
        gtk_label_set_ellipsize(GTK_LABEL(path), PANGO_ELLIPSIZE_MIDDLE);
        gtk_label_set_max_width_chars(GTK_LABEL(path), 64);
        addClass(path, "role-secondary");
        gtk_box_pack_start(GTK_BOX(names), path, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), names, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), spacer(), TRUE, TRUE, 0);
        const std::string description = std::string(displayName(client)) + " status";
        GtkWidget* status = makeStatusLabel(description.c_str());
        gtk_widget_set_valign(status, GTK_ALIGN_CENTER);
        view.clientStatusFields[index] = status;
        gtk_box_pack_start(GTK_BOX(row), status, FALSE, FALSE, 0);
        GtkWidget* configure = makeActionButton(SetupTexts::configureButton, G_CALLBACK(onConfigureSingle), view);
        g_object_set_data(G_OBJECT(configure), "client-tag", GINT_TO_POINTER(static_cast<int>(index)));
        // The row's name, so that each "Configure" button is told apart.
        const std::string buttonDescription = "Configure " + std::string(displayName(client));
        atk_object_set_description(gtk_widget_get_accessible(configure), buttonDescription.c_str());
        gtk_box_pack_start(GTK_BOX(row), configure, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(card), row, FALSE, FALSE, 0);
    }
    return card;
}

// The work area (the monitor less panels and docks) of the monitor that GTK
// centres a new window on: the one under the pointer.
GdkRectangle workAreaForNewWindow() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            gint x = 0;
            gint y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, 0, 0};
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// The window's designed size, and what a window manager's frame (title bar,
// borders) may add around it.
constexpr int kWindowWidth = 660;
constexpr int kWindowHeight = 670;
constexpr int kFrameAllowance = 48;
// Below this the footer and a few rows of steps would not fit anyway.
constexpr int kSmallestDefaultHeight = 320;

void installStyleSheet() {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kStyleSheet.data(), static_cast<gssize>(kStyleSheet.size()), nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

}  // namespace

int runSetupWindow(SetupPresenter& presenter, int* argc, char*** argv, std::ostream& err) {
    g_set_prgname("orvanto-kestrane-setup");
    g_set_application_name(std::string(KestraneSetupEngine::appDisplayName).c_str());
    if (!gtk_init_check(argc, argv)) {
        err << kNoDisplayMessage << '\n' << std::flush;
        return 1;
    }
    installStyleSheet();

    SetupView view;
    view.presenter = &presenter;
    // One window per user: two would each start a broker, and the broker's
    // record would name the second. Without a session bus the app runs alone.
    GApplication* application =
        g_application_new((std::string(KestraneSetupEngine::bundleIdentifier) + ".Setup").c_str(),
                          G_APPLICATION_DEFAULT_FLAGS);
    GError* registerError = nullptr;
    if (g_application_register(application, nullptr, &registerError)) {
        if (g_application_get_is_remote(application)) {
            g_application_activate(application);
            if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
                (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            }
            err << "Orvanto Kestrane is already open; its window was brought to the front.\n" << std::flush;
            g_object_unref(application);
            return 0;
        }
        g_signal_connect(application, "activate", G_CALLBACK(onActivate), &view);
    } else {
        g_clear_error(&registerError);
    }
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    GtkWidget* menuBar = buildMenuBar(view, accelerators);
    presenter.launch();

    view.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(view.window), std::string(SetupTexts::windowTitle).c_str());
    // The designed 660 by 670 where the screen has room, else as tall as the
    // work area allows with its frame: the steps scroll and the footer stays
    // on screen. The person may resize it either way.
    const GdkRectangle workArea = workAreaForNewWindow();
    int width = kWindowWidth;
    int height = kWindowHeight;
    if (workArea.width > 0 && workArea.height > 0) {
        width = std::min(width, workArea.width);
        height = std::clamp(workArea.height - kFrameAllowance,
                            std::min(kSmallestDefaultHeight, workArea.height), kWindowHeight);
    }
    gtk_window_set_default_size(GTK_WINDOW(view.window), width, height);
    gtk_window_set_resizable(GTK_WINDOW(view.window), TRUE);
    gtk_window_set_position(GTK_WINDOW(view.window), GTK_WIN_POS_CENTER);
    gtk_window_add_accel_group(GTK_WINDOW(view.window), accelerators);
    g_object_unref(accelerators);
    g_signal_connect(view.window, "destroy", G_CALLBACK(onWindowDestroyed), &view);

    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(outer), menuBar, FALSE, FALSE, 0);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    addClass(content, "setup-content");
    gtk_widget_set_margin_top(content, 20);
    gtk_widget_set_margin_start(content, 24);
    gtk_widget_set_margin_bottom(content, 18);
    gtk_widget_set_margin_end(content, 24);
    gtk_box_pack_start(GTK_BOX(content), buildHeader(), FALSE, FALSE, 0);

    view.cliStatusField = makeStatusLabel("Install status");
    view.axStatusField = makeStatusLabel("Accessibility status");
    view.dashStatusField = makeStatusLabel("Dashboard status");
    gtk_box_pack_start(GTK_BOX(content),
                       makeSectionCard(SetupTexts::step1Title, SetupTexts::step1Detail, view.cliStatusField,
                                       makeActionButton(SetupTexts::step1Button, G_CALLBACK(onInstall), view)),
                       FALSE, FALSE, 0);
    const bool perAppGrant = presenter.hasPerAppAccessibilityGrant();
    gtk_box_pack_start(
        GTK_BOX(content),
        makeSectionCard(perAppGrant ? SetupTexts::step2Title : SetupTexts::step2TitleNoGrant,
                        perAppGrant ? SetupTexts::step2Detail : SetupTexts::step2DetailNoGrant, view.axStatusField,
                        makeActionButton(perAppGrant ? SetupTexts::step2Button : SetupTexts::step2ButtonNoGrant,
                                         G_CALLBACK(onAccessibility), view)),
        FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content),
                       makeSectionCard(SetupTexts::step3Title, SetupTexts::step3Detail, view.dashStatusField,
                                       makeActionButton(SetupTexts::step3Button, G_CALLBACK(onDashboard), view),
                                       makeWorkspaceRow(view)),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), buildClientsCard(view), FALSE, FALSE, 0);
    // The steps scroll vertically when the window is shorter than they are;
    // the scroller takes whatever height the menu and the footer leave.
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_container_add(GTK_CONTAINER(scroller), content);
    gtk_box_pack_start(GTK_BOX(outer), scroller, TRUE, TRUE, 0);
    // Every result and error lands in the footer, so it stays outside the
    // scroller, at the window's bottom edge, always in view; on its own light
    // background, so its colours read under a dark theme too. An error names
    // a path before its cause, so the footer wraps (anywhere in a long path)
    // to three lines before it cuts, and can be selected and copied.
    view.footerField = makeLabel("", "footer");
    gtk_label_set_line_wrap(GTK_LABEL(view.footerField), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(view.footerField), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_lines(GTK_LABEL(view.footerField), 3);
    gtk_label_set_ellipsize(GTK_LABEL(view.footerField), PANGO_ELLIPSIZE_END);
    // Wrapping labels ask for the width of these many characters at least;
    // the footer then fills the window's width.
    gtk_label_set_width_chars(GTK_LABEL(view.footerField), 20);
    gtk_label_set_max_width_chars(GTK_LABEL(view.footerField), 20);
    gtk_label_set_selectable(GTK_LABEL(view.footerField), TRUE);
    atk_object_set_description(gtk_widget_get_accessible(view.footerField), "Footer");
    GtkWidget* statusLine = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    addClass(statusLine, "status-line");
    gtk_widget_set_margin_start(statusLine, 24);
    gtk_widget_set_margin_end(statusLine, 24);
    gtk_widget_set_margin_top(statusLine, 6);
    gtk_widget_set_margin_bottom(statusLine, 10);
    gtk_box_pack_start(GTK_BOX(statusLine), view.footerField, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(outer), statusLine, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(view.window), outer);

    render(view);
    gtk_widget_show_all(view.window);
    gtk_window_present(GTK_WINDOW(view.window));
    presenter.refreshAllStatuses();
    render(view);
    view.refreshTimer = g_timeout_add(1500, onRefresh, &view);
    const guint termSource = g_unix_signal_add(SIGTERM, onTerminationSignal, nullptr);
    const guint intSource = g_unix_signal_add(SIGINT, onTerminationSignal, nullptr);

    gtk_main();

    g_source_remove(view.refreshTimer);
    // A signal source that fired has removed itself.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, termSource)) g_source_destroy(source);
    if (GSource* source = g_main_context_find_source_by_id(nullptr, intSource)) g_source_destroy(source);
    presenter.quit();
    g_object_unref(application);
    return 0;
}

}  // namespace kestrane::setup
