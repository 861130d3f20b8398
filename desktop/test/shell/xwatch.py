"""Watches an X display for a window to be mapped and samples its pixels from that moment on.

Used by the splash test and the start-up benchmark: the first frames a user sees of a window,
taken from the X server itself (no window manager and no compositor under Xvfb, so a window's
pixels are the screen's).
"""
import ctypes
import ctypes.util
import select
import time

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
Z_PIXMAP = 2
ALL_PLANES = ctypes.c_ulong(-1).value


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class _XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", _XMapEvent), ("pad", ctypes.c_long * 24)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
_x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
_x11.XPending.argtypes = [ctypes.c_void_p]
_x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
_x11.XGetImage.restype = ctypes.POINTER(_XImage)
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                           ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x11.XVisualIDFromVisual.restype = ctypes.c_ulong
_x11.XVisualIDFromVisual.argtypes = [ctypes.c_void_p]
_x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
_x11.XDefaultVisual.restype = ctypes.c_void_p
_x11.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                       ctypes.POINTER(ctypes.c_ulong)]
_x11.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
# A window that goes away between the event and the picture must not end the process.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
_x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
_x11.XSetErrorHandler(ctypes.cast(_ERROR_HANDLER, ctypes.c_void_p))


class Frame:
    """The pixels of a window at one moment (a 32-bit image, blue first in each pixel)."""

    def __init__(self, at, width, height, stride, raw):
        self.at, self.width, self.height, self.stride, self.raw = at, width, height, stride, raw

    def pixel(self, x, y):
        i = y * self.stride + x * 4
        return self.raw[i + 2], self.raw[i + 1], self.raw[i]

    def colours(self, step=7):
        """The distinct (r, g, b) colours of a grid of samples."""
        return {self.pixel(x, y) for y in range(0, self.height, step) for x in range(0, self.width, step)}


class Display:
    def __init__(self, name):
        self.dpy = _x11.XOpenDisplay(name.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display %s" % name)
        self.root = _x11.XDefaultRootWindow(self.dpy)
        _x11.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_NOTIFY_MASK)
        _x11.XSync(self.dpy, 0)

    def close(self):
        _x11.XCloseDisplay(self.dpy)

    def next_map(self, timeout, size=None):
        """The first top-level window mapped from now on (of `size`, when given): (window, time
        of the event), or None after `timeout` seconds."""
        end = time.monotonic() + timeout
        fd = _x11.XConnectionNumber(self.dpy)
        ev = _XEvent()
        while True:
            while _x11.XPending(self.dpy):
                _x11.XNextEvent(self.dpy, ctypes.byref(ev))
                if ev.type == MAP_NOTIFY and ev.xmap.event == self.root:
                    at = time.monotonic()
                    w = ev.xmap.window
                    if size is None or self.size(w) == size:
                        return w, at
            left = end - time.monotonic()
            if left <= 0:
                return None
            select.select([fd], [], [], left)

    def size(self, window):
        a = _XWindowAttributes()
        if not _x11.XGetWindowAttributes(self.dpy, window, ctypes.byref(a)):
            return None
        return a.width, a.height

    def visual(self, window):
        """The id of the window's visual, or None when it is gone."""
        a = _XWindowAttributes()
        if not _x11.XGetWindowAttributes(self.dpy, window, ctypes.byref(a)):
            return None
        return _x11.XVisualIDFromVisual(ctypes.c_void_p(a.visual))

    def screen_visual(self):
        """The id of the screen's own (default) visual."""
        return _x11.XVisualIDFromVisual(_x11.XDefaultVisual(self.dpy, _x11.XDefaultScreen(self.dpy)))

    def origin(self, window):
        """Where the window's top left corner is on the screen."""
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        _x11.XTranslateCoordinates(self.dpy, window, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                   ctypes.byref(child))
        return x.value, y.value

    def grab_visible(self, window):
        """The pixels of the part of the window that is on the screen now, taken from the screen,
        or None when it is gone or off the screen."""
        size, screen = self.size(window), self.size(self.root)
        if not size or not screen:
            return None
        x, y = self.origin(window)
        left, top = max(0, x), max(0, y)
        right, bottom = min(screen[0], x + size[0]), min(screen[1], y + size[1])
        if right <= left or bottom <= top:
            return None
        return self.grab(self.root, (left, top, right - left, bottom - top))

    def grab(self, window, area=None):
        """The window's pixels now (of the rectangle `area`, (x, y, width, height), when given),
        or None when it is gone."""
        size = self.size(window)
        if not size:
            return None
        x, y, width, height = area or (0, 0) + size
        at = time.monotonic()
        img = _x11.XGetImage(self.dpy, window, x, y, width, height, ALL_PLANES, Z_PIXMAP)
        if not img:
            return None
        try:
            im = img.contents
            if im.bits_per_pixel != 32:
                raise RuntimeError("expected a 32-bit visual, got %d bits" % im.bits_per_pixel)
            raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            return Frame(at, im.width, im.height, im.bytes_per_line, raw)
        finally:
            _x11.XDestroyImage(img)
