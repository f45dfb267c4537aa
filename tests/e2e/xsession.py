"""Helpers for tests that drive ostrevo-desktop on a private X display."""

import contextlib
import os
import select
import socket
import subprocess
import time

import pytest

ACCENT = (52, 120, 246)  # #3478f6, the enabled pairing button's background


def wait_until(predicate, timeout=20.0, what="condition"):
    """Polls `predicate` until it returns something truthy; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.1)


def port_accepts(port):
    """Whether something accepts TCP connections on 127.0.0.1:`port`."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def grab_window(display, window):
    """The pixels of `window` on `display`: (width, height, RGB bytes row by row)."""
    data = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"],
                          env=dict(os.environ, DISPLAY=display), capture_output=True,
                          check=True).stdout
    magic, width, height, maxval, _ = data.split(maxsplit=4)
    assert (magic, maxval) == (b"P6", b"255")
    width, height = int(width), int(height)
    return width, height, data[-width * height * 3:]


def solid_box(width, height, pixels, colour, min_run=80):
    """Bounding box (left, top, right, bottom) of the rows that hold a run of at least
    `min_run` pixels of `colour`: the enabled pairing button, drawn in the accent colour only
    once the page has seen the receiver ready, is the only such area of the page."""
    target = bytes(colour)
    needle = target * min_run
    rows = []
    for y in range(height):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        at = row.find(needle)
        while at != -1 and at % 3:
            at = row.find(needle, at + 1)
        if at != -1:
            end = at
            while end < len(row) and row[end:end + 3] == target:
                end += 3
            rows.append((y, at // 3, end // 3))
    if not rows:
        return None
    return (min(r[1] for r in rows), rows[0][0], max(r[2] for r in rows), rows[-1][0])


@contextlib.contextmanager
def xvfb_display():
    """Runs an Xvfb on a display number it picks itself and yields that display (":N").

    -noreset keeps the server as it is when its last client disconnects, between one desktop
    and the next."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    # Xvfb writes the number and its newline separately and dies if the pipe is gone before the
    # newline, so read up to the newline before closing.
    reported = b""
    deadline = time.monotonic() + 30
    while not reported.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(read_end, 64) if ready else b""
        if not chunk:
            break
        reported += chunk
    number = reported.decode().strip()
    os.close(read_end)
    if not number:
        xvfb.kill()
        pytest.fail("Xvfb did not report a display")
    try:
        yield f":{number}"
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)
