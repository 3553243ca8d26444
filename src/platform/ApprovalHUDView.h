#pragma once
// The seam under the approval window's controller: what a panel shows and
// what a person does on it. The controller (ApprovalHUDController) holds the
// rules, the texts and the timing; a view only draws and reports.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kestrane::platform {

struct ApprovalHUDDetailRow {
    std::string label = {};
    std::string value = {};
    bool monospaced = false;
    // false: one line, cut at the end. true: the whole value, wrapped in an
    // area the person can select from, as high as the screen allows and no
    // wider than the panel, with a permanent scroll bar when it cannot all be
    // in view at once; never cut. Each argument of it (the text between the
    // separators its own quoting puts) is drawn apart in a left-to-right
    // context, as a plain label draws that argument in a left-to-right line,
    // so no character crosses into another argument.
    bool whole = false;
    // Of a whole row: the value with its right-to-left letters escaped
    // (TicketTarget::escapeRightToLeft), drawn as a line of its own under the
    // value and part of what must be seen; empty when the value has none.
    std::string escapedLine = {};

    friend bool operator==(const ApprovalHUDDetailRow&, const ApprovalHUDDetailRow&) = default;
};

// Every text of one panel. `panelId` is unique per shown panel for the life
// of the controller, so a report from a panel that was replaced cannot be
// taken for its successor's.
struct ApprovalPanelContent {
    uint64_t panelId = 0;
    std::string ticketId = {};
    std::string title = {};           // window title and heading
    std::string accessibleName = {};  // the window's accessible name
    std::string announcement = {};    // spoken when the panel appears
    std::vector<ApprovalHUDDetailRow> rows = {};
    std::string status = {};
    // How many more panels wait after this one, in words; empty: none.
    std::string waiting = {};
    // How many of this server's own requests wait after this one: with the
    // panel itself, what the view tells other servers waiting for the same
    // display (their panels count them).
    size_t queued = 0;
    // false: the panel has no Approve button (the person decides elsewhere);
    // Reject stays.
    bool offersApprove = true;
    std::string approveAccessibleName = {};
    std::string rejectAccessibleName = {};

    friend bool operator==(const ApprovalPanelContent&, const ApprovalPanelContent&) = default;
};

// What the view knows of one activation of Approve. Times are monotonic
// seconds (CLOCK_MONOTONIC, shared by every process of the machine).
struct ApprovalInputFacts {
    bool hasCurrentEvent = false;      // an input event caused the activation
    bool isKeyboardTrigger = false;    // that event is a key event
    bool isPhysicalHIDSource = false;  // a primary-button event of a physical pointer
    // The pointer's last move onto or over Approve came from software (XTest).
    bool pointerMovedBySoftware = false;
    double eventTimestamp = std::numeric_limits<double>::infinity();

    friend bool operator==(const ApprovalInputFacts&, const ApprovalInputFacts&) = default;
};

// Reports of a view. May arrive on any thread.
class ApprovalHUDViewEvents {
  public:
    virtual ~ApprovalHUDViewEvents() = default;
    // The panel is on screen since `shownAt`.
    virtual void panelShown(uint64_t panelId, double shownAt) = 0;
    // How much of the panel's whole-shown row (the target) has been seen: the
    // number of its wrapped lines that are neither drawn inside the visible
    // area now, with the panel uncovered, nor were so long enough before they
    // left it, each time that number changes; 0 when every line is seen,
    // since `at` (not finite: now). A number after 0 means a line left the
    // view too soon, or the row was laid out anew: it must be seen again.
    // Until the view reports 0, Approve is not armed.
    virtual void targetSeen(uint64_t panelId, size_t linesUnseen, double at) = 0;
    // Whether another window covers part of the panel (it is above the panel
    // in the stacking order and intersects its frame), each time that
    // changes, since `at`. A panel is not covered until the view says so.
    virtual void panelCovered(uint64_t panelId, bool covered, double at) = 0;
    // How many requests of other servers of this user wait for the display
    // while this view shows a panel (each time that changes; 0 when it stops).
    virtual void othersWaiting(size_t count) = 0;
    virtual void approveActivated(uint64_t panelId, const ApprovalInputFacts& facts) = 0;
    virtual void rejectActivated(uint64_t panelId) = 0;
    // The view can show nothing more (its process ended); `reason` says why.
    virtual void viewLost(const std::string& reason) = 0;
};

// The panels. Calls come from the controller's executor, one at a time;
// none blocks for long or throws.
class ApprovalHUDView {
  public:
    virtual ~ApprovalHUDView() = default;
    // Where reports go from now on; nullptr: nowhere. After a call with
    // nullptr returns, no report is running or will be made.
    virtual void setEvents(ApprovalHUDViewEvents* events) = 0;
    // Shows a new panel with Approve disabled, above other windows and
    // without taking the focus; on a display where another server of this
    // user shows a panel, once that one is gone and the servers whose panels
    // waited longer had their turn (one panel on a display at a time). A
    // view never lets Approve be pressed while a
    // line of the whole-shown row has not been seen or while the panel is
    // covered, whatever setApproveEnabled asked (either takes back an
    // earlier enable), and reports targetSeen and panelCovered.
    virtual void showPanel(const ApprovalPanelContent& content) = 0;
    virtual void setStatus(uint64_t panelId, const std::string& text, bool isError) = 0;
    // Replaces the panel's waiting text and this server's queued count
    // (ApprovalPanelContent::waiting and ::queued).
    virtual void setWaiting(uint64_t panelId, const std::string& text, size_t queued) = 0;
    virtual void setApproveEnabled(uint64_t panelId, bool enabled) = 0;
    virtual void beep(uint64_t panelId) = 0;
    virtual void closePanel(uint64_t panelId) = 0;
};

}  // namespace kestrane::platform
