#!/usr/bin/env python3
"""The splash window's first frames in the real desktop application, under Xvfb.

From the moment the X server maps the splash window until its picture is on screen, every
frame must show the splash page's own background colour (read from the page's source), never
the toolkit's empty grey window nor an unpainted surface. The logged rendering policy follows
the machine (no compositing without a GPU render node), and without compositing the application
process draws its windows with no GL driver mapped (Mesa's software renderer and LLVM cost it
about 14 MiB), while its page and web process still work.

Usage: splash_paint_test.py <path of the zephranox executable>
No companions are started and nothing is served: the splash page's checks fail in the
background while the test looks at the window. The run has its own HOME and X server.
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from zxtest import (PICTURE_COLOURS, UserStart, check, edges, finish, near, page_background,  # noqa: E402
                    read_text, start_xvfb, user_env)

APP = os.path.abspath(sys.argv[1])


# Libraries that a GL context or a GL driver probe loads: the vendor libraries that glvnd picks,
# Mesa's drivers and the LLVM that its software renderer links.
GL_DRIVER_MARKS = ("libEGL_mesa", "libGLX_mesa", "_dri.so", "libgallium", "libLLVM")


def gl_drivers(pid):
    with open("/proc/%d/maps" % pid) as f:
        names = {os.path.basename(line.split()[-1]) for line in f if "/" in line}
    return sorted(n for n in names if any(m in n for m in GL_DRIVER_MARKS))


def main():
    tmp = tempfile.mkdtemp(prefix="zx-splash-paint-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    colour = page_background()
    log_path = os.path.join(home, ".local", "state", "com.zephranox.desktop", "zephranox.log")
    xvfb, display = start_xvfb(os.path.join(tmp, "xvfb.log"))
    frames = []
    try:
        with UserStart(APP, user_env(display, home, os.path.join(tmp, "no-companions"))) as run:
            check(run.mapped is not None, "the splash window was mapped")
            if run.mapped:
                window, _ = run.mapped
                # Every frame from the map on, until the picture is there (bounded in time).
                end = time.monotonic() + 30
                while time.monotonic() < end:
                    frame = run.screen.grab(window)
                    if frame is None:
                        break
                    frames.append(frame)
                    if len(frame.colours()) > PICTURE_COLOURS:
                        break
                check(frames and len(frames[-1].colours()) > PICTURE_COLOURS, "the splash picture was drawn")
                before = frames[:-1]
                wrong = [f for f in before if not all(near(p, colour) for p in edges(f))]
                seen = sorted({p for f in wrong for p in edges(f) if not near(p, colour)})
                check(not wrong, "%d frames before the picture, all in the page's colour #%02x%02x%02x%s" % (
                    len(before), *colour,
                    "" if not wrong else "; %d are not, the first %.0f ms after the map, showing %s" % (
                        len(wrong), (wrong[0].at - frames[0].at) * 1000, seen[:6])))
                gpu = any(n.startswith("renderD")
                          for n in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))
                want = "always (a GPU)" if gpu else "never (no GPU)"
                check("web content: hardware acceleration " + want in read_text(log_path),
                      "the rendering policy logged is " + want)
                if not gpu:
                    drivers = gl_drivers(run.proc.pid)
                    check(not drivers, "the application maps no GL driver: %s" % (drivers or "none"))
    finally:
        xvfb.terminate()
        xvfb.wait()
    return finish(tmp, read_text(log_path))


if __name__ == "__main__":
    sys.exit(main())
