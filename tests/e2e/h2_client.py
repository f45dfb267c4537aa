"""A raw HTTP/2 client over TLS (python h2) for tests that need frame-level control."""

from __future__ import annotations

import socket
import ssl
import time

import h2.config
import h2.connection
import h2.events
import h2.settings


# Linux's IP_BIND_ADDRESS_NO_PORT (the socket module lacks it before Python 3.12).
IP_BIND_ADDRESS_NO_PORT = 24


def connect_tcp(host: str, port: int, timeout: float,
                source_address: tuple[str, int] | None = None) -> socket.socket:
    """A TCP connection, from `source_address` when given. The source port is left to connect(),
    as without a source address: bind() would pick it among the odd ports, where the desktop's
    fixed port 43821 lies, and a client socket on that port (open or in TIME_WAIT) keeps a
    receiver of another test from binding it."""
    if source_address is None:
        return socket.create_connection((host, port), timeout=timeout)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        sock.settimeout(timeout)
        sock.bind(source_address)
        sock.connect((host, port))
    except BaseException:
        sock.close()
        raise
    return sock


class H2Client:
    def __init__(self, host: str, port: int, alpn: bool = True, timeout: float = 30.0,
                 source_address: tuple[str, int] | None = None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if alpn:
            ctx.set_alpn_protocols(["h2"])
        raw = connect_tcp(host, port, timeout, source_address)
        self.sock = ctx.wrap_socket(raw)
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.flush()
        self.responses: dict[int, dict] = {}
        self.resets: dict[int, int] = {}
        self.closed = False
        self.terminated = None
        self.remote_settings: dict = {}

    def flush(self) -> None:
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, method: str, path: str, headers=(), end_stream: bool = True) -> int:
        stream_id = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream_id, [(":method", method), (":path", path),
                                           (":scheme", "https"), (":authority", "localhost"),
                                           *headers], end_stream=end_stream)
        self.flush()
        return stream_id

    def pump(self) -> None:
        """Reads once and handles what arrived."""
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
            return
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                self.responses.setdefault(event.stream_id, {"body": b""})["headers"] = dict(
                    event.headers)
            elif isinstance(event, h2.events.DataReceived):
                self.responses.setdefault(event.stream_id, {"body": b""})["body"] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length,
                                                    event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.responses.setdefault(event.stream_id, {"body": b""})["ended"] = True
            elif isinstance(event, h2.events.StreamReset):
                self.resets[event.stream_id] = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.terminated = event.error_code
            elif isinstance(event, h2.events.RemoteSettingsChanged):
                self.remote_settings.update({k: v.new_value
                                             for k, v in event.changed_settings.items()})
        self.flush()

    def wait(self, condition, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while not condition():
            if self.closed:
                raise ConnectionError("connection closed")
            if time.monotonic() > deadline:
                raise TimeoutError("condition not met")
            self.pump()

    def response(self, stream_id: int, timeout: float = 30.0) -> dict:
        self.wait(lambda: self.responses.get(stream_id, {}).get("ended")
                  or stream_id in self.resets, timeout)
        return self.responses.get(stream_id, {})

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self) -> "H2Client":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
