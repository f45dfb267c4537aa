"""One phone's whole road, seen in the real desktop window.

The built ostrevo-desktop runs under a private Xvfb display with the built receiver as its child
(on the fixed port 43821, so CTest runs this test alone among that port's users). The test
presses "Generate pairing QR" in the window, reads the QR code back from a screenshot, pairs a
test phone with it, uploads and verifies a photo, finds the published file and, once the page
has polled again, saves a screenshot of the window showing the device and the batch. Last it
revokes the phone through the window's confirmation dialog, and the receiver refuses the phone.
"""

import base64
import ctypes
import functools
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import time
from pathlib import Path

import pytest

from phone import Phone
from upload_flow import create_batch, create_item, send_all, verify
import xsession
from xsession import ACCENT, grab_window, port_accepts, solid_box, xvfb_display

PORT = 43821
DESKTOP = os.environ.get("OSTREVO_TEST_DESKTOP")
RECEIVER = os.environ.get("OSTREVO_TEST_RECEIVER")
BUILD_DIR = os.environ.get("OSTREVO_TEST_BUILD_DIR")

pytestmark = pytest.mark.skipif(
    not DESKTOP or not RECEIVER
    or not all(shutil.which(tool) for tool in ("Xvfb", "xdotool", "import", "zbarimg")),
    reason="needs the built ostrevo-desktop and ostrevo-receiver, Xvfb, xdotool, ImageMagick "
    "and zbar-tools",
)






@pytest.fixture
def display():
    with xvfb_display() as number:
        yield number


# The real window and its receiver need a little longer than the default to come up.
wait_until = functools.partial(xsession.wait_until, timeout=30.0)


class Window:
    """The desktop's top-level window on the test display, read and driven from outside."""

    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)
        self.id = wait_until(self._find, what="the Ostrevo window")

    def _find(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Ostrevo$"],
                               env=self.env, capture_output=True, text=True).stdout.split()
        for window in found:
            geometry = subprocess.run(["xdotool", "getwindowgeometry", window], env=self.env,
                                      capture_output=True, text=True).stdout
            size = re.search(r"Geometry: (\d+)x(\d+)", geometry)
            if size and int(size.group(1)) > 100:
                return window
        return None

    def grab(self):
        """The window's pixels: (width, height, RGB bytes row by row)."""
        return grab_window(self.env["DISPLAY"], self.id)

    def save(self, path):
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", self.id, "-depth", "8", str(path)], env=self.env,
                       check=True)

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", "--window", self.id, str(x), str(y), "click", "1"],
                       env=self.env, check=True)

    def scroll_down(self, x, y, steps):
        subprocess.run(["xdotool", "mousemove", "--window", self.id, str(x), str(y), "click",
                        "--repeat", str(steps), "5"], env=self.env, check=True)

    def confirm_dialog(self, title):
        """Presses OK in the message box titled `title` (its mnemonic is Alt+O)."""
        dialog = wait_until(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=self.env,
            capture_output=True, text=True).stdout.split(), what=f"the {title} dialog")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog], env=self.env, check=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+o"], env=self.env, check=True)

    def read_qr(self, tmp_path):
        shot = tmp_path / "qr.png"
        self.save(shot)
        done = subprocess.run(["zbarimg", "--raw", "-q", str(shot)], capture_output=True,
                              text=True)
        return done.stdout.strip() if done.returncode == 0 else None


def progress_bar(width, height, pixels):
    """(row, length) of the longest horizontal run of one blue colour: a filled progress bar
    spans nearly the card's width, while text and buttons stay far shorter."""
    best = (None, 0)
    for y in range(height):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        run, previous = 0, None
        for x in range(0, len(row), 3):
            pixel = row[x:x + 3]
            if pixel == previous and pixel[2] > pixel[0] + 60:
                run += 1
                if run > best[1]:
                    best = (y, run)
            else:
                run = 1
            previous = pixel
    return best


def accent_rows(width, height, pixels, left, top, bottom):
    """Rows between `top` and `bottom` with accent-coloured pixels right of `left` (text
    buttons such as "Revoke" are drawn in the accent colour at the right edge of a card)."""
    target = bytes(ACCENT)
    rows = []
    for y in range(max(top, 0), min(bottom, height)):
        row = pixels[y * width * 3 + left * 3:(y + 1) * width * 3]
        if any(row[x:x + 3] == target for x in range(0, len(row), 3)):
            rows.append(y)
    return rows


IN_OPEN = 0x20
IN_CLOSE = 0x08 | 0x10


class StoreWatch:
    """Reports when managed.sqlite is opened. Every store call opens its own connection, so
    while the phone is idle each burst of opens is one status poll of the page."""

    def __init__(self, state_dir):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        wd = self.libc.inotify_add_watch(self.fd, bytes(state_dir), IN_OPEN | IN_CLOSE)
        assert wd >= 0, os.strerror(ctypes.get_errno())

    def events(self, timeout):
        """Store events that arrive within `timeout` seconds (empty when none)."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        data = os.read(self.fd, 65536)
        found = []
        offset = 0
        while offset < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, offset)
            name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
            offset += 16 + length
            if name == b"managed.sqlite":
                found.append(mask)
        return found

    def wait_for_poll_started_now(self, timeout=30.0, quiet=0.5):
        """Waits for a poll that begins after this call: a burst of opens that follows at least
        `quiet` seconds without any store event, then for that burst to end."""
        deadline = time.monotonic() + timeout
        last_event = time.monotonic()
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                pytest.fail("the page did not poll the receiver status")
            masks = self.events(min(remaining, 0.1))
            now = time.monotonic()
            if any(mask & IN_OPEN for mask in masks) and now - last_event >= quiet:
                break
            if masks:
                last_event = now
        while self.events(quiet):
            pass

    def close(self):
        os.close(self.fd)


def settled(window):
    """The window's pixels once two grabs in a row agree (the page has finished drawing)."""
    previous = None
    for _ in range(50):
        current = window.grab()
        if current == previous:
            break
        previous = current
        time.sleep(0.1)
    return previous


def presented_fingerprint():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as raw:
        with context.wrap_socket(raw) as tls:
            der = tls.getpeercert(binary_form=True)
    return "SHA256:" + base64.b64encode(hashlib.sha256(der).digest()).decode()


def make_photo(path):
    subprocess.run(["convert", "-seed", "7", "-size", "1200x900", "plasma:fractal", "-quality",
                    "95", str(path)], check=True)
    return path.read_bytes()


def test_pair_upload_and_see_it_in_the_window(display, tmp_path):
    # Screenshots are kept in the build directory for review, or with the test's files.
    shots = Path(BUILD_DIR) / "screenshots" if BUILD_DIR else tmp_path
    wait_until(lambda: not port_accepts(PORT), timeout=10,
               what="127.0.0.1:43821 to be free (is another receiver running?)")
    home = tmp_path / "home"
    state = tmp_path / "state"
    inbox = tmp_path / "inbox"
    for directory in (home, state, inbox):
        directory.mkdir(mode=0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith("OSTREVO_")}
    env.pop("XDG_STATE_HOME", None)
    env.update(HOME=str(home), DISPLAY=display, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
               XDG_RUNTIME_DIR=str(home), LANG="C.UTF-8", LANGUAGE="en",
               OSTREVO_STATE_DIR=str(state), OSTREVO_RECEIVE_ROOT=str(inbox),
               OSTREVO_RECEIVER_BIN=RECEIVER)
    stderr = open(tmp_path / "desktop.stderr", "wb")
    desktop = subprocess.Popen([DESKTOP], env=env, cwd=home, stdout=subprocess.DEVNULL,
                               stderr=stderr)
    window = watch = phone = None
    try:
        window = Window(display)
        # The button takes the accent colour only when a poll has found the receiver ready.
        button = wait_until(lambda: solid_box(*window.grab(), ACCENT), timeout=60,
                            what="an enabled pairing button")
        window.click((button[0] + button[2]) // 2, (button[1] + button[3]) // 2)

        text = wait_until(lambda: window.read_qr(tmp_path), what="a QR code in the window")
        payload = json.loads(text)
        assert text == json.dumps(payload, separators=(",", ":"), ensure_ascii=False)
        assert list(payload) == ["version", "service", "protocol", "address", "port",
                                 "pairingId", "oneTimeSecret", "serverCertificateSha256",
                                 "expiresAt"]
        assert payload["version"] == 1
        assert (payload["service"], payload["protocol"]) == ("ostrevo", "https")
        assert payload["port"] == PORT
        assert re.fullmatch(r"\d{1,3}(\.\d{1,3}){3}", payload["address"])
        assert re.fullmatch(r"[0-9a-f]{64}", payload["pairingId"])
        assert re.fullmatch(r"[0-9a-f]{64}", payload["oneTimeSecret"])
        assert 0 < payload["expiresAt"] - time.time() <= 300
        # The phone trusts the receiver only if it presents the certificate the QR names.
        assert payload["serverCertificateSha256"] == presented_fingerprint()

        photo = make_photo(tmp_path / "photo.jpg")
        # The phone talks to the receiver over loopback, on the port the QR gives.
        phone = Phone(f"https://127.0.0.1:{payload['port']}", device_name="Road Phone",
                      platform="android")
        answer = phone.pair(payload["pairingId"], payload["oneTimeSecret"])
        assert answer.status_code == 200, answer.text
        create_batch(phone, "road-batch", "Camera")
        create_item(phone, "road-item", "road-batch", photo, "Camera/road.jpg")
        assert send_all(phone, "road-item", photo, 256 * 1024)["state"] == "RECEIVED"
        answer = verify(phone, "road-item")
        assert answer.status_code == 200, answer.text
        assert answer.json() == {"item_id": "road-item", "verification": "MATCH",
                                 "publication": "PUBLISHED", "relative_path": "Camera/road.jpg"}
        assert (inbox / "Camera/road.jpg").read_bytes() == photo

        # The lists sit below the fold of the 720-pixel window.
        window.scroll_down(490, 360, 20)
        watch = StoreWatch(state)
        watch.wait_for_poll_started_now()
        shot = shots / "whole-road.png"
        pixels = settled(window)
        window.save(shot)
        # The batch is complete, so its progress bar is filled across the card.
        bar_row, bar_length = progress_bar(*pixels)
        assert bar_length > 600, f"no filled progress bar in {shot}"

        # The device row above the batches card carries the revoke button: the lowest accent
        # text right of the middle above the bar (the folder card's button lies higher).
        rows = accent_rows(*pixels, left=700, top=0, bottom=bar_row)
        assert rows, f"no revoke button in {shot}"
        revoke_row = rows[-1]
        revoke_x = next(x for x in range(pixels[0] - 1, 700, -1)
                        if pixels[2][(revoke_row * pixels[0] + x) * 3:][:3] == bytes(ACCENT))
        window.click(revoke_x - 10, revoke_row)
        window.confirm_dialog("Revoke")
        # The desktop writes the revocation; the receiver refuses the phone's next request.
        wait_until(lambda: phone.signed("GET", "/v1/batches/road-batch").status_code in (401, 403),
                   what="the receiver to refuse the revoked phone")
        watch.wait_for_poll_started_now()
        pixels = settled(window)
        window.save(shots / "whole-road-revoked.png")
        assert not accent_rows(*pixels, left=700, top=revoke_row - 12, bottom=revoke_row + 12), \
            "the revoked device still has a revoke button"
    except BaseException:
        # What the window and both programs showed helps to tell a busy port from a fault.
        if window:
            window.save(shots / "whole-road-failure.png")
        log = state / "receiver.log"
        print("receiver.log:", log.read_text(errors="replace") if log.exists() else "(none)")
        print("desktop stderr:", (tmp_path / "desktop.stderr").read_text(errors="replace"))
        raise
    finally:
        if phone:
            phone.close()
        if watch:
            watch.close()
        children = subprocess.run(["pgrep", "-P", str(desktop.pid)], capture_output=True,
                                  text=True).stdout.split()
        desktop.kill()
        desktop.wait(timeout=10)
        for pid in children:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        stderr.close()
