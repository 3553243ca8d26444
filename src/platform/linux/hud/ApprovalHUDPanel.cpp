#include "platform/linux/hud/ApprovalHUDPanel.h"

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/KestraneIdentity.h"
#include "platform/ApprovalHUDProtocol.h"
#include "support/Files.h"
#include "support/LazyLibrary.h"

namespace kestrane::platform::linux_host {

namespace {

constexpr int kWidth = 440;
constexpr int kHeight = 248;
constexpr int kTopOffset = 48;
// The whole-target area: at least four lines high, scrolling past about
// ten, so the panel stays on an 800×600 screen.
constexpr int kTargetMinHeight = 72;
constexpr int kTargetMaxHeight = 180;

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string escapeMarkup(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    std::string result(escaped);
    g_free(escaped);
    return result;
}

// Whether an X input device is XTest's: its "XTEST Device" property is 1.
// A device without the property (hardware, Xvfb's own) is not.
bool isXTestDevice(GdkDevice* device) {
    if (!device || !GDK_IS_X11_DISPLAY(gdk_device_get_display(device))) return false;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_device_get_display(device));
    const int deviceId = gdk_x11_device_get_id(device);
    const Atom property = XInternAtom(display, "XTEST Device", True);
    if (property == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(gdk_device_get_display(device));
    const Status status = XIGetProperty(display, deviceId, property, 0, 1, False, AnyPropertyType, &type,
                                        &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(gdk_device_get_display(device));
    bool xtest = false;
    if (status == Success && data && count >= 1 && format == 8) xtest = data[0] == 1;
    if (data) XFree(data);
    return xtest;
}

class Helper;

struct Panel {
    Helper* helper = nullptr;
    uint64_t id = 0;
    GtkWidget* window = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget* approve = nullptr;
};

class Helper {
  public:
    explicit Helper(int fd) : fd_(fd) {}

    void send(const hud::Report& report) const {
        // A lost server shows as the end of the socket on the read side.
        (void)writeAll(fd_, hud::encode(report));
    }

    // Reads what is there; false ends the helper.
    bool readCommands() {
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        try {
            for (const std::string& line : splitter_.feed(std::string_view(buffer, static_cast<size_t>(n))))
                apply(hud::decodeCommand(line));
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    void closeAll() {
        while (!panels_.empty()) close(panels_.begin()->first);
    }

  private:
    void apply(const hud::Command& command) {
        if (command.kind == hud::Command::Kind::present) {
            present(command.content);
            return;
        }
        const auto found = panels_.find(command.panelId);
        if (found == panels_.end()) return;
        Panel& panel = *found->second;
        switch (command.kind) {
            case hud::Command::Kind::status: {
                // Red for a refusal; otherwise the colour stays as it was.
                if (command.flag) {
                    const std::string markup =
                        "<span foreground=\"#d70015\">" + escapeMarkup(command.text) + "</span>";
                    gtk_label_set_markup(GTK_LABEL(panel.status), markup.c_str());
                    g_object_set_data(G_OBJECT(panel.status), "red", GINT_TO_POINTER(1));
                } else if (g_object_get_data(G_OBJECT(panel.status), "red")) {
                    const std::string markup =
                        "<span foreground=\"#d70015\">" + escapeMarkup(command.text) + "</span>";
                    gtk_label_set_markup(GTK_LABEL(panel.status), markup.c_str());
                } else {
                    gtk_label_set_text(GTK_LABEL(panel.status), command.text.c_str());
                }
                break;
            }
            case hud::Command::Kind::enable:
                if (panel.approve) gtk_widget_set_sensitive(panel.approve, command.flag);
                break;
            case hud::Command::Kind::beep:
                gtk_widget_error_bell(panel.window);
                break;
            case hud::Command::Kind::close:
                close(command.panelId);
                break;
            case hud::Command::Kind::present:
                break;
        }
    }

    void close(uint64_t id) {
        const auto found = panels_.find(id);
        if (found == panels_.end()) return;
        std::unique_ptr<Panel> panel = std::move(found->second);
        panels_.erase(found);
        gtk_widget_destroy(panel->window);  // disconnects the handlers that point at `panel`
    }

    static GtkWidget* label(const std::string& markup, float xalign) {
        GtkWidget* widget = gtk_label_new(nullptr);
        gtk_label_set_markup(GTK_LABEL(widget), markup.c_str());
        gtk_label_set_xalign(GTK_LABEL(widget), xalign);
        return widget;
    }

    void present(const ApprovalPanelContent& content) {
        close(content.panelId);
        auto owned = std::make_unique<Panel>();
        Panel* panel = owned.get();
        panel->helper = this;
        panel->id = content.panelId;

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        panel->window = window;
        gtk_window_set_title(GTK_WINDOW(window), content.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
        gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
        gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
        g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                             return TRUE;  // only a decision closes the panel
                         }),
                         nullptr);
        AtkObject* accessible = gtk_widget_get_accessible(window);
        atk_object_set_name(accessible, content.accessibleName.c_str());
        atk_object_set_description(accessible, content.announcement.c_str());

        GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_widget_set_margin_top(stack, 16);
        gtk_widget_set_margin_bottom(stack, 16);
        gtk_widget_set_margin_start(stack, 18);
        gtk_widget_set_margin_end(stack, 18);
        gtk_container_add(GTK_CONTAINER(window), stack);

        gtk_box_pack_start(
            GTK_BOX(stack),
            label("<span weight=\"bold\" size=\"15pt\">" + escapeMarkup(content.title) + "</span>", 0), FALSE,
            FALSE, 0);
        for (const ApprovalHUDDetailRow& row : content.rows) {
            GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
            GtkWidget* name =
                label("<span weight=\"semibold\" size=\"12pt\">" + escapeMarkup(row.label) + "</span>", 1);
            gtk_widget_set_size_request(name, 104, -1);
            const std::string valueMarkup =
                row.monospaced
                    ? "<span font_family=\"monospace\" size=\"12pt\">" + escapeMarkup(row.value) + "</span>"
                    : "<span size=\"12pt\">" + escapeMarkup(row.value) + "</span>";
            GtkWidget* value = label(valueMarkup, 0);
            GtkWidget* shown = value;
            if (row.whole) {
                // Every character, wrapped anywhere, in a scrollable area
                // the person can select from (and copy to a terminal).
                gtk_label_set_line_wrap(GTK_LABEL(value), TRUE);
                gtk_label_set_line_wrap_mode(GTK_LABEL(value), PANGO_WRAP_WORD_CHAR);
                gtk_label_set_max_width_chars(GTK_LABEL(value), 40);
                gtk_label_set_selectable(GTK_LABEL(value), TRUE);
                gtk_widget_set_valign(value, GTK_ALIGN_START);
                gtk_widget_set_margin_end(value, 12);  // clear of the overlay scroll bar
                gtk_widget_set_valign(name, GTK_ALIGN_START);
                shown = gtk_scrolled_window_new(nullptr, nullptr);
                gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(shown), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
                gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(shown), kTargetMinHeight);
                gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(shown), kTargetMaxHeight);
                gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(shown), TRUE);
                gtk_container_add(GTK_CONTAINER(shown), value);
            } else {
                gtk_label_set_ellipsize(GTK_LABEL(value), PANGO_ELLIPSIZE_END);
            }
            gtk_box_pack_start(GTK_BOX(line), name, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(line), shown, TRUE, TRUE, 0);
            gtk_box_pack_start(GTK_BOX(stack), line, FALSE, FALSE, 0);
        }

        panel->status = gtk_label_new(content.status.c_str());
        gtk_label_set_xalign(GTK_LABEL(panel->status), 0);
        gtk_label_set_line_wrap(GTK_LABEL(panel->status), TRUE);
        gtk_label_set_lines(GTK_LABEL(panel->status), 2);
        gtk_label_set_ellipsize(GTK_LABEL(panel->status), PANGO_ELLIPSIZE_END);
        gtk_label_set_max_width_chars(GTK_LABEL(panel->status), 50);
        gtk_style_context_add_class(gtk_widget_get_style_context(panel->status), "dim-label");
        gtk_box_pack_start(GTK_BOX(stack), panel->status, FALSE, FALSE, 0);

        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        GtkWidget* reject = gtk_button_new_with_label("Reject");
        atk_object_set_name(gtk_widget_get_accessible(reject), content.rejectAccessibleName.c_str());
        if (content.offersApprove) {
            panel->approve = gtk_button_new_with_label("Approve");
            atk_object_set_name(gtk_widget_get_accessible(panel->approve), content.approveAccessibleName.c_str());
            // Neither Return nor Space can reach Approve: it never takes the focus.
            gtk_widget_set_can_focus(panel->approve, FALSE);
            gtk_widget_set_sensitive(panel->approve, FALSE);
            gtk_box_pack_end(GTK_BOX(buttons), panel->approve, FALSE, FALSE, 0);
            g_signal_connect(panel->approve, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                                 static_cast<Panel*>(data)->helper->approveClicked(*static_cast<Panel*>(data));
                             }),
                             panel);
        }
        gtk_box_pack_end(GTK_BOX(buttons), reject, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(stack), buttons, FALSE, FALSE, 0);

        g_signal_connect(reject, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                             const auto* p = static_cast<Panel*>(data);
                             p->helper->send({.kind = hud::Report::Kind::reject, .panelId = p->id});
                         }),
                         panel);
        // Escape rejects.
        g_signal_connect(window, "key-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
                             if (key->keyval != GDK_KEY_Escape) return FALSE;
                             const auto* p = static_cast<Panel*>(data);
                             p->helper->send({.kind = hud::Report::Kind::reject, .panelId = p->id});
                             return TRUE;
                         }),
                         panel);
        g_signal_connect(
            window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                const auto* p = static_cast<Panel*>(data);
                p->helper->send(
                    {.kind = hud::Report::Kind::shown, .panelId = p->id, .at = monotonicSeconds()});
                return FALSE;
            }),
            panel);

        place(window);
        panels_[content.panelId] = std::move(owned);
        gtk_widget_show_all(window);
    }

    // Centred horizontally, 48 pixels below the top of the primary
    // monitor's work area; centred on the screen without a monitor.
    static void place(GtkWidget* window) {
        GdkDisplay* display = gtk_widget_get_display(window);
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) {
            gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
            return;
        }
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        gtk_window_move(GTK_WINDOW(window), area.x + (area.width - kWidth) / 2, area.y + kTopOffset);
    }

    void approveClicked(const Panel& panel) const {
        hud::Report report{.kind = hud::Report::Kind::approve, .panelId = panel.id};
        report.facts.eventTimestamp = monotonicSeconds();
        if (GdkEvent* event = gtk_get_current_event()) {
            report.facts.hasCurrentEvent = true;
            const GdkEventType type = gdk_event_get_event_type(event);
            report.facts.isKeyboardTrigger = type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE;
            if (type == GDK_BUTTON_PRESS || type == GDK_BUTTON_RELEASE) {
                guint button = 0;
                gdk_event_get_button(event, &button);
                report.facts.isPhysicalHIDSource = button == 1 && !event->button.send_event &&
                                                   !isXTestDevice(gdk_event_get_source_device(event));
            }
            gdk_event_free(event);
        }
        send(report);
    }

    int fd_;
    hud::LineSplitter splitter_;
    std::map<uint64_t, std::unique_ptr<Panel>> panels_;
};

}  // namespace

int runApprovalHUDHelper(int socketFd) {
    ::signal(SIGPIPE, SIG_IGN);
    Helper helper(socketFd);
    if (const std::optional<std::string> failure = loadApprovalPanelLibraries()) {
        helper.send({.kind = hud::Report::Kind::failed, .reason = "GTK cannot be loaded (" + *failure + ")"});
        return 1;
    }
    // AT-SPI names an application by its program name: the panel then
    // carries the product's name, which the self-target guard refuses.
    g_set_prgname(std::string(KestraneIdentity::packageId).c_str());
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        helper.send({.kind = hud::Report::Kind::failed,
                     .reason = display && *display
                                   ? "the X11 display '" + std::string(display) + "' cannot be opened"
                                   : std::string("no X11 display (DISPLAY is not set)")});
        return 1;
    }
    // A selectable label that takes the focus would select all its text:
    // the target must read as plain text until the person selects from it.
    g_object_set(gtk_settings_get_default(), "gtk-label-select-on-focus", FALSE, nullptr);
    helper.send({.kind = hud::Report::Kind::ready});

    GIOChannel* channel = g_io_channel_unix_new(socketFd);
    g_io_add_watch(
        channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        +[](GIOChannel*, GIOCondition, gpointer data) -> gboolean {
            if (static_cast<Helper*>(data)->readCommands()) return TRUE;
            gtk_main_quit();
            return FALSE;
        },
        &helper);
    gtk_main();
    helper.closeAll();
    g_io_channel_unref(channel);
    return 0;
}

}  // namespace kestrane::platform::linux_host
