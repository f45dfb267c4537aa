"""Helpers for tests that drive ostrevo-desktop on a private X display."""

import contextlib
import os
import select
import socket
import subprocess
import time

import pytest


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
