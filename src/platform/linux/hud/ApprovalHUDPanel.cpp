#include "platform/linux/hud/ApprovalHUDPanel.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/KestraneIdentity.h"
#include "core/TicketTarget.h"
#include "platform/ApprovalHUDProtocol.h"
#include "platform/linux/hud/DisplayTurn.h"
#include "platform/linux/hud/PanelCover.h"
#include "platform/linux/hud/PanelCursor.h"
#include "platform/linux/hud/RawMotion.h"
#include "support/Files.h"
#include "support/LazyLibrary.h"
#include "support/Text.h"
#include "support/Utf8.h"

namespace kestrane::platform::linux_host {

namespace {

constexpr int kWidth = 440;
constexpr int kHeight = 248;
constexpr int kTopOffset = 48;
// How far up a tall panel may move to stay inside the work area.
constexpr int kMinTopOffset = 8;
// The whole-target area: at least four lines high; as high as its text at
// the width it is given, up to what the work area leaves under the rest of
// the panel (kTargetMaxHeight at most), and scrolling past that.
constexpr int kTargetMinHeight = 72;
// The least width the target area asks for; it takes what the panel gives.
constexpr int kTargetMinWidth = 200;
// How long a line of the target must stay drawn in view, uncovered, to count
// as seen once it leaves the view: longer than GTK's scroll animations (about
// 0.2 seconds), which paint every line they pass over for a frame or two.
constexpr double kLineDwellSeconds = 0.5;
// How often the panels look at what covers them besides the screen's events.
constexpr guint kCoveragePollMs = 250;
constexpr int kTargetMaxHeight = 420;
// Kept free below the panel: a window manager's title bar above it, and a
// status line that grows to its second line.
constexpr int kBelowReserve = 64;
// The width the target's label usually gets (the panel's width less its
// margins, the row's name and spacing): only a first guess.
constexpr int kUsualTargetWidth = 290;
// Marks that only shape how the target is drawn; a copy leaves them out.
constexpr std::string_view kLeftToRightMark = "\u200E";
constexpr std::string_view kLeftToRightEmbedding = "\u202A";
constexpr std::string_view kPopDirectionalFormatting = "\u202C";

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

// The target as drawn: a text with a right-to-left letter or an Arabic digit
// gets a left-to-right mark first (the line's base direction is left to
// right) and each argument (TicketTarget::argumentSpans, quotes included) in one
// left-to-right embedding, inside which the standard bidi algorithm orders
// its characters as a plain label orders that argument in a left-to-right
// line: `rm -rf '/srv/A/B'`, with A and B Hebrew words, reads as every other
// program draws it, and no character of one argument moves into another (the
// separators between them stay at the paragraph's level). Embeddings, not
// isolates: GNU FriBidi 1.0.8 (Debian 12) chains isolates of the same level
// into one sequence, so a digit in a later argument turned a quote of an
// earlier one right to left. Other texts are drawn as they are. The marks are
// invisible; the stored text never holds them raw (its bidi controls are
// escaped), so a copy can take them out again.
std::string drawnTarget(const std::string& text) {
    if (!Text::hasRightToLeft(text)) return text;
    std::string out(kLeftToRightMark);
    size_t done = 0;
    for (const auto& [begin, end] : TicketTarget::argumentSpans(text)) {
        out.append(text, done, begin - done);
        out += kLeftToRightEmbedding;
        out.append(text, begin, end - begin);
        out += kPopDirectionalFormatting;
        done = end;
    }
    out.append(text, done, std::string::npos);
    return out;
}

// The text as the panel draws it: a run of nonspacing (or enclosing) marks
// on one character keeps its first kMostStackedMarks and the rest are
// written as \u{NNNN}, the target's own escape form. Stacked on one base,
// more marks reach up or down into the neighbouring lines and could hide
// their characters, which would still count as drawn. Only the drawing
// changes: the stored text and its digests stay as they are.
constexpr int kMostStackedMarks = 2;

std::string withStackedMarksEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    int stacked = 0;
    for (size_t at = 0; at < text.size();) {
        const utf8::Decoded decoded = utf8::decodeAt(text, at);
        const GUnicodeType type = g_unichar_type(static_cast<gunichar>(decoded.scalar));
        const bool mark = type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK;
        stacked = mark ? stacked + 1 : 0;
        if (mark && stacked > kMostStackedMarks) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(decoded.scalar));
            out += escaped;
        } else {
            out.append(text, at, decoded.length);
        }
        at += decoded.length;
    }
    return out;
}

std::string withoutDrawingMarks(std::string text) {
    for (const std::string_view mark :
         {kLeftToRightMark, kLeftToRightEmbedding, kPopDirectionalFormatting}) {
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.erase(at, mark.size());
    }
    return text;
}

// isXTestDevice for a GDK device.
bool isXTestGdkDevice(GdkDevice* device) {
    if (!device || !GDK_IS_X11_DISPLAY(gdk_device_get_display(device))) return false;
    GdkDisplay* gdkDisplay = gdk_device_get_display(device);
    gdk_x11_display_error_trap_push(gdkDisplay);
    const bool xtest = isXTestDevice(GDK_DISPLAY_XDISPLAY(gdkDisplay), gdk_x11_device_get_id(device));
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    return xtest;
}

class Helper;

struct Panel {
    Helper* helper = nullptr;
    uint64_t id = 0;
    GtkWidget* window = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget* waiting = nullptr;
    GtkWidget* approve = nullptr;
    // The whole-shown row (the target): its scrolled area and label.
    GtkWidget* scroller = nullptr;
    GtkWidget* target = nullptr;
    int left = 0;                      // the window's left edge on the screen
    int top = 0;                       // the window's top edge on the screen
    int workAreaTop = 0;
    int workAreaBottom = 0;            // 0: no monitor known
    int maxTargetHeight = kTargetMaxHeight;
    bool limited = false;              // maxTargetHeight measured
    bool settled = false;              // the target area has its final height
    bool approveWanted = false;        // the server's word (the arming delay)
    bool mapped = false;
    bool waitingForTurn = false;       // made, not yet shown: another server's panel is on the display
    bool painted = false;              // drawn since it was last mapped
    bool covered = false;              // as last reported
    bool uncoveredSincePaint = false;  // uncovered after the last paint began
    // Of each wrapped line of the target label, for the layout they were
    // counted in (a new layout counts again): whether it has been seen (kept
    // in view, uncovered, for kLineDwellSeconds), and since when it is in
    // view now (NaN: it is not).
    std::vector<bool> linesSeen;
    std::vector<double> inViewSince;
    std::array<int, 3> layoutKey = {-1, -1, -1};  // line count, wrap width, label width
    size_t reportedUnseen = SIZE_MAX;  // as last reported; SIZE_MAX: nothing yet
    bool targetSeen = false;           // every line has been seen
    // The pointer reached Approve through physical motion (raw motion of a
    // device that is not XTest's, over the button) since Approve last
    // became pressable, and has not left it or been moved by anything else
    // since; the panel has not moved under it either.
    bool physicalOnApprove = false;
    bool approvePressable = false;     // as last set on the button
    int configuredX = INT_MIN;         // the window's place as last configured
    int configuredY = INT_MIN;
    guint check = 0;                   // a queued look at the target area
    GdkFrameClock* frameClock = nullptr;
};

// coveredByOthers for the panel's own X window, the windows GDK made for
// it counting as its own; with `cursorRoom`, the cursor shown over it too.
bool coveredNow(const Panel& panel, const Rect* cursorRoom) {
    GdkWindow* gdkWindow = gtk_widget_get_window(panel.window);
    if (!gdkWindow || !GDK_IS_X11_WINDOW(gdkWindow)) return false;
    GdkDisplay* gdkDisplay = gdk_window_get_display(gdkWindow);
    gdk_x11_display_error_trap_push(gdkDisplay);
    const bool covered =
        coveredByOthers(GDK_DISPLAY_XDISPLAY(gdkDisplay), GDK_WINDOW_XID(gdkWindow),
                        [gdkDisplay](Window window) { return gdk_x11_window_lookup_for_display(gdkDisplay, window); },
                        cursorRoom);
    // Each failed request answered 0 inside; their errors need no more.
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    return covered;
}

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

    // From now on, every change of the windows on the screen (mapped,
    // unmapped, moved, restacked), and of the windows inside and around each
    // panel (watchPanelWindows), makes the panels look at whether they are
    // covered; a timer looks too, in case an event was missed. So does each
    // change of the cursor the server shows (foreignCursorOver). The
    // pointer's moves are followed from then on (notePointer).
    void watchTheScreen() {
        GdkWindow* root = gdk_get_default_root_window();
        if (!GDK_IS_X11_WINDOW(root)) return;
        Display* display = GDK_WINDOW_XDISPLAY(root);
        const Window rootId = GDK_WINDOW_XID(root);
        XWindowAttributes attributes{};
        // The root's own changes too: a new screen size comes as one.
        if (XGetWindowAttributes(display, rootId, &attributes))
            XSelectInput(display, rootId,
                         attributes.your_event_mask | SubstructureNotifyMask | StructureNotifyMask);
        root_ = rootId;
        int firstEvent = 0;
        int firstError = 0;
        if (XQueryExtension(display, "XInputExtension", &xiOpcode_, &firstEvent, &firstError))
            selectRawMotion(display, rootId);
        gdk_window_add_filter(
            nullptr,
            +[](GdkXEvent* xevent, GdkEvent*, gpointer data) -> GdkFilterReturn {
                return static_cast<Helper*>(data)->filter(*static_cast<XEvent*>(xevent));
            },
            this);
        turn_.emplace(DisplayString(display));
        cursors_.emplace(gdk_window_get_display(root));
        int fixesError = 0;
        if (XFixesQueryExtension(display, &fixesEventBase_, &fixesError))
            XFixesSelectCursorInput(display, rootId, XFixesDisplayCursorNotifyMask);
        else
            fixesEventBase_ = -1;
        // Another cursor theme or size: the panels' cursor follows it.
        const auto themeChanged = +[](GObject*, GParamSpec*, gpointer data) {
            auto* helper = static_cast<Helper*>(data);
            helper->cursors_->reload();
            for (auto& [id, panel] : helper->panels_) helper->cursors_->apply(gtk_widget_get_window(panel->window));
            helper->queueCoverageCheck();
        };
        g_signal_connect(gtk_settings_get_default(), "notify::gtk-cursor-theme-name", G_CALLBACK(themeChanged), this);
        g_signal_connect(gtk_settings_get_default(), "notify::gtk-cursor-theme-size", G_CALLBACK(themeChanged), this);
        // A screen made smaller (or larger), or its monitors changed: each
        // panel fits itself to the new work area (refit).
        const auto changed = +[](GdkScreen*, gpointer data) { static_cast<Helper*>(data)->queueRefit(); };
        GdkScreen* screen = gdk_screen_get_default();
        g_signal_connect(screen, "size-changed", G_CALLBACK(changed), this);
        g_signal_connect(screen, "monitors-changed", G_CALLBACK(changed), this);
        g_timeout_add(
            kCoveragePollMs,
            +[](gpointer data) -> gboolean {
                auto* helper = static_cast<Helper*>(data);
                helper->checkCoverage();
                helper->showWhenTheDisplayIsFree();
                return G_SOURCE_CONTINUE;
            },
            this);
    }

  private:
    // Sees every X event before GDK does, in the order the server sent them.
    GdkFilterReturn filter(XEvent& event) {
        switch (event.type) {
            case MapNotify:
            case UnmapNotify:
            case ConfigureNotify:
            case CirculateNotify:
            case DestroyNotify:
            case ReparentNotify:
            case GravityNotify: {
                queueCoverageCheck();
                // The screen's new size: GDK tells only when the monitors
                // it last read differ, and two changes in a row can cancel
                // out before it reads them.
                if (event.type == ConfigureNotify && event.xconfigure.window == root_) queueRefit();
                // A change of a window inside a panel's own window is ours
                // to see (watchPanelWindows), not GDK's.
                const Window reportedTo = event.xmap.event;  // the same place in each of these events
                if (reportedTo != event.xmap.window && panelOfXWindow(reportedTo)) return GDK_FILTER_REMOVE;
                break;
            }
            case CreateNotify:
                if (panelOfXWindow(event.xcreatewindow.parent)) return GDK_FILTER_REMOVE;
                break;
            case GenericEvent:
                if (event.xcookie.extension == xiOpcode_ && event.xcookie.data) notePointer(event.xcookie);
                break;
            default:
                // The cursor shown changed (XFixesSelectCursorInput): ours.
                if (fixesEventBase_ >= 0 && event.type == fixesEventBase_ + XFixesCursorNotify) {
                    queueCoverageCheck();
                    return GDK_FILTER_REMOVE;
                }
                break;
        }
        return GDK_FILTER_CONTINUE;
    }

    [[nodiscard]] Panel* panelOfXWindow(Window window) const {
        for (const auto& [id, panel] : panels_) {
            GdkWindow* own = gtk_widget_get_window(panel->window);
            if (own && GDK_IS_X11_WINDOW(own) && GDK_WINDOW_XID(own) == window) return panel.get();
        }
        return nullptr;
    }

    // Follows how the pointer reaches Approve: only by a physical move
    // (RawMotionMatcher). XInput 1 device events sent through XTest in the
    // real mouse's name count as one; the README says so.
    void notePointer(const XGenericEventCookie& cookie) {
        switch (cookie.evtype) {
            case XI_RawMotion: {
                GdkDisplay* gdkDisplay = gdk_x11_lookup_xdisplay(cookie.display);
                if (gdkDisplay) gdk_x11_display_error_trap_push(gdkDisplay);
                rawMotion_.noteRaw(cookie.display, *static_cast<const XIRawEvent*>(cookie.data));
                if (gdkDisplay) gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
                break;
            }
            case XI_Motion: {
                const auto* motion = static_cast<const XIDeviceEvent*>(cookie.data);
                const bool physical = rawMotion_.physical(*motion);
                for (auto& [id, panel] : panels_) {
                    GdkWindow* own = gtk_widget_get_window(panel->window);
                    const bool here = own && GDK_IS_X11_WINDOW(own) && GDK_WINDOW_XID(own) == motion->event;
                    const bool onApprove = here && overApprove(*panel, motion->event_x, motion->event_y);
                    // Moved by anything else, or off the button: it must be
                    // reached again.
                    if (!onApprove || !physical) panel->physicalOnApprove = false;
                    else if (panel->approvePressable) panel->physicalOnApprove = true;
                }
                break;
            }
            case XI_Enter:
            case XI_Leave: {
                // A crossing is no move of a person's own (it also follows a
                // window mapped or moved under the pointer); a physical move
                // into the button also brings a motion event after it.
                const auto* crossing = static_cast<const XIEnterEvent*>(cookie.data);
                if (Panel* panel = panelOfXWindow(crossing->event)) panel->physicalOnApprove = false;
                break;
            }
            case XI_HierarchyChanged:
                rawMotion_.devicesChanged();
                break;
            default:
                break;
        }
    }

    // Whether (x, y) of the panel's own window lies on its Approve button.
    static bool overApprove(const Panel& panel, double x, double y) {
        if (!panel.approve || !gtk_widget_get_mapped(panel.approve)) return false;
        int left = 0;
        int top = 0;
        if (!gtk_widget_translate_coordinates(panel.approve, panel.window, 0, 0, &left, &top)) return false;
        GtkAllocation button{};
        gtk_widget_get_allocation(panel.approve, &button);
        return x >= left && y >= top && x < left + button.width && y < top + button.height;
    }

    // Changes inside the panel's own window (another client's window made
    // there) and, when a window manager framed it, inside each window
    // between it and the root, are reported to this client from now on.
    static void watchPanelWindows(Panel& panel) {
        GdkWindow* own = gtk_widget_get_window(panel.window);
        if (!own || !GDK_IS_X11_WINDOW(own)) return;
        GdkDisplay* gdkDisplay = gdk_window_get_display(own);
        Display* display = GDK_DISPLAY_XDISPLAY(gdkDisplay);
        gdk_x11_display_error_trap_push(gdkDisplay);
        Window window = GDK_WINDOW_XID(own);
        for (int depth = 0; depth < 64; ++depth) {
            Window root = None;
            Window parent = None;
            std::vector<Window> children;
            XWindowAttributes attributes{};
            if (!queryTree(display, window, root, parent, children) || window == root) break;
            if (XGetWindowAttributes(display, window, &attributes))
                XSelectInput(display, window, attributes.your_event_mask | SubstructureNotifyMask);
            if (parent == root || parent == None) break;
            window = parent;
        }
        gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    }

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
            case hud::Command::Kind::waiting:
                setWaiting(panel, command.text);
                queued_ = command.count;
                // A panel that waits for the display tells the new number.
                showWhenTheDisplayIsFree();
                break;
            case hud::Command::Kind::enable:
                panel.approveWanted = command.flag;
                updateApprove(panel);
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

    static void setWaiting(Panel& panel, const std::string& text) {
        gtk_label_set_text(GTK_LABEL(panel.waiting), text.c_str());
        gtk_widget_set_visible(panel.waiting, !text.empty());
    }

    void close(uint64_t id) {
        const auto found = panels_.find(id);
        if (found == panels_.end()) return;
        std::unique_ptr<Panel> panel = std::move(found->second);
        panels_.erase(found);
        // The adjustment may outlive the window (an accessibility reference):
        // its handlers go first, and then a look queued by the destruction.
        if (panel->scroller) {
            g_signal_handlers_disconnect_by_data(
                gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(panel->scroller)), panel.get());
        }
        if (panel->frameClock) g_signal_handlers_disconnect_by_data(panel->frameClock, panel.get());
        gtk_widget_destroy(panel->window);  // disconnects the handlers that point at `panel`
        if (panel->check) g_source_remove(panel->check);
        // No panel left: the display's turn goes to another server's. A
        // helper that only waited for it keeps its place until it next
        // looks (showWhenTheDisplayIsFree): the panel its server sends next,
        // at once, waits on from there.
        if (panels_.empty() && turn_) {
            if (turn_->held()) turn_->release();
            if (othersReported_ != 0) {
                othersReported_ = 0;
                send({.kind = hud::Report::Kind::others, .count = 0});
            }
        }
    }

    // Approve can be pressed only when the server armed it, every line of
    // the target has been seen and nothing covers the panel, whatever the
    // server says.
    // Each time it becomes pressable, the pointer must reach it again.
    static void updateApprove(Panel& panel) {
        if (!panel.approve) return;
        const bool pressable = panel.approveWanted && panel.targetSeen && !panel.covered;
        if (pressable != panel.approvePressable) panel.physicalOnApprove = false;
        panel.approvePressable = pressable;
        gtk_widget_set_sensitive(panel.approve, pressable);
    }

    // Looks at the target area once GTK is idle (after the allocation that
    // queued it).
    static void queueTargetCheck(Panel& panel) {
        if (panel.check) return;
        panel.check = g_idle_add(
            +[](gpointer data) -> gboolean {
                auto* p = static_cast<Panel*>(data);
                p->check = 0;
                p->helper->checkTarget(*p);
                return G_SOURCE_REMOVE;
            },
            &panel);
    }

    // The target area as laid out: the label's height at the width the area
    // actually gave it (the adjustment's upper bound) against the area's
    // visible height (its page). While the text does not fit and the area may
    // grow, it grows to the text's height and is looked at again after that
    // layout; where it may grow no more, it keeps a permanent scroll bar.
    // Once it has its final height the panel is settled, and what was drawn
    // is counted from the next paint on (afterPaint).
    void checkTarget(Panel& panel) {
        if (!panel.scroller) return;
        GtkScrolledWindow* area = GTK_SCROLLED_WINDOW(panel.scroller);
        GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(area);
        const double upper = gtk_adjustment_get_upper(adjustment);
        const double page = gtk_adjustment_get_page_size(adjustment);
        if (page <= 0) return;  // not laid out yet
        if (!panel.limited) limitTargetHeight(panel);
        const int shown = gtk_scrolled_window_get_min_content_height(area);
        if (page + 0.5 < shown) return;  // not yet laid out at the height asked for; a later layout looks again
        const bool fits = upper <= page + 0.5;
        if (!fits) {
            const int wanted = std::min(panel.maxTargetHeight, static_cast<int>(std::ceil(upper)));
            if (shown < wanted) {
                gtk_scrolled_window_set_min_content_height(area, wanted);
                return;  // the next layout queues another look
            }
            gtk_scrolled_window_set_policy(area, GTK_POLICY_EXTERNAL, GTK_POLICY_ALWAYS);
        }
        keepInsideWorkArea(panel);
        if (!panel.settled) {
            panel.settled = true;
            gtk_widget_queue_draw(panel.window);  // a paint to count from
        }
    }

    // The most the target area may take: what the work area leaves below the
    // panel's top once the rest of the panel is counted, within
    // [kTargetMinHeight, kTargetMaxHeight]. From the requested heights, which
    // (unlike allocations in the middle of a resize) do not depend on when
    // this runs; once per panel.
    static void limitTargetHeight(Panel& panel) {
        panel.limited = true;
        if (panel.workAreaBottom <= 0) return;
        int windowHeight = 0;
        int areaHeight = 0;
        gtk_widget_get_preferred_height(panel.window, nullptr, &windowHeight);
        gtk_widget_get_preferred_height(panel.scroller, nullptr, &areaHeight);
        const int room =
            panel.workAreaBottom - (panel.workAreaTop + kMinTopOffset) - (windowHeight - areaHeight) - kBelowReserve;
        panel.maxTargetHeight = std::clamp(room, kTargetMinHeight, kTargetMaxHeight);
    }

    // A panel taller than the room under its usual place moves up (no higher
    // than kMinTopOffset below the work area's top) so its bottom stays in
    // the work area.
    static void keepInsideWorkArea(Panel& panel) {
        if (panel.workAreaBottom <= 0) return;
        int windowHeight = 0;
        gtk_widget_get_preferred_height(panel.window, nullptr, &windowHeight);
        const int top = std::clamp(panel.workAreaBottom - kBelowReserve - windowHeight,
                                   panel.workAreaTop + kMinTopOffset, panel.workAreaTop + kTopOffset);
        if (top == panel.top) return;
        panel.top = top;
        gtk_window_move(GTK_WINDOW(panel.window), panel.left, panel.top);
    }

    // After each paint of a settled, mapped panel: every wrapped line of the
    // target label whose whole box lies inside the visible part of the area
    // (and of the screen) is drawn in view now. A line counts as seen while
    // it stays so with the panel uncovered, and for good once it has stayed
    // kLineDwellSeconds; one that only passed through the view (a jump, an
    // animated scroll, a fast drag) counts again as unseen when it leaves.
    // So the count falls back if a line leaves too soon, and the server,
    // which arms only after 0.6 seconds of a count of 0, never arms over a
    // line that was not in view that long. A new layout (another line count
    // or width) counts afresh. Reports the number of lines not yet seen when
    // it changes.
    void afterPaint(Panel& panel) {
        if (!panel.mapped || !panel.painted || !panel.settled || !panel.target) return;
        PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(panel.target));
        GtkAllocation label{};
        gtk_widget_get_allocation(panel.target, &label);
        const int lineCount = pango_layout_get_line_count(layout);
        const std::array<int, 3> key = {lineCount, pango_layout_get_width(layout), label.width};
        if (key != panel.layoutKey) {
            panel.layoutKey = key;
            panel.linesSeen.assign(static_cast<size_t>(std::max(0, lineCount)), false);
            panel.inViewSince.assign(panel.linesSeen.size(), NAN);
        }
        std::vector<bool> inView(panel.linesSeen.size(), false);
        const std::optional<Rect> visible = visibleArea(panel);
        if (visible) {
            // The label's origin on the screen (its parent window scrolls
            // with the area), and its layout's origin inside it.
            int labelX = 0;
            int labelY = 0;
            int originX = 0;
            int originY = 0;
            int layoutX = 0;
            int layoutY = 0;
            gtk_widget_translate_coordinates(panel.target, panel.window, 0, 0, &labelX, &labelY);
            gdk_window_get_origin(gtk_widget_get_window(panel.window), &originX, &originY);
            gtk_label_get_layout_offsets(GTK_LABEL(panel.target), &layoutX, &layoutY);
            const int left = originX + labelX + (layoutX - label.x);
            const int top = originY + labelY + (layoutY - label.y);
            PangoLayoutIter* line = pango_layout_get_iter(layout);
            size_t index = 0;
            do {
                PangoRectangle box{};
                pango_layout_iter_get_line_extents(line, nullptr, &box);
                pango_extents_to_pixels(&box, nullptr);
                const Rect onScreen{left + box.x, top + box.y, box.width, box.height};
                if (index < inView.size()) inView[index] = visible->contains(onScreen);
                ++index;
            } while (pango_layout_iter_next_line(line));
            pango_layout_iter_free(line);
        }
        // In view counts only while nothing covers the panel; a panel
        // uncovered just now counts from its next paint, which draws it all.
        const bool uncovered = !refreshCoverage(panel) && !panel.uncoveredSincePaint;
        panel.uncoveredSincePaint = false;
        const double now = monotonicSeconds();
        for (size_t index = 0; index < inView.size(); ++index) {
            if (uncovered && inView[index]) {
                if (std::isnan(panel.inViewSince[index])) panel.inViewSince[index] = now;
            } else {
                leaveView(panel, index, now);
            }
        }
        reportUnseen(panel);
    }

    // The line at `index` is out of view (or covered) from `now`: seen for
    // good when it was in view long enough.
    static void leaveView(Panel& panel, size_t index, double now) {
        if (!std::isnan(panel.inViewSince[index]) && now - panel.inViewSince[index] >= kLineDwellSeconds)
            panel.linesSeen[index] = true;
        panel.inViewSince[index] = NAN;
    }

    // Nothing of the panel is in view from now (covered, unmapped).
    void leaveViewAll(Panel& panel) {
        const double now = monotonicSeconds();
        for (size_t index = 0; index < panel.inViewSince.size(); ++index) leaveView(panel, index, now);
        reportUnseen(panel);
    }

    // Lines neither seen nor in view now; reported when that number changes.
    void reportUnseen(Panel& panel) {
        if (!panel.settled || panel.layoutKey[0] < 0) return;
        size_t unseen = 0;
        for (size_t index = 0; index < panel.linesSeen.size(); ++index)
            unseen += !panel.linesSeen[index] && std::isnan(panel.inViewSince[index]) ? 1 : 0;
        if (unseen == panel.reportedUnseen) return;
        panel.reportedUnseen = unseen;
        const bool wasSeen = panel.targetSeen;
        panel.targetSeen = unseen == 0;
        // Seen whole before and not now: the server arms again.
        if (wasSeen && !panel.targetSeen) panel.approveWanted = false;
        updateApprove(panel);
        send({.kind = hud::Report::Kind::target,
              .panelId = panel.id,
              .at = panel.targetSeen ? monotonicSeconds() : INFINITY,
              .linesUnseen = unseen});
    }

    // The part of the screen where the target area shows its text: the
    // area's viewport, less what lies off the screen. Nothing when the panel
    // has no window yet.
    static std::optional<Rect> visibleArea(const Panel& panel) {
        GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(panel.scroller));
        GdkWindow* window = gtk_widget_get_window(panel.window);
        if (!viewport || !window) return std::nullopt;
        GtkAllocation area{};
        gtk_widget_get_allocation(viewport, &area);
        int x = 0;
        int y = 0;
        int originX = 0;
        int originY = 0;
        if (!gtk_widget_translate_coordinates(viewport, panel.window, 0, 0, &x, &y)) return std::nullopt;
        gdk_window_get_origin(window, &originX, &originY);
        GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(panel.window));
        const Rect whole{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
        return Rect{originX + x, originY + y, area.width, area.height}.intersection(whole);
    }

    // Looks at whether the panel is covered now; reports a change. A panel
    // that another window stops covering is drawn again whole, and its lines
    // count from that paint. Returns whether it is covered.
    bool refreshCoverage(Panel& panel) {
        if (!panel.mapped) return panel.covered;
        const bool covered = coveredNow(panel, cursors_ ? &cursors_->room() : nullptr);
        if (covered == panel.covered) return covered;
        panel.covered = covered;
        if (covered) {
            // Disarmed here at once; the server arms again once uncovered.
            panel.approveWanted = false;
            leaveViewAll(panel);
        } else {
            panel.uncoveredSincePaint = true;
            gtk_widget_queue_draw(panel.window);
        }
        updateApprove(panel);
        send({.kind = hud::Report::Kind::covered,
              .panelId = panel.id,
              .at = monotonicSeconds(),
              .covered = covered});
        return covered;
    }

    void queueRefit() {
        if (refit_) return;
        refit_ = g_idle_add(
            +[](gpointer data) -> gboolean {
                auto* helper = static_cast<Helper*>(data);
                helper->refit_ = 0;
                for (auto& [id, panel] : helper->panels_) helper->refit(*panel);
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Placed again on the work area as it is now, its target area as high
    // as that leaves room for, so both buttons stay on the screen. Approve
    // is taken back at once, and every line of the target counts as unseen
    // until it is drawn in view in the new layout.
    void refit(Panel& panel) {
        place(panel);
        panel.limited = false;
        panel.settled = false;
        startTargetAreaNearItsHeight(panel);
        panel.layoutKey = {-1, -1, -1};
        panel.linesSeen.clear();
        panel.inViewSince.clear();
        if (panel.scroller && panel.reportedUnseen != SIZE_MAX) {
            const int lines = panel.target ? pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(panel.target))) : 1;
            panel.reportedUnseen = static_cast<size_t>(std::max(1, lines));
            panel.targetSeen = false;
            panel.approveWanted = false;
            send({.kind = hud::Report::Kind::target,
                  .panelId = panel.id,
                  .at = INFINITY,
                  .linesUnseen = panel.reportedUnseen});
        }
        updateApprove(panel);
        queueTargetCheck(panel);
        // A window that does not resize keeps its size when what it holds
        // asks for less: asked for the least, it takes what it needs.
        gtk_window_resize(GTK_WINDOW(panel.window), kWidth, 1);
    }

    void checkCoverage() {
        for (auto& [id, panel] : panels_) refreshCoverage(*panel);
    }

    void queueCoverageCheck() {
        if (coverageCheck_) return;
        coverageCheck_ = g_idle_add(
            +[](gpointer data) -> gboolean {
                auto* helper = static_cast<Helper*>(data);
                helper->coverageCheck_ = 0;
                helper->checkCoverage();
                return G_SOURCE_REMOVE;
            },
            this);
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
        // Every move of the pointer over the panel is reported (notePointer).
        gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK);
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
            GtkWidget* value = nullptr;
            GtkWidget* shown = nullptr;
            if (row.whole) {
                // Every character, wrapped anywhere, in an area the person
                // can select from (and copy to a terminal), no wider than the
                // panel. Its height comes from the label's height at the
                // width it gets (checkTarget): a scrolled window alone would
                // size it by the label's natural width, one line short where
                // the row is narrower. A line broken inside a word gets no
                // hyphen: a character the target does not hold would be read
                // as part of it. The escaped line, where there is one, is a
                // line of the same label: what must be seen.
                std::string drawn = withStackedMarksEscaped(drawnTarget(row.value));
                if (!row.escapedLine.empty()) drawn += "\n" + withStackedMarksEscaped(row.escapedLine);
                value = label("<span size=\"12pt\" insert_hyphens=\"false\">" + escapeMarkup(drawn) + "</span>", 0);
                gtk_widget_set_direction(value, GTK_TEXT_DIR_LTR);
                gtk_label_set_line_wrap(GTK_LABEL(value), TRUE);
                gtk_label_set_line_wrap_mode(GTK_LABEL(value), PANGO_WRAP_WORD_CHAR);
                gtk_label_set_max_width_chars(GTK_LABEL(value), 40);
                gtk_label_set_selectable(GTK_LABEL(value), TRUE);
                gtk_widget_set_valign(value, GTK_ALIGN_START);
                gtk_widget_set_margin_end(value, 4);
                g_signal_connect(value, "copy-clipboard", G_CALLBACK(copyTarget), nullptr);
                gtk_widget_set_valign(name, GTK_ALIGN_START);
                shown = gtk_scrolled_window_new(nullptr, nullptr);
                GtkScrolledWindow* area = GTK_SCROLLED_WINDOW(shown);
                // No scroll bar while the area grows to its text (one that
                // came and went would change the text's width under it);
                // where the text cannot all fit, a permanent one that never
                // fades out of sight (checkTarget). Across, the area takes
                // what the panel gives it and never asks for the text's
                // width: one very wide character cannot push the buttons off
                // the screen (it stays unseen instead).
                gtk_scrolled_window_set_overlay_scrolling(area, FALSE);
                gtk_scrolled_window_set_policy(area, GTK_POLICY_EXTERNAL, GTK_POLICY_EXTERNAL);
                gtk_scrolled_window_set_min_content_width(area, kTargetMinWidth);
                gtk_scrolled_window_set_min_content_height(area, kTargetMinHeight);
                gtk_container_add(GTK_CONTAINER(shown), value);
                panel->scroller = shown;
                panel->target = value;
                GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(area);
                const auto look = +[](GtkAdjustment*, gpointer data) { queueTargetCheck(*static_cast<Panel*>(data)); };
                g_signal_connect(adjustment, "changed", G_CALLBACK(look), panel);
                g_signal_connect(adjustment, "value-changed", G_CALLBACK(look), panel);
            } else {
                value = label(valueMarkup, 0);
                shown = value;
                gtk_label_set_ellipsize(GTK_LABEL(value), PANGO_ELLIPSIZE_END);
                gtk_label_set_max_width_chars(GTK_LABEL(value), 30);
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
        // How many more tickets wait after this one, left of the buttons (at
        // most two lines, no taller than they are: the panel keeps its
        // height when it changes); hidden while none do.
        panel->waiting = gtk_label_new(nullptr);
        gtk_label_set_xalign(GTK_LABEL(panel->waiting), 0);
        gtk_label_set_line_wrap(GTK_LABEL(panel->waiting), TRUE);
        gtk_label_set_lines(GTK_LABEL(panel->waiting), 2);
        gtk_label_set_ellipsize(GTK_LABEL(panel->waiting), PANGO_ELLIPSIZE_END);
        gtk_label_set_max_width_chars(GTK_LABEL(panel->waiting), 24);
        gtk_style_context_add_class(gtk_widget_get_style_context(panel->waiting), "dim-label");
        gtk_widget_set_no_show_all(panel->waiting, TRUE);
        gtk_box_pack_start(GTK_BOX(buttons), panel->waiting, TRUE, TRUE, 0);
        setWaiting(*panel, content.waiting);
        GtkWidget* reject = gtk_button_new_with_label("Reject");
        atk_object_set_name(gtk_widget_get_accessible(reject), content.rejectAccessibleName.c_str());
        if (content.offersApprove) {
            panel->approve = gtk_button_new_with_label("Approve");
            atk_object_set_name(gtk_widget_get_accessible(panel->approve), content.approveAccessibleName.c_str());
            // Neither Return nor Space can reach Approve: it never takes the focus.
            gtk_widget_set_can_focus(panel->approve, FALSE);
            gtk_widget_add_events(panel->approve, GDK_POINTER_MOTION_MASK);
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
                auto* p = static_cast<Panel*>(data);
                p->helper->send(
                    {.kind = hud::Report::Kind::shown, .panelId = p->id, .at = monotonicSeconds()});
                p->mapped = true;
                watchPanelWindows(*p);
                p->helper->refreshCoverage(*p);
                queueTargetCheck(*p);
                return FALSE;
            }),
            panel);
        // Minimized or otherwise unmapped: nothing of it is drawn until it
        // is mapped and painted again.
        g_signal_connect(window, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             auto* p = static_cast<Panel*>(data);
                             p->mapped = false;
                             p->painted = false;
                             p->helper->leaveViewAll(*p);
                             return FALSE;
                         }),
                         panel);
        g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                             auto* p = static_cast<Panel*>(data);
                             p->painted = p->painted || p->mapped;
                             return FALSE;
                         }),
                         panel);
        g_signal_connect(window, "configure-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer data) -> gboolean {
                             auto* p = static_cast<Panel*>(data);
                             // Moved (by the panel itself or a window
                             // manager): Approve moved under the pointer.
                             const GdkEventConfigure& moved = event->configure;
                             if (moved.x != p->configuredX || moved.y != p->configuredY)
                                 p->physicalOnApprove = false;
                             p->configuredX = moved.x;
                             p->configuredY = moved.y;
                             p->helper->queueCoverageCheck();
                             return FALSE;
                         }),
                         panel);

        place(*panel);
        startTargetAreaNearItsHeight(*panel);
        queued_ = content.queued;
        panels_[content.panelId] = std::move(owned);
        panel->waitingForTurn = true;
        showWhenTheDisplayIsFree();
    }

    // Shows the panels made while another server's panel was on the display
    // once this helper has the display's turn (DisplayTurn), waiting for it
    // meanwhile with those panels and its server's queue behind them; tells
    // the server how many requests of other servers wait while it holds the
    // turn.
    void showWhenTheDisplayIsFree() {
        const size_t waitingPanels = static_cast<size_t>(std::count_if(
            panels_.begin(), panels_.end(), [](const auto& entry) { return entry.second->waitingForTurn; }));
        if (waitingPanels == 0 && turn_ && !turn_->held()) turn_->release();  // waits no more
        if (waitingPanels > 0 && (!turn_ || turn_->take(waitingPanels + queued_))) {
            for (auto& [id, panel] : panels_) {
                if (panel->waitingForTurn) showPanel(*panel);
            }
        }
        const size_t others = turn_ && turn_->held() ? turn_->requestsWaiting() : 0;
        if (others != othersReported_) {
            othersReported_ = others;
            send({.kind = hud::Report::Kind::others, .count = others});
        }
    }

    void showPanel(Panel& panel) {
        panel.waitingForTurn = false;
        // Its own cursor before it is mapped: the root window's never shows
        // over it.
        gtk_widget_realize(panel.window);
        if (cursors_) cursors_->apply(gtk_widget_get_window(panel.window));
        gtk_widget_show_all(panel.window);
        // Realized by now: its frame clock tells when a paint is done.
        panel.frameClock = gtk_widget_get_frame_clock(panel.window);
        if (panel.frameClock) {
            g_signal_connect(panel.frameClock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                 auto* p = static_cast<Panel*>(data);
                                 p->helper->afterPaint(*p);
                             }),
                             &panel);
        }
    }

    // Before the first layout: the target area starts at the text's height
    // for the width the area usually gives it (and with its scroll bar when
    // that is more than the room), so the usual panel is laid out once, not
    // grown step by step. checkTarget still decides from the real layout.
    static void startTargetAreaNearItsHeight(Panel& panel) {
        if (!panel.scroller) return;
        gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(panel.window)));
        limitTargetHeight(panel);
        int textHeight = 0;
        gtk_widget_get_preferred_height_for_width(panel.target, kUsualTargetWidth, nullptr, &textHeight);
        GtkScrolledWindow* area = GTK_SCROLLED_WINDOW(panel.scroller);
        gtk_scrolled_window_set_min_content_height(area,
                                                   std::clamp(textHeight, kTargetMinHeight, panel.maxTargetHeight));
        if (textHeight > panel.maxTargetHeight)
            gtk_scrolled_window_set_policy(area, GTK_POLICY_EXTERNAL, GTK_POLICY_ALWAYS);
    }

    // Centred horizontally, 48 pixels below the top of the primary
    // monitor's work area (higher for a tall panel: keepInsideWorkArea);
    // centred on the screen without a monitor.
    static void place(Panel& panel) {
        GtkWidget* window = panel.window;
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
        panel.left = area.x + (area.width - kWidth) / 2;
        panel.top = area.y + kTopOffset;
        panel.workAreaTop = area.y;
        panel.workAreaBottom = area.y + area.height;
        gtk_window_move(GTK_WINDOW(window), panel.left, panel.top);
    }

    // A copy of the target leaves out the marks that only shape its drawing.
    static void copyTarget(GtkLabel* label, gpointer) {
        int start = 0;
        int end = 0;
        if (!gtk_label_get_selection_bounds(label, &start, &end)) return;
        g_signal_stop_emission_by_name(label, "copy-clipboard");
        const char* text = gtk_label_get_text(label);
        const char* from = g_utf8_offset_to_pointer(text, start);
        const char* to = g_utf8_offset_to_pointer(text, end);
        const std::string copied = withoutDrawingMarks(std::string(from, static_cast<size_t>(to - from)));
        gtk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(label), GDK_SELECTION_CLIPBOARD), copied.c_str(),
                               static_cast<gint>(copied.size()));
    }

    void approveClicked(Panel& panel) {
        // Whatever the last look said, a window over the panel now is told
        // to the server first.
        refreshCoverage(panel);
        hud::Report report{.kind = hud::Report::Kind::approve, .panelId = panel.id};
        report.facts.eventTimestamp = monotonicSeconds();
        report.facts.pointerMovedBySoftware = !panel.physicalOnApprove;
        if (GdkEvent* event = gtk_get_current_event()) {
            report.facts.hasCurrentEvent = true;
            const GdkEventType type = gdk_event_get_event_type(event);
            report.facts.isKeyboardTrigger = type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE;
            if (type == GDK_BUTTON_PRESS || type == GDK_BUTTON_RELEASE) {
                guint button = 0;
                gdk_event_get_button(event, &button);
                report.facts.isPhysicalHIDSource = button == 1 && !event->button.send_event &&
                                                   !isXTestGdkDevice(gdk_event_get_source_device(event));
            }
            gdk_event_free(event);
        }
        send(report);
    }

    int fd_;
    int xiOpcode_ = -1;
    int fixesEventBase_ = -1;
    std::optional<PanelCursors> cursors_;  // the panels' own cursor
    Window root_ = None;
    RawMotionMatcher rawMotion_;
    std::optional<DisplayTurn> turn_;
    size_t othersReported_ = 0;
    size_t queued_ = 0;  // the server's requests queued behind its panel, as it last said
    hud::LineSplitter splitter_;
    std::map<uint64_t, std::unique_ptr<Panel>> panels_;
    guint coverageCheck_ = 0;  // a queued look at what covers the panels
    guint refit_ = 0;          // a queued refit of the panels to the screen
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
    helper.watchTheScreen();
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
