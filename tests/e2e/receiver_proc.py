"""Start and stop the built ``ostrevo-receiver`` for black-box tests.

Everything lives under one temporary directory: HOME, the state directory and the receive
directory; the service listens on a free loopback port chosen through ``OSTREVO_LISTEN``.

Typical use with pytest's ``tmp_path``::

    from receiver_proc import Receiver, run_receiver

    with Receiver(tmp_path) as rx:          # waits for "listening on https://" and the port
        r = httpx.get(rx.url("/v1/health"), verify=False)
        print(rx.pid, rx.port, rx.state_dir, rx.receive_dir, rx.cert_path)

    done = run_receiver(["status"], tmp_path)   # one-shot command -> CompletedProcess

``Receiver(tmp_path, env={...}, start=False)`` lets a test prepare the state directory first
(then call ``start()``); ``env`` values override the defaults, and a value of ``None`` removes
the variable (e.g. ``{"OSTREVO_RECEIVE_ROOT": None}`` to let the receiver pick its default).
``cwd=`` sets the process's working directory, ``host="::1"`` listens on IPv6 loopback.
``peak_rss_kib()`` reads VmHWM of the running process; ``ssl_context()`` gives a client
context that trusts exactly this receiver's certificate.
``start(wait=False)`` only launches the process; ``wait_exit()`` returns its status, and
``stdout_text()`` / ``stderr_text()`` give what it wrote so far (both go to files, the way the
desktop reads them).

The binary is ``$OSTREVO_TEST_RECEIVER`` (set by CTest), else
``$OSTREVO_TEST_BUILD_DIR/bin/ostrevo-receiver``. ``stall_shim()`` is the test library that
holds the receiver's fdatasync calls (``$OSTREVO_TEST_STALL_SHIM``, set by CTest).
"""

from __future__ import annotations

import os
import pathlib
import signal
import socket
import ssl
import subprocess
import time

LISTEN_PREFIX = "listening on https://"
START_TIMEOUT = 30.0


def receiver_binary() -> str:
    path = os.environ.get("OSTREVO_TEST_RECEIVER")
    if path:
        return path
    build = os.environ.get("OSTREVO_TEST_BUILD_DIR")
    if build:
        return str(pathlib.Path(build) / "bin" / "ostrevo-receiver")
    raise RuntimeError("set OSTREVO_TEST_RECEIVER or OSTREVO_TEST_BUILD_DIR")


def stall_shim() -> str | None:
    """The LD_PRELOAD library that holds fdatasync calls (tests/e2e/stall_fdatasync.c), or None
    when the tests run without CTest's environment."""
    return os.environ.get("OSTREVO_TEST_STALL_SHIM") or None


def free_port() -> int:
    """A loopback port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_env(root: pathlib.Path) -> dict[str, str]:
    """The caller's environment without any ostrevo or XDG state settings, HOME under root."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("OSTREVO_") and k != "XDG_STATE_HOME"}
    home = root / "home"
    home.mkdir(parents=True, exist_ok=True)
    env["HOME"] = str(home)
    return env


def _apply(env: dict[str, str], overrides: dict[str, str | None] | None) -> dict[str, str]:
    for key, value in (overrides or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_receiver(args, root: pathlib.Path, env: dict[str, str | None] | None = None,
                 timeout: float = 60.0, state_dir: bool = True) -> subprocess.CompletedProcess:
    """Runs the receiver once with `args`; stdout and stderr are captured as bytes.

    With state_dir=True, OSTREVO_STATE_DIR is root/"state" (unless env overrides it)."""
    full = base_env(root)
    if state_dir:
        full["OSTREVO_STATE_DIR"] = str(root / "state")
    return subprocess.run([receiver_binary(), *args], env=_apply(full, env),
                          capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


def wait_for_port(host: str, port: int, deadline: float, proc: subprocess.Popen | None = None):
    while True:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"receiver exited with {proc.returncode} before accepting")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise TimeoutError(f"nothing accepts on {host}:{port}")
            time.sleep(0.05)


class Receiver:
    """One `ostrevo-receiver serve` process under a temporary root directory."""

    def __init__(self, root: pathlib.Path, env: dict[str, str | None] | None = None,
                 start: bool = True, port: int | None = None, cwd: pathlib.Path | None = None,
                 host: str = "127.0.0.1"):
        self.root = pathlib.Path(root)
        self.state_dir = self.root / "state"
        self.receive_dir = self.root / "received"
        self.port = port or free_port()
        self.host = host
        self.listen = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
        self.env = _apply(base_env(self.root) | {
            "OSTREVO_STATE_DIR": str(self.state_dir),
            "OSTREVO_RECEIVE_ROOT": str(self.receive_dir),
            "OSTREVO_LISTEN": self.listen,
        }, env)
        self.receive_dir.mkdir(parents=True, exist_ok=True)
        self.stdout_path = self.root / "receiver.stdout"
        self.stderr_path = self.root / "receiver.stderr"
        self.cwd = cwd
        self.proc: subprocess.Popen | None = None
        if start:
            self.start()

    @property
    def cert_path(self) -> pathlib.Path:
        return self.state_dir / "receiver-cert.pem"

    @property
    def key_path(self) -> pathlib.Path:
        return self.state_dir / "receiver-key.pem"

    @property
    def pid(self) -> int:
        assert self.proc is not None
        return self.proc.pid

    def url(self, path: str = "/") -> str:
        return f"https://{self.listen}{path}"

    def start(self, wait: bool = True) -> "Receiver":
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # Its own process group, so that stop() also reaches a receiver started through a
            # wrapper (such as strace), which would outlive the wrapper otherwise.
            self.proc = subprocess.Popen([receiver_binary(), "serve"], env=self.env,
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         cwd=self.cwd, start_new_session=True)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout: float = START_TIMEOUT) -> None:
        """Waits for the listen line on stdout and then for the port to accept."""
        deadline = time.monotonic() + timeout
        while LISTEN_PREFIX not in self.stdout_text():
            if self.proc.poll() is not None:
                raise RuntimeError(f"receiver exited with {self.proc.returncode}: "
                                   f"{self.stderr_text()!r}")
            if time.monotonic() > deadline:
                raise TimeoutError("no listen line from the receiver")
            time.sleep(0.05)
        try:
            wait_for_port(self.host, self.port, deadline, self.proc)
        except RuntimeError as e:
            raise RuntimeError(f"{e}: {self.stderr_text()!r}") from None

    def wait_exit(self, timeout: float = START_TIMEOUT) -> int:
        return self.proc.wait(timeout=timeout)

    def stdout_text(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr_text(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def peak_rss_kib(self) -> int:
        """VmHWM of the running process, in KiB."""
        for line in pathlib.Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        raise RuntimeError("no VmHWM")

    def ssl_context(self, alpn: list[str] | None = None) -> ssl.SSLContext:
        """A client context that trusts exactly this receiver's certificate."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(cafile=str(self.cert_path))
        ctx.check_hostname = False
        if alpn:
            ctx.set_alpn_protocols(alpn)
        return ctx

    def stop(self) -> None:
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def __enter__(self) -> "Receiver":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()
