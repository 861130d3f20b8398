#!/usr/bin/env python3
"""The splash window's first frames in the real desktop application, under Xvfb.

From the moment the X server maps the splash window until its picture is on screen, every
frame must show the splash page's own background colour (read from the page's source), never
the toolkit's empty grey window nor an unpainted surface. The logged rendering policy follows
the machine (no compositing without a GPU render node).

Usage: splash_paint_test.py <path of the zephranox executable>
No companions are started and nothing is served: the splash page's checks fail in the
background while the test looks at the window. The run has its own HOME and X server.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_test import app_env, check, finish, read_text, start_xvfb  # noqa: E402
import xwatch  # noqa: E402

APP = os.path.abspath(sys.argv[1])
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
SPLASH_SIZE = (600, 360)
# The splash page's picture has hundreds of colours; its background with the name and the
# loader has a few dozen at most.
PICTURE_COLOURS = 100


def page_background():
    """The splash page's body background colour, from its source, as (r, g, b)."""
    with open(os.path.join(ROOT, "frontend", "splashscreen.html")) as f:
        css = f.read()
    body = re.search(r"\bbody\s*\{[^}]*?background-color:\s*#([0-9a-fA-F]{6})", css)
    assert body, "no body background colour in splashscreen.html"
    h = body.group(1)
    return tuple(int(h[i:i + 2], 16) for i in (0, 2, 4))


def near(a, b, tolerance=2):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def edges(frame):
    """Samples along the frame's border, where the page shows its background until the
    picture is drawn (the name and the loader sit in the middle)."""
    w, h = frame.width, frame.height
    points = [(x, y) for x in range(2, w - 2, 37) for y in (2, h - 3)]
    points += [(x, y) for y in range(2, h - 2, 29) for x in (2, w - 3)]
    return [frame.pixel(x, y) for x, y in points]


def main():
    tmp = tempfile.mkdtemp(prefix="zx-splash-paint-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    colour = page_background()
    log_path = os.path.join(home, ".local", "state", "com.zephranox.desktop", "zephranox.log")
    xvfb, display = start_xvfb(tmp)
    screen = xwatch.Display(display)  # watching before the application starts
    env = app_env(display, home, os.path.join(tmp, "no-companions"), 1, 0,
                  "https://127.0.0.1:9/latest.json")
    del env["ZEPHRANOX_AUTOMATION"]  # the windows as users see them
    proc = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    frames = []
    try:
        mapped = screen.next_map(60, size=SPLASH_SIZE)
        check(mapped is not None, "the splash window was mapped")
        if mapped:
            window, _ = mapped
            # Every frame from the map on, until the picture is there (bounded in time).
            end = time.monotonic() + 30
            while time.monotonic() < end:
                frame = screen.grab(window)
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
            gpu = any(n.startswith("renderD") for n in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))
            want = "always (a GPU)" if gpu else "never (no GPU)"
            check("web content: hardware acceleration " + want in read_text(log_path),
                  "the rendering policy logged is " + want)
    finally:
        screen.close()
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        xvfb.terminate()
        xvfb.wait()
    return finish(tmp, read_text(log_path))


if __name__ == "__main__":
    sys.exit(main())
