#include "platform/linux/hud/RawMotion.h"

#include <X11/Xatom.h>

#include <algorithm>

namespace kestrane::platform::linux_host {

bool isXTestDevice(Display* display, int deviceId) {
    const Atom property = XInternAtom(display, "XTEST Device", True);
    if (property == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Status status = XIGetProperty(display, deviceId, property, 0, 1, False, AnyPropertyType, &type,
                                        &format, &count, &after, &data);
    bool xtest = false;
    if (status == Success && data && count >= 1 && format == 8) xtest = data[0] == 1;
    if (data) XFree(data);
    return xtest;
}

void selectRawMotion(Display* display, Window root) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    int count = 0;
    if (XIEventMask* selected = XIGetSelectedEvents(display, root, &count)) {
        for (int index = 0; index < count; ++index) {
            if (selected[index].deviceid == XIAllMasterDevices)
                std::copy_n(selected[index].mask,
                            std::min(static_cast<size_t>(selected[index].mask_len), sizeof bits), bits);
        }
        XFree(selected);
    }
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, root, &mask, 1);
}

void RawMotionMatcher::noteRaw(Display* display, const XIRawEvent& raw) {
    last_ = {.time = raw.time, .sourceId = raw.sourceid, .valid = !isXTestSource(display, raw.sourceid)};
}

bool RawMotionMatcher::physical(const XIDeviceEvent& motion) const {
    return last_.valid && last_.time == motion.time && last_.sourceId == motion.sourceid;
}

bool RawMotionMatcher::isXTestSource(Display* display, int deviceId) {
    const auto found = xtestDevices_.find(deviceId);
    if (found != xtestDevices_.end()) return found->second;
    const bool xtest = isXTestDevice(display, deviceId);
    xtestDevices_[deviceId] = xtest;
    return xtest;
}

}  // namespace kestrane::platform::linux_host
