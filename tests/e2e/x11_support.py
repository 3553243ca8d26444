"""Input, windows and cursors on the private X display of a window test,
through Xlib, XTest, XInput and XFIXES (ctypes): what a same-user client of
the display can do to an approval panel."""

import ctypes
import os


class _DeviceInfo(ctypes.Structure):
    _fields_ = [("id", ctypes.c_ulong), ("type", ctypes.c_ulong), ("name", ctypes.c_char_p),
                ("num_classes", ctypes.c_int), ("use", ctypes.c_int), ("inputclassinfo", ctypes.c_void_p)]


class _ScreenResources(ctypes.Structure):
    _fields_ = [("timestamp", ctypes.c_ulong), ("configTimestamp", ctypes.c_ulong), ("ncrtc", ctypes.c_int),
                ("crtcs", ctypes.POINTER(ctypes.c_ulong)), ("noutput", ctypes.c_int),
                ("outputs", ctypes.POINTER(ctypes.c_ulong)), ("nmode", ctypes.c_int), ("modes", ctypes.c_void_p)]


class _ModeInfo(ctypes.Structure):
    _fields_ = [("id", ctypes.c_ulong), ("width", ctypes.c_uint), ("height", ctypes.c_uint),
                ("dotClock", ctypes.c_ulong), ("hSyncStart", ctypes.c_uint), ("hSyncEnd", ctypes.c_uint),
                ("hTotal", ctypes.c_uint), ("hSkew", ctypes.c_uint), ("vSyncStart", ctypes.c_uint),
                ("vSyncEnd", ctypes.c_uint), ("vTotal", ctypes.c_uint), ("name", ctypes.c_char_p),
                ("nameLength", ctypes.c_uint), ("modeFlags", ctypes.c_ulong)]


class _Color(ctypes.Structure):
    _fields_ = [("pixel", ctypes.c_ulong), ("red", ctypes.c_ushort), ("green", ctypes.c_ushort),
                ("blue", ctypes.c_ushort), ("flags", ctypes.c_char), ("pad", ctypes.c_char)]


class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong))]


class X11Client:
    """One connection to the display named by `display` (None: $DISPLAY).
    Every call is synced, so its effect has reached the server on return."""

    _modes = 0  # modes this process made (set_screen_size)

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
        x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
        x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                   ctypes.POINTER(ctypes.c_uint)]
        x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xtst.XTestFakeDeviceMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                    ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeDeviceButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                    ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_ulong]
        x11.XMoveWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
        xext = ctypes.CDLL("libXext.so.6")
        xext.XShapeCombineRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                                 ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                 ctypes.c_int]
        xext.XShapeCombineMask.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                           ctypes.c_int, ctypes.c_ulong, ctypes.c_int]
        self.x11, self.xtst, self.xext = x11, xtst, xext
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

    def warp(self, x, y):
        """XWarpPointer: the server moves the pointer to (x, y) itself."""
        self.x11.XWarpPointer(self.connection, 0, self.root(), 0, 0, 0, 0, int(x), int(y))
        self._sync()

    def _device(self, device_name):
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
        return xi, xi.XOpenDevice(self.connection, ids[0])

    def device_move(self, device_name, x, y):
        """Motion sent through XTest in the name of the input device
        `device_name` (XTestFakeDeviceMotionEvent, XInput 1): the server
        reports it as that device's own motion, raw motion included, as it
        would a person's hand on that mouse."""
        xi, device = self._device(device_name)
        axes = (ctypes.c_int * 2)(int(x), int(y))
        try:
            self.xtst.XTestFakeDeviceMotionEvent(self.connection, device, 0, 0, axes, 2, 0)
            self._sync()
        finally:
            xi.XCloseDevice(self.connection, device)

    def find_window(self, name, parent=None):
        """The first window named `name` (WM_NAME) under `parent` (the root),
        depth first; None when there is none."""
        parent = parent or self.root()
        root, up = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x11.XQueryTree(self.connection, parent, ctypes.byref(root), ctypes.byref(up),
                                   ctypes.byref(children), ctypes.byref(count)):
            return None
        windows = [children[i] for i in range(count.value)]
        if children:
            self.x11.XFree(children)
        for window in windows:
            title = ctypes.c_char_p()
            if self.x11.XFetchName(self.connection, window, ctypes.byref(title)) and title.value is not None:
                found = title.value.decode(errors="replace") == name
                self.x11.XFree(title)
                if found:
                    return window
            deeper = self.find_window(name, window)
            if deeper:
                return deeper
        return None

    def map_child(self, parent, x, y, width, height):
        """A plain window of this client's, mapped inside `parent` (any
        window, another client's too) at (x, y) of it; returns its id."""
        window = self.x11.XCreateSimpleWindow(self.connection, parent, int(x), int(y), int(width), int(height),
                                              0, 0, 0xffffff)
        self.x11.XMapRaised(self.connection, window)
        self._sync()
        return window

    def set_screen_size(self, width, height):
        """The screen's size through RandR, as `xrandr --newmode/--addmode/
        --output --mode/--fb` set it: a mode of that size on the (first)
        output and its CRTC switched to it, the screen always large enough
        for the CRTC (grown before, shrunk after)."""
        xrandr = ctypes.CDLL("libXrandr.so.2")
        xrandr.XRRGetScreenResources.restype = ctypes.POINTER(_ScreenResources)
        xrandr.XRRGetScreenResources.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xrandr.XRRFreeScreenResources.argtypes = [ctypes.POINTER(_ScreenResources)]
        xrandr.XRRCreateMode.restype = ctypes.c_ulong
        xrandr.XRRCreateMode.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_ModeInfo)]
        xrandr.XRRAddOutputMode.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        xrandr.XRRSetCrtcConfig.argtypes = [ctypes.c_void_p, ctypes.POINTER(_ScreenResources), ctypes.c_ulong,
                                            ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_ulong,
                                            ctypes.c_ushort, ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
        xrandr.XRRSetScreenSize.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_int, ctypes.c_int]
        resources = xrandr.XRRGetScreenResources(self.connection, self.root())
        try:
            # A name of its own each time: a second mode of the same name
            # is refused.
            X11Client._modes += 1
            name = ("%dx%d-test-%d-%d" % (width, height, os.getpid(), X11Client._modes)).encode()
            info = _ModeInfo(width=width, height=height, dotClock=60 * width * height, hSyncStart=width,
                             hSyncEnd=width, hTotal=width, vSyncStart=height, vSyncEnd=height, vTotal=height,
                             name=name, nameLength=len(name))
            mode = xrandr.XRRCreateMode(self.connection, self.root(), ctypes.byref(info))
            output = resources.contents.outputs[0]
            xrandr.XRRAddOutputMode(self.connection, output, mode)
            outputs = (ctypes.c_ulong * 1)(output)

            def resize(w, h):
                xrandr.XRRSetScreenSize(self.connection, self.root(), int(w), int(h), int(w * 254 / 960),
                                        int(h * 254 / 960))
                self._sync()
            now = self.screen_size()
            large = (max(now[0], width), max(now[1], height))
            if large != now:
                resize(*large)
            xrandr.XRRSetCrtcConfig(self.connection, resources, resources.contents.crtcs[0], 0, 0, 0, mode, 1,
                                    outputs, 1)
            self._sync()
            if large != (width, height):
                resize(width, height)
        finally:
            xrandr.XRRFreeScreenResources(resources)

    def device_click(self, device_name, x, y):
        """A primary click sent through XTest in the name of the input device
        `device_name` (XTestFakeDeviceButtonEvent, XInput 1): it arrives with
        that device as its source."""
        xi, device = self._device(device_name)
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
        """The root window's size as the server has it now (Xlib's own
        figures are those of when the connection opened)."""
        self.x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        self.x11.XGetGeometry(self.connection, self.root(), ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                              ctypes.byref(width), ctypes.byref(height), ctypes.byref(border), ctypes.byref(depth))
        return width.value, height.value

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

    def move_window(self, window, x, y):
        """Moves any window (another client's too) to (x, y) of its parent."""
        self.x11.XMoveWindow(self.connection, window, int(x), int(y))
        self._sync()

    def shape_window(self, window, rectangles):
        """Sets the bounding shape of any window to `rectangles` ((x, y,
        width, height) in its own coordinates), as any client of the display
        may; None gives it back its whole rectangle."""
        bounding, shape_set = 0, 0
        if rectangles is None:
            self.xext.XShapeCombineMask(self.connection, window, bounding, 0, 0, 0, shape_set)
        else:
            class XRectangle(ctypes.Structure):
                _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                            ("width", ctypes.c_ushort), ("height", ctypes.c_ushort)]
            array = (XRectangle * len(rectangles))(*[XRectangle(*r) for r in rectangles])
            self.xext.XShapeCombineRectangles(self.connection, window, bounding, 0, 0, array, len(rectangles),
                                              shape_set, 0)
        self._sync()

    def make_cursor(self, width, height):
        """A cursor of this client's: a solid image of width x height pixels,
        its hot spot 10 pixels in from its top left corner."""
        x11 = self.x11
        x11.XCreatePixmap.restype = ctypes.c_ulong
        x11.XCreatePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
        x11.XCreateGC.restype = ctypes.c_void_p
        x11.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
        x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
        x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint]
        x11.XFreeGC.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x11.XCreatePixmapCursor.restype = ctypes.c_ulong
        x11.XCreatePixmapCursor.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p,
                                            ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
        bits = x11.XCreatePixmap(self.connection, self.root(), int(width), int(height), 1)
        gc = x11.XCreateGC(self.connection, bits, 0, None)
        x11.XSetForeground(self.connection, gc, 1)
        x11.XFillRectangle(self.connection, bits, gc, 0, 0, int(width), int(height))
        x11.XFreeGC(self.connection, gc)
        red, black = _Color(0, 65535, 0, 0), _Color(0, 0, 0, 0)
        cursor = x11.XCreatePixmapCursor(self.connection, bits, bits, ctypes.byref(red), ctypes.byref(black), 10, 10)
        self._sync()
        return cursor

    def define_cursor(self, window, cursor):
        """XDefineCursor on any window (another client's too); 0 undefines."""
        self.x11.XDefineCursor.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        self.x11.XDefineCursor(self.connection, window, cursor)
        self._sync()

    def define_pointer_cursor(self, window, cursor):
        """XIDefineCursor for the master pointer on any window, as a toolkit
        sets its cursors; 0 undefines."""
        xi = ctypes.CDLL("libXi.so.6")
        xi.XIDefineCursor.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong]
        xi.XIUndefineCursor.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_ulong]
        master_pointer = 2
        if cursor:
            xi.XIDefineCursor(self.connection, master_pointer, window, cursor)
        else:
            xi.XIUndefineCursor(self.connection, master_pointer, window)
        self._sync()

    def cursor_shown(self):
        """(width, height) of the cursor the server shows now (XFIXES)."""
        xfixes = ctypes.CDLL("libXfixes.so.3")
        xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
        xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        image = xfixes.XFixesGetCursorImage(self.connection)
        size = (image.contents.width, image.contents.height)
        self.x11.XFree(image)
        return size

    def unmap_window(self, window):
        self.x11.XUnmapWindow(self.connection, window)
        self._sync()

    def destroy_window(self, window):
        self.x11.XDestroyWindow(self.connection, window)
        self._sync()
