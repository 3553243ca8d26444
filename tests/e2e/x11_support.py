"""Input and windows on the private X display of a window test, through
Xlib, XTest and XInput 1 (ctypes): what a same-user client of the display
can do to an approval panel."""

import ctypes


class _DeviceInfo(ctypes.Structure):
    _fields_ = [("id", ctypes.c_ulong), ("type", ctypes.c_ulong), ("name", ctypes.c_char_p),
                ("num_classes", ctypes.c_int), ("use", ctypes.c_int), ("inputclassinfo", ctypes.c_void_p)]


class X11Client:
    """One connection to the display named by `display` (None: $DISPLAY).
    Every call is synced, so its effect has reached the server on return."""

    def __init__(self, display=None):
        x11 = ctypes.CDLL("libX11.so.6")
        xtst = ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                            ctypes.c_ulong]
        x11.XMapRaised.argtypes = x11.XUnmapWindow.argtypes = x11.XDestroyWindow.argtypes = \
            [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        x11.XDisplayWidth.argtypes = x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_ulong]
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeDeviceButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                    ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_ulong]
        self.x11, self.xtst = x11, xtst
        self.connection = x11.XOpenDisplay(display.encode() if display else None)
        if not self.connection:
            raise AssertionError("cannot open the display %r" % display)

    def close(self):
        self.x11.XCloseDisplay(self.connection)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _sync(self):
        self.x11.XSync(self.connection, 0)

    def move(self, x, y):
        """Core XTest motion: the pointer to (x, y)."""
        self.xtst.XTestFakeMotionEvent(self.connection, -1, int(x), int(y), 0)
        self._sync()

    def button(self, pressed):
        """Core XTest primary button, where the pointer is."""
        self.xtst.XTestFakeButtonEvent(self.connection, 1, 1 if pressed else 0, 0)
        self._sync()

    def click(self, x, y):
        self.move(x, y)
        self.button(True)
        self.button(False)

    def device_click(self, device_name, x, y):
        """A primary click sent through XTest in the name of the input device
        `device_name` (XTestFakeDeviceButtonEvent, XInput 1): it arrives with
        that device as its source."""
        xi = ctypes.CDLL("libXi.so.6")
        xi.XListInputDevices.restype = ctypes.POINTER(_DeviceInfo)
        xi.XListInputDevices.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        xi.XFreeDeviceList.argtypes = [ctypes.POINTER(_DeviceInfo)]
        xi.XOpenDevice.restype = ctypes.c_void_p
        xi.XOpenDevice.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xi.XCloseDevice.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        count = ctypes.c_int()
        devices = xi.XListInputDevices(self.connection, ctypes.byref(count))
        ids = [devices[i].id for i in range(count.value) if devices[i].name == device_name.encode()]
        xi.XFreeDeviceList(devices)
        if not ids:
            raise AssertionError("no input device %r" % device_name)
        device = xi.XOpenDevice(self.connection, ids[0])
        axes = (ctypes.c_int * 2)(int(x), int(y))
        try:
            for pressed in (1, 0):
                self.xtst.XTestFakeDeviceButtonEvent(self.connection, device, 1, pressed, axes, 0, 0)
            self._sync()
        finally:
            xi.XCloseDevice(self.connection, device)

    def root(self):
        return self.x11.XDefaultRootWindow(self.connection)

    def screen_size(self):
        return self.x11.XDisplayWidth(self.connection, 0), self.x11.XDisplayHeight(self.connection, 0)

    def atom(self, name):
        return self.x11.XInternAtom(self.connection, name.encode(), 0)

    def set_property(self, window, name, kind, values):
        """Sets a 32-bit property of `window` (its type: the atom named `kind`)."""
        data = (ctypes.c_long * len(values))(*values)
        self.x11.XChangeProperty(self.connection, window, self.atom(name), self.atom(kind), 32, 0, data, len(values))
        self._sync()

    def create_window(self, x, y, width, height):
        """A plain window at (x, y), not mapped; returns its id."""
        return self.x11.XCreateSimpleWindow(self.connection, self.root(), int(x), int(y), int(width), int(height),
                                            0, 0, 0)

    def map_window(self, x, y, width, height):
        """A plain window mapped on top at (x, y); returns its id."""
        window = self.create_window(x, y, width, height)
        self.x11.XMapRaised(self.connection, window)
        self._sync()
        return window

    def unmap_window(self, window):
        self.x11.XUnmapWindow(self.connection, window)
        self._sync()

    def destroy_window(self, window):
        self.x11.XDestroyWindow(self.connection, window)
        self._sync()
