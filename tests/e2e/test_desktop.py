"""ostrevo-desktop as a whole, under a private Xvfb display.

Uses the receiver's fixed port 43821 (so CTest runs it alone among its users): the desktop
probes 127.0.0.1:43821 at start-up and its receiver child listens there.
"""

import ctypes
import os
import re
import shutil
import signal
import select
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from xsession import ACCENT, grab_window, port_accepts, solid_box, wait_until, xvfb_display

PORT = 43821
PORT_MESSAGE = "Port 43821 is already in use. Quit the other receiver before starting this app."
DESKTOP = os.environ.get("OSTREVO_TEST_DESKTOP")
RECEIVER = os.environ.get("OSTREVO_TEST_RECEIVER")
BUILD_DIR = os.environ.get("OSTREVO_TEST_BUILD_DIR")
SOURCE_DIR = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(
    not DESKTOP or not shutil.which("Xvfb") or not shutil.which("xdotool"),
    reason="needs the built ostrevo-desktop, Xvfb and xdotool",
)


@pytest.fixture(scope="module")
def display():
    with xvfb_display() as number:
        yield number


@pytest.fixture(autouse=True)
def free_port():
    # A receiver killed by the previous test may take a moment to release the port.
    wait_until(lambda: not port_accepts(PORT), timeout=10,
               what="127.0.0.1:43821 to be free (is another receiver running?)")


def descendants(pid):
    """The pids of the processes that `pid` started, and of those they started, and so on."""
    found = []
    parents = [pid]
    for _ in range(8):
        if not parents:
            break
        result = subprocess.run(["pgrep", "-P", ",".join(map(str, parents))],
                                capture_output=True, text=True)
        parents = [int(p) for p in result.stdout.split()]
        found += parents
    return found


def running(pid):
    """Whether process `pid` exists and has not yet died (a zombie has)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rpartition(")")[2].split()[0] != "Z"


class Desktop:
    """One ostrevo-desktop process with a temporary HOME; killed (with its receiver) at the end.

    `command` starts it another way (its first process then starts the desktop). Without a
    `DBUS_SESSION_BUS_ADDRESS` in `extra_env` the desktop has no session bus, hence no tray."""

    def __init__(self, display, home, extra_env, command=None):
        self.home = home
        self.state = home / ".local/state/ostrevo"
        env = {k: v for k, v in os.environ.items() if not k.startswith("OSTREVO_")}
        for name in ("XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update(
            HOME=str(home),
            DISPLAY=display,
            GSETTINGS_BACKEND="memory",
            NO_AT_BRIDGE="1",
            XDG_RUNTIME_DIR=str(home),
        )
        env.update(extra_env)
        self.stderr_path = home / "desktop.stderr"
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(command or [DESKTOP], env=env, cwd=home,
                                        stderr=self.stderr, stdout=subprocess.DEVNULL)

    def stderr_text(self):
        return self.stderr_path.read_text(errors="replace")

    def receiver_pids(self):
        """The processes started with the single argument `serve` (WebKit's helpers are not)."""
        pids = []
        for pid in descendants(self.process.pid):
            try:
                argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
            except OSError:
                continue
            if argv[1:] == [b"serve"]:
                pids.append(pid)
        return pids

    def kill(self):
        children = descendants(self.process.pid)
        self.process.kill()
        self.process.wait(timeout=10)
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # A window stays on the display until its program has died; the next test must not
        # find it.
        wait_until(lambda: not any(running(pid) for pid in children),
                   what="the desktop's processes to end")
        self.stderr.close()


@pytest.fixture
def start_desktop(display):
    started = []
    homes = []

    def start(extra_env=None, home=None, command=None):
        # The X server drops a killed program's windows a moment after its end; a window found
        # later must belong to the desktop started here.
        wait_until(lambda: not visible_windows(display, "^Ostrevo$"),
                   what="the windows of an earlier desktop to go")
        if home is None:
            home = Path(tempfile.mkdtemp(prefix="ostrevo-desktop-"))
            homes.append(home)
        desktop = Desktop(display, home, extra_env or {}, command)
        started.append(desktop)
        return desktop

    yield start
    for desktop in started:
        if desktop.process.poll() is None or not desktop.stderr.closed:
            desktop.kill()
    for home in homes:
        shutil.rmtree(home, ignore_errors=True)


STAND_IN = """#!/bin/sh
echo $$ > "$0.pid"
printf '%s\\n' "$#" "$@" > "$0.args"
printf '%s\\n' "$OSTREVO_STATE_DIR" "$OSTREVO_RECEIVE_ROOT" "$OSTREVO_LISTEN" > "$0.env"
echo to-stdout
echo to-stderr >&2
exec sleep 300
"""


def stand_in(directory):
    script = directory / "stand-in-receiver"
    script.write_text(STAND_IN)
    script.chmod(0o755)
    return script


def test_child_contract_with_a_stand_in_receiver(start_desktop, tmp_path):
    script = stand_in(tmp_path)
    env = {"OSTREVO_RECEIVER_BIN": str(script)}
    first = start_desktop(env)
    log = first.state / "receiver.log"
    wait_until(lambda: log.exists() and "to-stderr" in log.read_text(), what="the child's output")
    assert Path(f"{script}.args").read_text() == "1\nserve\n"
    assert Path(f"{script}.env").read_text().splitlines() == [
        str(first.state), str(first.state / "received"), "0.0.0.0:43821"]
    assert (first.state / "received").is_dir()
    assert log.read_text() == "to-stdout\nto-stderr\n"
    first.kill()

    # Another start with the same home empties the log before the child writes to it.
    log.write_text("left over from before\n" * 100)
    Path(f"{script}.args").unlink()
    second = start_desktop(env, home=first.home)
    wait_until(lambda: Path(f"{script}.args").exists(), what="the second child")
    wait_until(lambda: "to-stderr" in log.read_text(), what="the second child's output")
    assert log.read_text() == "to-stdout\nto-stderr\n"
    second.kill()


def test_taken_port_leaves_the_log_alone(start_desktop, tmp_path):
    script = stand_in(tmp_path)
    home = tmp_path / "home"
    state = home / ".local/state/ostrevo"
    state.mkdir(parents=True)
    (state / "receiver.log").write_text("earlier run\n")
    with socket.create_server(("127.0.0.1", PORT)) as listener:
        desktop = start_desktop({"OSTREVO_RECEIVER_BIN": str(script)}, home=home)
        wait_until(lambda: PORT_MESSAGE in desktop.stderr_text(), what="the start error")
        assert desktop.process.poll() is None, desktop.stderr_text()
        assert desktop.receiver_pids() == []
    assert (state / "receiver.log").read_text() == "earlier run\n"
    assert not Path(f"{script}.args").exists()
    desktop.kill()


def visible_windows(display, name):
    env = dict(os.environ, DISPLAY=display)
    found = subprocess.run(["xdotool", "search", "--name", name], env=env, capture_output=True,
                           text=True).stdout.split()
    windows = {}
    for window in found:
        info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True,
                              text=True).stdout
        fields = dict(line.strip().split(": ", 1) for line in info.splitlines()
                      if ": " in line)
        windows[int(window)] = fields
    return windows


def ready_window(display, desktop=None):
    """The shown Ostrevo window, once its receiver also answers on 127.0.0.1:43821. With the
    `desktop`, a receiver that never answers is reported with its log."""
    window = wait_until(lambda: next(iter(
        w for w, f in visible_windows(display, "^Ostrevo$").items()
        if f.get("Map State") == "IsViewable"), None), what="the window")
    try:
        wait_until(lambda: port_accepts(PORT), timeout=30, what="the receiver on 127.0.0.1:43821")
    except BaseException:
        if desktop is not None:
            log = desktop.state / "receiver.log"
            print("desktop:", desktop.stderr_text(), "receiver.log:",
                  log.read_text(errors="replace") if log.exists() else "(none)")
        raise
    return window


def send_close_request(display, window):
    """Asks the window to close the way a window manager does (WM_DELETE_WINDOW)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 16)]

    connection = x11.XOpenDisplay(display.encode())
    assert connection, "cannot open the test display"
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = window
    event.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    event.data[1] = 0  # CurrentTime
    x11.XSendEvent(connection, window, 0, 0, ctypes.byref(event))
    x11.XFlush(connection)
    x11.XCloseDisplay(connection)


def tray_folders(directory):
    """The tray's icon folders under `directory`."""
    return sorted(directory.glob("ostrevo-tray-*"))


@pytest.mark.skipif(not RECEIVER, reason="needs the built ostrevo-receiver")
def test_closing_the_window_without_a_tray_quits(start_desktop, display):
    # No session bus: the tray icon cannot be shown, so a hidden window could never come back.
    desktop = start_desktop({"OSTREVO_RECEIVER_BIN": RECEIVER})

    def main_window():
        shown = {w: f for w, f in visible_windows(display, "^Ostrevo$").items()
                 if f.get("Map State") == "IsViewable"}
        return shown

    shown = wait_until(main_window, what="the window: " + desktop.stderr_text())
    assert len(shown) == 1
    window, fields = next(iter(shown.items()))
    assert (fields["Width"], fields["Height"]) == ("980", "720")

    wait_until(lambda: port_accepts(PORT), timeout=30, what="the receiver on 127.0.0.1:43821")
    receivers = desktop.receiver_pids()
    assert len(receivers) == 1
    # The icon file is written even when nothing shows it; it lives in the runtime directory.
    assert len(tray_folders(desktop.home)) == 1

    send_close_request(display, window)
    assert desktop.process.wait(timeout=20) == 0, desktop.stderr_text()
    # Killed and reaped by the desktop before it ended, as the tray's Quit does.
    with pytest.raises(ProcessLookupError):
        os.kill(receivers[0], 0)
    assert not port_accepts(PORT)
    assert tray_folders(desktop.home) == []


@pytest.mark.skipif(not RECEIVER, reason="needs the built ostrevo-receiver")
@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=lambda number: number.name)
def test_a_signal_ends_the_desktop_as_quit_does(start_desktop, display, signal_number):
    # What a session or service manager sends, or a terminal gone away: the desktop itself only.
    desktop = start_desktop({"OSTREVO_RECEIVER_BIN": RECEIVER})
    ready_window(display, desktop)
    receivers = desktop.receiver_pids()
    assert len(receivers) == 1

    desktop.process.send_signal(signal_number)
    try:
        assert desktop.process.wait(timeout=20) == 0, desktop.stderr_text()
        with pytest.raises(ProcessLookupError):
            os.kill(receivers[0], 0)
        assert not port_accepts(PORT)
    finally:
        # A receiver left behind has lost its parent, out of the fixture's reach, and would
        # keep the port from the tests after this one.
        if running(receivers[0]):
            os.kill(receivers[0], signal.SIGKILL)


def path_without(directory):
    """The search path without the folders inside `directory`."""
    inside = Path(directory).resolve()
    kept = [entry for entry in os.environ.get("PATH", "").split(os.pathsep)
            if entry and not Path(entry).resolve().is_relative_to(inside)]
    return os.pathsep.join(kept)


@pytest.mark.skipif(not BUILD_DIR or not shutil.which("make") or not shutil.which("import"),
                    reason="needs the build tree, make and ImageMagick")
def test_make_run_finds_the_receiver_beside_the_desktop(start_desktop, display):
    import httpx

    # What `make run` ends in once the tree is built, as a new user starts it: no receiver named
    # in the environment and no build folder on the search path.
    make = ["make", "--no-print-directory", "-C", str(SOURCE_DIR), "-o", "build", "-o", "deps",
            "run", f"BUILD={BUILD_DIR}"]
    desktop = start_desktop({"PATH": path_without(BUILD_DIR), "MAKEFLAGS": "", "MAKELEVEL": ""},
                            command=make)
    window = ready_window(display)
    # The page enables the pairing button, drawn in the accent colour, once it sees the
    # receiver ready.
    wait_until(lambda: solid_box(*grab_window(display, window), ACCENT), timeout=60,
               what="the page to show the receiver ready: " + desktop.stderr_text())
    with httpx.Client(verify=False) as client:
        assert client.get(f"https://127.0.0.1:{PORT}/v1/health").status_code == 200
    [receiver] = desktop.receiver_pids()
    assert Path(f"/proc/{receiver}/exe").resolve() == Path(BUILD_DIR, "bin",
                                                            "ostrevo-receiver").resolve()
    assert "Cannot start receiver" not in desktop.stderr_text()
    desktop.kill()


def decode_qr_code(display, directory):
    """The text of the QR code on the screen, or None."""
    shot = directory / "screen.png"
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["import", "-window", "root", str(shot)], env=env, check=True)
    found = subprocess.run(["zbarimg", "-q", "--raw", str(shot)], capture_output=True,
                           text=True)
    return found.stdout.strip() or None


# Where the page puts its "Generate pairing QR" button, relative to the window's top left.
PAIRING_BUTTON = (400, 556)


@pytest.mark.skipif(not RECEIVER or not shutil.which("zbarimg") or not shutil.which("import"),
                    reason="needs the built ostrevo-receiver, zbarimg and ImageMagick")
def test_pairing_qr_code_carries_the_ordered_payload(start_desktop, display, tmp_path):
    import json

    import httpx

    desktop = start_desktop({"OSTREVO_RECEIVER_BIN": RECEIVER})
    window = ready_window(display)
    env = dict(os.environ, DISPLAY=display)

    def press_and_read():
        # The page enables the button once its status poll has seen the receiver ready.
        subprocess.run(["xdotool", "mousemove", "--window", str(window), *map(str, PAIRING_BUTTON),
                        "click", "1"], env=env, check=True)
        time.sleep(0.5)
        return decode_qr_code(display, tmp_path)

    text = wait_until(press_and_read, timeout=30, what="a pairing QR code")
    payload = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    assert [key for key, _ in payload] == [
        "version", "service", "protocol", "address", "port", "pairingId", "oneTimeSecret",
        "serverCertificateSha256", "expiresAt"]
    values = dict(payload)
    assert (values["version"], values["service"], values["protocol"], values["port"]) == (
        1, "ostrevo", "https", PORT)
    assert text == json.dumps(dict(payload), separators=(",", ":")), "compact JSON"
    with httpx.Client(verify=False) as client:
        certificate = client.get(f"https://127.0.0.1:{PORT}/v1/receiver/certificate").json()
    assert values["serverCertificateSha256"] == certificate["sha256"]
    desktop.kill()


# Where the page puts its "Choose directory" link while the receiver is ready.
CHOOSE_DIRECTORY = (855, 691)


@pytest.mark.skipif(not RECEIVER or not shutil.which("import"),
                    reason="needs the built ostrevo-receiver and ImageMagick")
def test_folder_picker_stores_the_chosen_directory(start_desktop, display, tmp_path):
    import json

    target = tmp_path / "chosen" / "photos"
    target.mkdir(parents=True)
    desktop = start_desktop({"OSTREVO_RECEIVER_BIN": RECEIVER})
    window = ready_window(display)
    env = dict(os.environ, DISPLAY=display)

    def pickers():
        return [w for w, f in visible_windows(display, ".").items()
                if f.get("Map State") == "IsViewable" and w != window
                and int(f.get("Width", 0)) > 300]

    # The link has its place once the page shows the receiver ready, drawn together with the
    # enabled pairing button, so one press opens the picker; a press again and again until a
    # picker shows would hide a first press that did nothing, and could land on the picker.
    wait_until(lambda: solid_box(*grab_window(display, window), ACCENT), timeout=60,
               what="the page to show the receiver ready")
    subprocess.run(["xdotool", "mousemove", "--window", str(window),
                    *map(str, CHOOSE_DIRECTORY), "click", "1"], env=env, check=True)
    # GTK maps the picker in the same turn of its loop that makes it modal and focuses its file
    # list, and reads the keys sent from here on after that turn: every key reaches the picker.
    wait_until(pickers, what="the folder picker")
    subprocess.run(["xdotool", "key", "ctrl+l"], env=env, check=True)
    subprocess.run(["xdotool", "type", "--delay", "10", str(target)], env=env, check=True)
    subprocess.run(["xdotool", "key", "Return"], env=env, check=True)

    stored = desktop.state / "receive-root.json"
    wait_until(stored.exists, what="receive-root.json")
    assert stored.read_bytes() == json.dumps(str(target.resolve()),
                                             ensure_ascii=False).encode()
    assert not (desktop.state / "receive-root.json.new").exists()
    # The answered picker is gone, and no other one was left open.
    wait_until(lambda: not pickers(), what="the folder picker to close")
    desktop.kill()


@pytest.fixture
def session_bus():
    """A private D-Bus session bus, where the tray's indicator publishes its menu."""
    if not shutil.which("dbus-daemon") or not shutil.which("gdbus"):
        pytest.skip("needs dbus-daemon and gdbus")
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    if not address:
        bus.kill()
        pytest.fail("dbus-daemon did not report an address")
    yield address
    bus.terminate()
    bus.wait(timeout=10)


def gdbus(address, *args):
    result = subprocess.run(["gdbus", "call", "--address", address, *args], capture_output=True,
                            text=True, timeout=20)
    return result.stdout if result.returncode == 0 else None


def find_tray(address, pid):
    """The bus name and object path of the indicator that process `pid` published."""
    names = gdbus(address, "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames") or ""
    for name in re.findall(r"'(:[0-9.]+)'", names):
        owner = gdbus(address, "--dest", "org.freedesktop.DBus", "--object-path",
                      "/org/freedesktop/DBus", "--method",
                      "org.freedesktop.DBus.GetConnectionUnixProcessID", name) or ""
        if f"uint32 {pid}," not in owner:
            continue
        tree = subprocess.run(["gdbus", "introspect", "--address", address, "--dest", name,
                               "--object-path", "/", "--recurse"], capture_output=True,
                              text=True).stdout
        paths = re.findall(r"node (/\S+)", tree)
        items = [p for p in paths if "/NotificationItem/" in p and not p.endswith("/Menu")]
        if items:
            return name, items[0]
    return None


class TrayHost:
    """The stand-in tray host of status_notifier_watcher.py, serving the bus at `address`."""

    def __init__(self, address):
        self.address = address
        self.process = subprocess.Popen(
            [sys.executable, str(Path(__file__).with_name("status_notifier_watcher.py")),
             address], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.pending = b""
        self.wait_for_line("ready")

    def wait_for_line(self, prefix, timeout=20.0):
        """The next line of the host's output that starts with `prefix`."""
        deadline = time.monotonic() + timeout
        while True:
            line, newline, rest = self.pending.partition(b"\n")
            if newline:
                self.pending = rest
                if line.decode().startswith(prefix):
                    return line.decode()
                continue
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                pytest.fail(f"the tray host did not print {prefix!r}")
            ready, _, _ = select.select([self.process.stdout], [], [], remaining)
            chunk = os.read(self.process.stdout.fileno(), 4096) if ready else b""
            if ready and not chunk:
                pytest.fail(f"the tray host ended before printing {prefix!r}")
            self.pending += chunk

    def stop(self):
        """Ends the host and waits until the bus has seen its name go."""
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process.stdout.close()
        wait_until(lambda: "false" in (gdbus(self.address, "--dest", "org.freedesktop.DBus",
                                             "--object-path", "/org/freedesktop/DBus", "--method",
                                             "org.freedesktop.DBus.NameHasOwner",
                                             "org.kde.StatusNotifierWatcher") or ""),
                   what="the tray host's name to leave the bus")


@pytest.fixture
def start_tray_host(session_bus):
    started = []

    def start():
        host = TrayHost(session_bus)
        started.append(host)
        return host

    yield start
    for host in started:
        host.stop()


# Now and then, as the desktop starts, GLib reports this from the indicator library's look-up of
# the tray's watcher (libayatana-appindicator 0.5.92), and the library never looks again: the
# icon does not register even though the watcher is there, and the program goes on as it does
# without a tray (closing quits). The program makes no D-Bus call of its own, so a test that
# needs the registration is skipped when that happened, and fails for any other reason.
LOST_WATCHER_LOOKUP = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"


def wait_for_registration(host, desktop):
    """The tray host's "registered" line for the desktop's indicator."""
    try:
        return host.wait_for_line("registered")
    except pytest.fail.Exception:
        if LOST_WATCHER_LOOKUP in desktop.stderr_text():
            pytest.skip("the indicator library lost its look-up of the tray's watcher at start-up")
        raise


class TrayMenu:
    """The tray's menu as a tray host reads and clicks it over the bus."""

    def __init__(self, address, pid):
        self.address = address
        self.name, self.item = wait_until(lambda: find_tray(address, pid),
                                          what="the tray indicator on the session bus")
        layout = gdbus(address, "--dest", self.name, "--object-path", f"{self.item}/Menu",
                       "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        self.entries = re.findall(r"<\((\d+), \{'label': <'([^']*)'>", layout)

    def properties(self):
        return gdbus(self.address, "--dest", self.name, "--object-path", self.item, "--method",
                     "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem")

    def click(self, word):
        """Activates the entry whose label starts with `word` ("Show" or "Quit")."""
        entry = next(entry for entry, label in self.entries if label.split(" ")[0] == word)
        gdbus(self.address, "--dest", self.name, "--object-path", f"{self.item}/Menu", "--method",
              "com.canonical.dbusmenu.Event", "--", entry, "clicked", "<int32 0>", "0")


def main_window_state(display):
    """Map state of each 980-pixel-wide Ostrevo window, by window id."""
    shown = visible_windows(display, "^Ostrevo$")
    return {w: f.get("Map State") for w, f in shown.items() if int(f.get("Width", 0)) == 980}


def shown_main_window(display):
    return wait_until(lambda: next((w for w, state in main_window_state(display).items()
                                    if state == "IsViewable"), None), what="the window")


def close_and_see_it_hide(display, window):
    send_close_request(display, window)
    wait_until(lambda: main_window_state(display).get(window) == "IsUnMapped",
               what="the window to hide")


def show_from_the_tray(display, menu, window):
    menu.click("Show")
    wait_until(lambda: main_window_state(display).get(window) == "IsViewable",
               what="the window to come back")


@pytest.mark.parametrize("port_taken", [False, True], ids=["receiver-running", "never-started"])
def test_tray_menu_shows_the_window_and_quits(start_desktop, display, session_bus,
                                              start_tray_host, tmp_path, port_taken, request):
    script = stand_in(tmp_path)
    if port_taken:
        # Closed even when the test fails, so the next test finds the port free.
        request.addfinalizer(socket.create_server(("127.0.0.1", PORT)).close)
    host = start_tray_host()
    desktop = start_desktop({"OSTREVO_RECEIVER_BIN": str(script),
                             "DBUS_SESSION_BUS_ADDRESS": session_bus})
    menu = TrayMenu(session_bus, desktop.process.pid)
    assert "/NotificationItem/" in wait_for_registration(host, desktop)

    properties = menu.properties()
    assert "'Title': <'Ostrevo'>" in properties
    icon = Path(re.search(r"'IconName': <'([^']*)'>", properties).group(1))
    assert icon.is_file()
    # Kept in the runtime directory, where a folder left by a killed program does not pile up.
    assert icon.parent.parent == desktop.home
    assert [label for _, label in menu.entries] == ["Show / 显示", "Quit / 退出"]

    window = shown_main_window(display)
    close_and_see_it_hide(display, window)
    assert desktop.process.poll() is None, "closing the window does not end the program"
    show_from_the_tray(display, menu, window)

    receiver = None
    if not port_taken:
        pid_file = Path(f"{script}.pid")
        wait_until(pid_file.exists, what="the stand-in receiver")
        receiver = int(pid_file.read_text())
    menu.click("Quit")
    assert desktop.process.wait(timeout=20) == 0
    if receiver is not None:
        # Killed and reaped by the desktop before it ended.
        with pytest.raises(ProcessLookupError):
            os.kill(receiver, 0)
    assert not icon.parent.exists(), "the tray and its icon folder are removed at exit"
    desktop.kill()


def test_closing_follows_the_tray_host_of_the_moment(start_desktop, display, session_bus,
                                                     start_tray_host, tmp_path):
    script = stand_in(tmp_path)
    desktop = start_desktop({"OSTREVO_RECEIVER_BIN": str(script),
                             "DBUS_SESSION_BUS_ADDRESS": session_bus})
    menu = TrayMenu(session_bus, desktop.process.pid)
    window = shown_main_window(display)
    pid_file = Path(f"{script}.pid")
    wait_until(pid_file.exists, what="the stand-in receiver")
    receiver = int(pid_file.read_text())

    # A tray host that turns up after start-up takes the icon; closing then hides the window.
    host = start_tray_host()
    wait_for_registration(host, desktop)
    close_and_see_it_hide(display, window)
    assert desktop.process.poll() is None
    show_from_the_tray(display, menu, window)

    # Once the host is gone nothing shows the icon, so closing quits as the tray's Quit does.
    host.stop()
    # The bus told the desktop of the host's end before it passes on this call, and the desktop
    # answers calls in order: once answered, the desktop knows the host is gone.
    assert "'Title': <'Ostrevo'>" in menu.properties()
    send_close_request(display, window)
    assert desktop.process.wait(timeout=20) == 0, desktop.stderr_text()
    with pytest.raises(ProcessLookupError):
        os.kill(receiver, 0)
    assert tray_folders(desktop.home) == []
    desktop.kill()


def processes_with_environment(entry):
    """Pids of processes whose environment holds `entry` ("NAME=value")."""
    found = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            if entry.encode() in (proc / "environ").read_bytes().split(b"\0"):
                found.append(int(proc.name))
        except OSError:
            continue
    return found


def test_startup_failures_stop_with_status_101(tmp_path):
    script = stand_in(tmp_path)
    home = tmp_path / "home"
    home.mkdir()
    base = {k: v for k, v in os.environ.items()
            if not k.startswith("OSTREVO_") and k not in ("XDG_STATE_HOME", "DISPLAY",
                                                          "WAYLAND_DISPLAY")}
    base.update(GSETTINGS_BACKEND="memory", OSTREVO_RECEIVER_BIN=str(script))
    no_home = {k: v for k, v in base.items() if k != "HOME"}
    no_display = dict(base, HOME=str(home))
    cases = [
        (no_home, "HOME is required"),
        # The receiver was started first; it is stopped before the program ends.
        (no_display, "error while building Ostrevo: "),
    ]
    for env, message in cases:
        result = subprocess.run([DESKTOP], env=env, capture_output=True, text=True, timeout=60)
        assert result.returncode == 101, result.stderr
        assert message in result.stderr
    state = home / ".local/state/ostrevo"
    assert (state / "receiver.log").exists()
    assert processes_with_environment(f"OSTREVO_STATE_DIR={state}") == []
