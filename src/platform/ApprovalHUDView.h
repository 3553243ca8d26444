#pragma once
// The seam under the approval window's controller: what a panel shows and
// what a person does on it. The controller (ApprovalHUDController) holds the
// rules, the texts and the timing; a view only draws and reports.

#include <cmath>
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
    // area the person can select from, as high as the screen allows, with a
    // permanent scroll bar when it cannot all be in view at once; never cut.
    // Each word of it is drawn in its own left-to-right context, so no
    // right-to-left letter moves another word's characters.
    bool whole = false;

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
    double eventTimestamp = std::numeric_limits<double>::infinity();

    friend bool operator==(const ApprovalInputFacts&, const ApprovalInputFacts&) = default;
};

// Reports of a view. May arrive on any thread.
class ApprovalHUDViewEvents {
  public:
    virtual ~ApprovalHUDViewEvents() = default;
    // The panel is on screen since `shownAt`.
    virtual void panelShown(uint64_t panelId, double shownAt) = 0;
    // What of the panel's whole-shown row (the target) has been on screen:
    // `seen` false, once, when the panel is up and the row's end is out of
    // view (the person has to scroll); `seen` true, once, when every
    // character of it has been in view, since `at` (not finite: now). Until
    // the view says `seen`, Approve is not armed.
    virtual void targetSeen(uint64_t panelId, bool seen, double at) = 0;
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
    // without taking the focus. A view never lets Approve be pressed while
    // the whole-shown row has not all been in view, whatever setApproveEnabled
    // asked, and reports targetSeen.
    virtual void showPanel(const ApprovalPanelContent& content) = 0;
    virtual void setStatus(uint64_t panelId, const std::string& text, bool isError) = 0;
    virtual void setApproveEnabled(uint64_t panelId, bool enabled) = 0;
    virtual void beep(uint64_t panelId) = 0;
    virtual void closePanel(uint64_t panelId) = 0;
};

}  // namespace kestrane::platform
