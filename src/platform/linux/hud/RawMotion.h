#pragma once
// Which pointer moves came from a physical device: the server reports a
// device's motion first as raw motion (XInput 2) and then as pointer motion
// with the same time and source device. A warp, a window mapped, moved or
// raised under the pointer, and XTest's own devices produce no such raw
// motion of a device that is not XTest's. Xlib requests only: the caller
// traps their errors.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <map>

namespace kestrane::platform::linux_host {

// Whether the X input device `deviceId` is XTest's: its "XTEST Device"
// property is 1. A device without the property (hardware, Xvfb's own) is not.
[[nodiscard]] bool isXTestDevice(Display* display, int deviceId);

// Raw motion of every pointer, reported on the root window whichever
// window the pointer is over; whatever this client selected there for the
// same devices stays selected.
void selectRawMotion(Display* display, Window root);

class RawMotionMatcher {
  public:
    // The server reported raw motion (XI_RawMotion).
    void noteRaw(Display* display, const XIRawEvent& raw);
    // Whether pointer motion (XI_Motion) is the device's own move that the
    // last raw motion reported.
    [[nodiscard]] bool physical(const XIDeviceEvent& motion) const;
    // The devices changed (XI_HierarchyChanged): their ids may be reused.
    void devicesChanged() { xtestDevices_.clear(); }

  private:
    // isXTestDevice, remembered per device until the devices change.
    bool isXTestSource(Display* display, int deviceId);

    // The last raw motion the server reported, when it came from a device
    // that is not XTest's.
    struct PhysicalMotion {
        Time time = 0;
        int sourceId = 0;
        bool valid = false;
    };
    PhysicalMotion last_;
    std::map<int, bool> xtestDevices_;
};

}  // namespace kestrane::platform::linux_host
