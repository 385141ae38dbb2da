"""Run as the only client of an X display: interns an atom, leaves, comes
back and prints "kept" when the atom is still known (the server did not reset
when its last client left), "forgotten" when it is not, as a server that
resets forgets every atom interned since it started."""
import ctypes
import sys
import time

ATOM = b"VELMORA_DISPLAY_KEPT"

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


def open_display():
    # A server that resets takes no connection for a moment.
    for _ in range(200):
        display = x11.XOpenDisplay(None)
        if display:
            return display
        time.sleep(0.05)
    sys.exit("the display could not be opened again")


display = open_display()
if not x11.XInternAtom(display, ATOM, False):
    sys.exit("the atom could not be interned")
x11.XCloseDisplay(display)  # the last client leaves: a resetting server resets now
display = open_display()
kept = x11.XInternAtom(display, ATOM, True)  # only if it exists
x11.XCloseDisplay(display)
print("kept" if kept else "forgotten")
