"""Hostile clients for the abuse tests and the abuse benchmark: they follow the protocols only
as far as it takes to make the receiver hold memory, descriptors or time. Loopback only;
every loop is bounded in count and time.

The receiver accepts at most 64 connections from one address, so clients that open many
connections spread them over loopback addresses of their own (127.1.x.y: all of 127/8 reaches
a receiver listening on 127.0.0.1), 32 to an address; phones keep 127.0.0.1 to themselves.

Typical use with ``receiver_proc``::

    socks = declared_lengths(rx, 100, device) # 100 connections, each body being read
    client, sent = flood_http2(rx, deadline)   # 100 streams that never end, on one connection
    head, filler = endless_chunk_framing("/v1/health", "trailers")
    idle_tcp_wave(rx, 2000, wait=30)           # returns once the receiver closed them all
    memory_kib(rx.pid, "VmHWM")
"""

from __future__ import annotations

import base64
import functools
import json
import multiprocessing
import pathlib
import re
import resource
import select
import socket
import ssl
import threading
import time
import typing

import h2.errors
import h2.exceptions
import httpx

from h2_client import H2Client, connect_tcp
from phone import Phone
from upload_flow import create_batch, create_item, random_bytes, send_range, verify

MiB = 1024 * 1024
SIGNED_BODY_LIMIT = 16 * MiB


def memory_kib(pid: int, field: str) -> int:
    """A memory figure of /proc/<pid>/status (VmRSS, VmHWM), in KiB."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def raise_open_file_limit() -> int:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


CONNECTIONS_PER_SOURCE = 32


def source_address(rx, n: int) -> tuple[str, int] | None:
    """Where the n-th connection of a client comes from: a loopback address of its own for
    every 32 connections, or the system's choice when the receiver is not on 127.0.0.1."""
    if rx.host != "127.0.0.1":
        return None
    k = n // CONNECTIONS_PER_SOURCE
    return f"127.1.{k // 250}.{k % 250 + 1}", 0


def tls_connection(rx, alpn=None, n: int = 0) -> ssl.SSLSocket:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx.wrap_socket(connect_tcp(rx.host, rx.port, 30, source_address(rx, n)))


def h2_connection(rx, n: int = 0) -> H2Client:
    return H2Client(rx.host, rx.port, source_address=source_address(rx, n))


def signed_looking(length=None, device_id: str = "nobody") -> list[tuple[str, str]]:
    """Made-up but well-formed signature headers. With a paired device's id (a peer that knows
    the id but not the key) the body is read before the signature is checked; with any other
    id the request is refused from its head."""
    headers = [("x-device-id", device_id), ("x-timestamp", str(int(time.time()))),
               ("x-nonce", "n"), ("x-signature", base64.b64encode(b"\0" * 256).decode())]
    if length is not None:
        headers.append(("content-length", str(length)))
    return headers


def http1_head(method: str, path: str, headers) -> bytes:
    lines = [f"{method} {path} HTTP/1.1", "host: localhost"]
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def declared_lengths(rx, connections: int, device_id: str) -> list[ssl.SSLSocket]:
    """Connections that each declare a 16 MiB upload under a paired device's id and send one
    byte of it. Returns once the receiver reads every body (its 100 Continue says so); the
    caller closes the sockets."""
    socks = []
    try:
        for n in range(connections):
            sock = tls_connection(rx, n=n)
            sock.sendall(http1_head("PUT", "/v1/items/x/content",
                                    signed_looking(SIGNED_BODY_LIMIT, device_id) +
                                    [("expect", "100-continue")]))
            socks.append(sock)
        for sock in socks:
            interim = b""
            while b"\r\n\r\n" not in interim and len(interim) < 1000:
                chunk = sock.recv(1000)
                if not chunk:
                    raise ConnectionError("closed before 100 Continue")
                interim += chunk
            if not interim.startswith(b"HTTP/1.1 100 Continue"):
                raise ConnectionError(f"no 100 Continue: {interim[:100]!r}")
            sock.sendall(b"x")
    except BaseException:
        for sock in socks:
            sock.close()
        raise
    return socks


def endless_chunk_framing(path: str, framing: str) -> tuple[bytes, bytes]:
    """The head of a chunked request and what to repeat after it: a chunk-size line whose
    extension never ends, or trailers that never end."""
    headers = (signed_looking() if path != "/v1/health" else []) + \
        [("transfer-encoding", "chunked")]
    head = http1_head("PUT" if path != "/v1/health" else "GET", path, headers)
    if framing == "chunk-size line":
        return head + b"10;", b"e" * MiB
    return head + b"3\r\nabc\r\n0\r\n", b"x-trailer: value\r\n" * 8192


def send_until_answered(sock, head: bytes, filler: bytes, most: int,
                        close_wait: float) -> tuple[int, bytes]:
    """Sends the head, then `filler` over and over (at most `most` bytes) until the server
    answers with an error or ends the connection; then reads what it still sends for at most
    `close_wait` seconds. Returns (bytes of filler sent, everything the server sent)."""
    sock.sendall(head)
    sent = 0
    answer = b""
    ended = False
    while sent < most and not ended and not answer.startswith(b"HTTP/1.1 4"):
        try:
            sock.settimeout(30)
            sock.sendall(filler)
            sent += len(filler)
            sock.settimeout(0.0)
            chunk = sock.recv(65536)
            if not chunk:
                ended = True
            answer += chunk
        except (ssl.SSLWantReadError, BlockingIOError):
            pass
        except OSError:
            ended = True
    sock.settimeout(close_wait)
    try:
        while chunk := sock.recv(65536):
            answer += chunk
    except OSError:
        pass
    return sent, answer


def flood_streams(client: H2Client, streams: list[int], per_stream: int, deadline: float) -> int:
    """Sends each stream's body as far as its window goes, without ever ending it, until no
    window opens any more for a second (or the deadline). Returns the bytes sent."""
    sent = dict.fromkeys(streams, 0)
    try:
        flood_windows(client, sent, per_stream, deadline)
    except OSError:
        client.closed = True  # closed by the receiver, its streams having stalled
    return sum(sent.values())


def flood_windows(client: H2Client, sent: dict[int, int], per_stream: int,
                  deadline: float) -> None:
    quiet_since = None
    while time.monotonic() < deadline and not client.closed:
        moved = False
        for stream in sent:
            try:
                while (room := min(client.conn.local_flow_control_window(stream),
                                   client.conn.max_outbound_frame_size,
                                   per_stream - sent[stream])) > 0:
                    client.conn.send_data(stream, b"\1" * room)
                    sent[stream] += room
                    moved = True
            except h2.exceptions.StreamClosedError:
                continue  # reset by the server
            client.sock.settimeout(30)
            client.flush()
        # Take in every WINDOW_UPDATE that arrived; wait a little only when nothing moved.
        client.sock.settimeout(0.0 if moved else 0.2)
        try:
            for _ in range(1000):
                client.pump()
                client.sock.settimeout(0.0)
        except (TimeoutError, socket.timeout, ssl.SSLWantReadError, BlockingIOError):
            pass
        client.sock.settimeout(30)
        client.flush()
        if moved:
            quiet_since = None
        elif quiet_since is None:
            quiet_since = time.monotonic()
        elif time.monotonic() - quiet_since > 1.0:
            break


def flood_http2(rx, deadline: float, streams: int = 100, device_id: str = "nobody",
                per_stream: int = SIGNED_BODY_LIMIT - 65536,
                n: int = 0) -> tuple[H2Client, int]:
    """One HTTP/2 connection whose streams each start a signed-looking 16 MiB upload and send
    `per_stream` bytes of it (all but its last 64 KiB unless told). Returns the open client (the
    caller closes it) and bytes sent."""
    client = h2_connection(rx, n)
    try:
        client.wait(lambda: client.remote_settings)
        ids = [client.request("PUT", f"/v1/items/i{i}/content",
                              headers=signed_looking(SIGNED_BODY_LIMIT, device_id),
                              end_stream=False)
               for i in range(streams)]
        return client, flood_streams(client, ids, per_stream, deadline)
    except BaseException:
        client.close()
        raise


def first_windows(rx, addresses: int, per_address: int, device_id: str) -> list[H2Client]:
    """HTTP/2 connections, `per_address` from each of `addresses` loopback addresses of their
    own, whose 100 streams each start a signed-looking 16 MiB upload and send its first window
    (what a client may send before the receiver opens more) and then nothing. Returns the
    clients once the receiver has had a second's quiet on all of them; the caller closes them."""
    clients: list[H2Client] = []
    lock = threading.Lock()

    def open_one(n: int):
        client = h2_connection(rx, n)
        with lock:
            clients.append(client)
        try:
            client.wait(lambda: client.remote_settings)
            for i in range(100):
                stream = client.request("PUT", f"/v1/items/i{i}/content",
                                        headers=signed_looking(SIGNED_BODY_LIMIT, device_id),
                                        end_stream=False)
                left = client.conn.local_flow_control_window(stream)
                while left > 0:
                    piece = min(left, client.conn.max_outbound_frame_size)
                    client.conn.send_data(stream, b"\1" * piece)
                    left -= piece
                client.flush()
            client.sock.settimeout(1.0)
            while not client.closed:
                client.pump()
        except (TimeoutError, socket.timeout, ssl.SSLWantReadError):
            client.sock.settimeout(30)  # a second without news: the receiver took it all in
        except (OSError, ConnectionError, h2.exceptions.ProtocolError):
            client.closed = True  # closed by the receiver: an address yielded its room

    threads = [threading.Thread(target=open_one, args=(a * CONNECTIONS_PER_SOURCE + k,))
               for a in range(addresses) for k in range(per_address)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    return clients


def idle_tcp_wave(rx, connections: int, wait: float) -> None:
    """TCP connections that never start TLS; returns once the receiver closed every one (each
    waited for at most `wait` seconds)."""
    socks = [connect_tcp(rx.host, rx.port, None, source_address(rx, n))
             for n in range(connections)]
    try:
        for sock in socks:
            sock.settimeout(wait)
            try:
                if sock.recv(1) != b"":
                    raise ConnectionError("the receiver sent bytes to a silent client")
            except ConnectionResetError:
                pass
    finally:
        for sock in socks:
            sock.close()


def start_thread_processes(context, processes: int, threads_of) -> list:
    """Starts `processes` processes, the one numbered `first` running each target of
    `threads_of(first)` on a thread of its own until all of them return."""
    def process(first: int):
        threads = [threading.Thread(target=target) for target in threads_of(first)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    children = [context.Process(target=process, args=(first,)) for first in range(processes)]
    for child in children:
        child.start()
    return children


def join_processes(children) -> None:
    """Waits for processes told to stop, killing those that do not within a minute."""
    for child in children:
        child.join(timeout=60)
        if child.is_alive():
            child.kill()


class Attackers:
    """HTTP/2 connections driven from processes of their own (so that the phone's timings are
    not the attackers' turns at the interpreter) until stop(). Each connection, on a thread of
    its own, sets up its streams with `start(client)` and then runs `step(client)` until told to
    stop; what `step` last returned is the connection's count in `counts()`. Connection n comes
    from the source address of connection n * stride (so with a stride of 8, four connections
    share an address), or from the phone's own address (the system's choice) with
    `alongside_phone`. With `reopen`, a connection the receiver ends is set up again at once."""

    def __init__(self, rx, connections: int, start, step, processes: int = 2, stride: int = 1,
                 alongside_phone: bool = False, reopen: bool = False):
        context = multiprocessing.get_context("fork")
        self.stopping = context.Event()
        self.ready = context.Barrier(connections + 1, timeout=120)
        self.shared = context.Array("q", connections)
        self.failures = context.Queue()

        def connect(n):
            client = (H2Client(rx.host, rx.port) if alongside_phone
                      else h2_connection(rx, n * stride))
            client.wait(lambda: client.remote_settings)
            try:
                start(client)
            except OSError:
                # The receiver closed a connection that held room and sent nothing meanwhile.
                client.closed = True
            return client

        def run(n):
            client = None
            try:
                client = connect(n)
            except Exception as e:  # reported by stop(); the barrier must still be reached
                self.failures.put(repr(e))
            self.ready.wait()
            while client and not self.stopping.is_set() and (reopen or not client.closed):
                try:
                    if client.closed:
                        client.close()
                        client = connect(n)
                    self.shared[n] = step(client)
                except (OSError, h2.exceptions.ProtocolError):
                    client.closed = True
                    if reopen:
                        time.sleep(0.05)  # refused or cut: the next try is the attack going on
            if client:
                client.close()

        self.processes = start_thread_processes(
            context, processes, lambda first: [functools.partial(run, n)
                                               for n in range(first, connections, processes)])
        self.ready.wait()

    def counts(self) -> int:
        return sum(self.shared)

    def stop(self):
        self.stopping.set()
        join_processes(self.processes)
        failures = []
        while not self.failures.empty():
            failures.append(self.failures.get())
        assert not failures, failures


def drain(client: H2Client, seconds: float) -> None:
    """Takes in what the server sent, for at most `seconds`."""
    client.sock.settimeout(seconds)
    try:
        client.pump()
    except (TimeoutError, socket.timeout, ssl.SSLWantReadError):
        pass
    finally:
        client.sock.settimeout(30)


def trickling_uploads(rx, connections: int, device_id: str, every: float,
                      alongside_phone: bool = False, reopen: bool = False) -> Attackers:
    """Connections of 100 signed-looking 16 MiB uploads each, sending one byte per stream every
    `every` seconds and never ending; from the phone's own address with `alongside_phone`. With
    `reopen`, an upload the receiver resets is started again, and a connection it closes is
    opened again, at once. counts() is the uploads open."""
    def upload(client, i):
        return client.request("PUT", f"/v1/items/t{i}/content", end_stream=False,
                              headers=signed_looking(SIGNED_BODY_LIMIT, device_id))

    def start(client):
        client.uploads = [upload(client, i) for i in range(100)]
        client.next_round = time.monotonic()

    def trickle(client):
        if time.monotonic() >= client.next_round:
            client.next_round += every
            for i, stream in enumerate(client.uploads):
                if reopen and client.resets.pop(stream, None) is not None:
                    client.uploads[i] = stream = upload(client, i)
                try:
                    client.conn.send_data(stream, b"\1")
                except h2.exceptions.StreamClosedError:
                    pass  # reset by the receiver
            client.flush()
        drain(client, 0.2)
        return 0 if client.closed else sum(s not in client.resets for s in client.uploads)

    return Attackers(rx, connections, start, trickle, alongside_phone=alongside_phone,
                     reopen=reopen)


# A 60 KiB header list of a few bytes on the wire: HPACK sends each entry once and then as an
# index, as long as the entries fit its 4 KiB table together. A nonce of 1.6 KiB, a field that
# routes read, is one of them: the receiver keeps it (the first of each such field) and only
# counts the rest.
def large_head(device_id: str, content_type: str = "application/octet-stream"
               ) -> list[tuple[str, str]]:
    return [("x-device-id", device_id), ("x-timestamp", str(int(time.time()))),
            ("x-nonce", "n" * 1600), ("x-signature", base64.b64encode(b"\0" * 256).decode()),
            ("content-type", content_type), ("content-length", "1")] + \
        [("x-pad", "p" * 1600)] * 36


def large_heads(rx, connections: int, device_id: str, pairing: bool = False,
                stride: int = 1, processes: int = 2) -> Attackers:
    """Connections of 100 streams each whose heads are 60 KiB header lists of a few bytes on the
    wire, their bodies never sent: uploads under `device_id`, or pairing attempts. counts() is
    the streams refused (REFUSED_STREAM, or answered at once)."""
    def start(client):
        for i in range(100):
            if pairing:
                client.request("POST", "/v1/pair/confirm", end_stream=False,
                               headers=large_head(device_id, "application/json"))
            else:
                client.request("PUT", f"/v1/items/h{i}/content", end_stream=False,
                               headers=large_head(device_id))

    def take_in(client):
        drain(client, 0.2)
        return sum(1 for code in client.resets.values()
                   if code == h2.errors.ErrorCodes.REFUSED_STREAM) + \
            sum(1 for answer in client.responses.values() if answer.get("ended"))

    return Attackers(rx, connections, start, take_in, processes=processes, stride=stride)


def request_flood(rx, connections: int, make, processes: int = 2, stride: int = 1,
                  in_flight: int = 100) -> Attackers:
    """Connections that each keep `in_flight` requests in flight, a new one as soon as one is
    answered; `make(client)` sends one and returns its stream. counts() is the answers so far."""
    def start(client):
        client.answered = 0
        client.in_flight = {make(client) for _ in range(in_flight)}

    def flood(client):
        drain(client, 0.2)
        done = {s for s in client.in_flight
                if client.responses.get(s, {}).get("ended") or s in client.resets}
        client.answered += len(done)
        client.in_flight -= done
        for stream in done:
            client.responses.pop(stream, None)
            client.resets.pop(stream, None)
            client.in_flight.add(make(client))
        return client.answered

    return Attackers(rx, connections, start, flood, processes=processes, stride=stride)


def send_with_body(client: H2Client, method: str, path: str, headers, body: bytes) -> int:
    stream = client.request(method, path, headers=headers, end_stream=False)
    client.conn.send_data(stream, body, end_stream=True)
    client.flush()
    return stream


def refusal_flood(rx, connections: int, processes: int, device_id: str = "nobody") -> Attackers:
    """Connections that each keep 100 header-only signed-looking GETs in flight: of a device that
    was never paired (refused from their heads), or under a paired device's id with a made-up
    signature (refused once checked). counts() is the answers so far."""
    return request_flood(rx, connections, lambda client: client.request(
        "GET", "/v1/items/x", headers=signed_looking(device_id=device_id)), processes)


def forged_uploads(rx, connections: int, device_id: str, processes: int = 2) -> Attackers:
    """Connections that each keep 100 PUTs of 1 KiB under a paired device's id, with made-up
    signatures, in flight."""
    body = b"\1" * 1024
    return request_flood(rx, connections, lambda client: send_with_body(
        client, "PUT", "/v1/items/x/content", signed_looking(len(body), device_id), body),
        processes)


def pairing_body(device_id: str = "intruder") -> bytes:
    """A well-formed pairing confirmation for a session that does not exist."""
    return json.dumps({"pairing_id": "0" * 64, "one_time_secret": "0" * 64,
                       "device_id": device_id, "device_name": "x", "platform": "android",
                       "device_public_key": base64.b64encode(b"\0" * 270).decode()}).encode()


def pairing_flood(rx, connections: int, stride: int = 1, processes: int = 2,
                  in_flight: int = 100) -> Attackers:
    """Connections that each keep `in_flight` pairing attempts for a session that does not
    exist in flight."""
    body = pairing_body()
    headers = [("content-type", "application/json"), ("content-length", str(len(body)))]
    return request_flood(rx, connections, lambda client: send_with_body(
        client, "POST", "/v1/pair/confirm", headers, body), processes, stride, in_flight)


def certificate_flood(rx, connections: int, processes: int = 2) -> Attackers:
    """Connections that each keep 100 GETs of the receiver's certificate fingerprint in flight."""
    return request_flood(rx, connections, lambda client: client.request(
        "GET", "/v1/receiver/certificate"), processes)


def pairing_head(declared: int = 2 * MiB) -> bytes:
    """The HTTP/1.1 head of a pairing attempt declaring a body of `declared` bytes (2 MiB, the
    record limit, unless told)."""
    return http1_head("POST", "/v1/pair/confirm", [("content-type", "application/json"),
                                                   ("content-length", str(declared))])


def forged_range_head(device_id: str, item_id: str) -> bytes:
    """The HTTP/1.1 head of a whole 16 MiB range of `item_id` under `device_id` with a made-up
    signature: a peer that knows the phone's id and item but not its key, whose body the
    receiver reads whole before it can check the signature."""
    return http1_head("PUT", f"/v1/items/{item_id}/content",
                      signed_looking(SIGNED_BODY_LIMIT, device_id) +
                      [("content-range", f"bytes 0-{SIGNED_BODY_LIMIT - 1}/{SIGNED_BODY_LIMIT}")])


class StalledBodies:
    """HTTP/1.1 connections, `per_address` from each of `addresses` loopback addresses of their
    own, that each send `head` and the first `sent` bytes of its body at once, then one more byte
    every `every` seconds (or nothing more); a connection the receiver answers or ends is opened
    again at once, until stop(). Driven from processes of their own. figures(): connections
    ended, bodies sent as far as `sent`, and connections holding theirs now."""

    FIGURES = ("cycles", "sent", "holding")

    def __init__(self, rx, addresses: int, per_address: int, head: bytes, sent: int,
                 every: float | None = None, processes: int = 4):
        payload = head + b"x" * sent
        context = multiprocessing.get_context("fork")
        self.stopping = context.Event()
        self.shared = context.Array("q", len(self.FIGURES))

        def hold(address: int):
            with tls_connection(rx, ["http/1.1"], address * CONNECTIONS_PER_SOURCE) as sock:
                sock.sendall(payload)
                self._add("sent")
                self._add("holding")
                try:
                    # Short waits without a trickle, so that the connection still sees stop().
                    sock.settimeout(every or 1.0)
                    while not self.stopping.is_set():
                        try:
                            sock.recv(65536)
                            return  # answered or closed: the body's room is given back
                        except (TimeoutError, socket.timeout):
                            if every:
                                sock.sendall(b"x")
                finally:
                    self._add("holding", -1)

        def run(address: int):
            while not self.stopping.is_set():
                try:
                    hold(address)
                except OSError:
                    time.sleep(0.05)  # refused or cut: the next try is the attack going on
                self._add("cycles")

        self.processes = start_thread_processes(
            context, processes, lambda first: [functools.partial(run, a)
                                               for a in range(first, addresses, processes)
                                               for _ in range(per_address)])

    def _add(self, name: str, n: int = 1):
        with self.shared.get_lock():
            self.shared[self.FIGURES.index(name)] += n

    def figures(self) -> dict[str, int]:
        return dict(zip(self.FIGURES, self.shared[:]))

    def stop(self):
        self.stopping.set()
        join_processes(self.processes)


class TcpHolders:
    """TCP connections that never start TLS, from `addresses` loopback addresses of their own,
    `per_address` to each; a connection the receiver closes is opened again at once, until
    stop(). `reconnects` counts them."""

    def __init__(self, rx, addresses: int, per_address: int):
        self.stopping = threading.Event()
        self.reconnects = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._hold, args=(rx, a, per_address))
                        for a in range(addresses)]
        for thread in self.threads:
            thread.start()

    def _hold(self, rx, address: int, per_address: int):
        source = source_address(rx, address * CONNECTIONS_PER_SOURCE)
        socks = {}
        poller = select.poll()

        def connect():
            try:
                sock = connect_tcp(rx.host, rx.port, 5, source)
            except OSError:
                return
            sock.setblocking(False)
            socks[sock.fileno()] = sock
            poller.register(sock, select.POLLIN)

        for _ in range(per_address):
            connect()
        while not self.stopping.is_set():
            closed = 0
            for fd, _ in poller.poll(100):
                sock = socks.pop(fd)
                poller.unregister(fd)
                sock.close()
                closed += 1
            for _ in range(closed):
                connect()
            with self.lock:
                self.reconnects += closed
            missing = per_address - len(socks)
            for _ in range(min(missing, 8)):
                connect()
        for sock in socks.values():
            sock.close()

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=60)


def unfinished_heads(rx, connections: int, size: int, every: float) -> "HeadHolders":
    return HeadHolders(rx, connections, size, every)


class HeadHolders:
    """HTTP/1.1 connections that each send `size` bytes of a request head that never ends, then
    one more byte every `every` seconds, until stop(). `refused` counts the connections the
    receiver answered or closed."""

    def __init__(self, rx, connections: int, size: int, every: float):
        head = http1_head("GET", "/v1/health", [])[:-2]
        filler = b"x-pad: " + b"p" * (size - len(head) - 9) + b"\r\n"
        self.socks = []
        self.refused = 0
        for n in range(connections):
            try:
                sock = tls_connection(rx, n=n)
                sock.sendall(head + filler)
                self.socks.append(sock)
            except OSError:
                self.refused += 1
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._trickle, args=(every,))
        self.thread.start()

    def _trickle(self, every: float):
        while not self.stopping.wait(every):
            for sock in list(self.socks):
                try:
                    sock.sendall(b"p")
                except OSError:
                    self.socks.remove(sock)
                    self.refused += 1

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for sock in self.socks:
            sock.close()


def trickling_bodies(rx, addresses: int, per_address: int, device_id: str,
                     every: float) -> "BodyTricklers":
    return BodyTricklers(rx, addresses, per_address, device_id, every)


class BodyTricklers:
    """HTTP/1.1 connections, `per_address` from each of `addresses` loopback addresses, each a
    16 MiB upload under `device_id` with a made-up signature: all of it but its last 1,000 bytes
    as fast as the receiver reads them, then one byte every `every` seconds, until stop()."""

    def __init__(self, rx, addresses: int, per_address: int, device_id: str, every: float):
        head = http1_head("PUT", "/v1/items/x/content",
                          signed_looking(SIGNED_BODY_LIMIT, device_id))
        self.stopping = threading.Event()
        self.socks = []
        for address in range(addresses):
            for _ in range(per_address):
                sock = tls_connection(rx, n=address * CONNECTIONS_PER_SOURCE)
                sock.sendall(head)
                self.socks.append(sock)
        self.threads = [threading.Thread(target=self._send, args=(sock, every))
                        for sock in self.socks]
        for thread in self.threads:
            thread.start()

    def _send(self, sock, every: float):
        body = memoryview(bytes(SIGNED_BODY_LIMIT - 1000))
        # Short waits, so that a body the receiver does not read still sees stop().
        sock.settimeout(0.5)
        try:
            while body and not self.stopping.is_set():
                try:
                    body = body[sock.send(body[:MiB]):]
                except (TimeoutError, socket.timeout, ssl.SSLWantWriteError):
                    continue
            while not self.stopping.wait(every):
                sock.sendall(b"\0")
        except OSError:
            pass  # closed by the receiver

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=60)
        for sock in self.socks:
            sock.close()


def held_heads(rx, addresses: int, device_id: str) -> Attackers:
    """One HTTP/2 connection from each of `addresses` loopback addresses, each keeping 20 uploads
    under `device_id` open whose heads carry a 60 KB nonce, which the receiver keeps, and whose
    bodies never come. A stream refused is sent again with half the nonce, so that together they
    fill what the receiver lets them hold to the last few hundred bytes.
    counts() is the connections the receiver closed."""
    def send(client, nonce: int):
        stream = client.request("PUT", "/v1/items/x/content", end_stream=False, headers=[
            ("x-device-id", device_id), ("x-timestamp", str(int(time.time()))),
            ("x-nonce", "n" * nonce), ("x-signature", base64.b64encode(b"\0" * 256).decode()),
            ("content-type", "application/octet-stream"), ("content-length", "1")])
        client.nonces[stream] = nonce

    def start(client):
        # Without Huffman coding a 60 KB value costs the clients nothing to encode.
        encode = client.conn.encoder.encode
        client.conn.encoder.encode = lambda headers, huffman=True: encode(headers, huffman=False)
        client.nonces = {}
        try:
            for _ in range(20):
                send(client, 60000)
        except OSError:
            client.closed = True

    def refill(client):
        try:
            drain(client, 0.2)
            for stream, code in list(client.resets.items()):
                del client.resets[stream]
                nonce = client.nonces.pop(stream)
                if code == h2.errors.ErrorCodes.REFUSED_STREAM:
                    send(client, max(nonce // 2, 16))
        except (OSError, h2.exceptions.ProtocolError):
            client.closed = True
        return int(client.closed)

    return Attackers(rx, addresses, start, refill, stride=CONNECTIONS_PER_SOURCE)


def signed_statuses(phone, count: int) -> list[int]:
    """The statuses of `count` signed GETs of an unknown item on the phone's open connection
    (404 when served; 0 for a request that failed on the wire)."""
    statuses = []
    for _ in range(count):
        try:
            statuses.append(phone.signed("GET", "/v1/items/none").status_code)
        except httpx.HTTPError:
            statuses.append(0)
    return statuses


def new_connections_served(phone, count: int, http2: bool = True) -> int:
    """How many of `count` new connections of the phone (its id and key, one request each)
    were served: its signed GET answered 404."""
    served = 0
    for _ in range(count):
        fresh = Phone(phone.base_url, device_id=phone.device_id, key=phone.key, http2=http2)
        fresh.http.timeout = httpx.Timeout(10)
        try:
            served += fresh.signed("GET", "/v1/items/none").status_code == 404
        except httpx.HTTPError:
            pass
        finally:
            fresh.close()
    return served


def signed_get_latencies(phone, count: int) -> list[float]:
    """Seconds each of `count` signed GETs of an unknown item took the phone, sorted."""
    times = []
    for _ in range(count):
        started = time.monotonic()
        answer = phone.signed("GET", "/v1/items/none")
        times.append(time.monotonic() - started)
        if answer.status_code != 404:
            raise AssertionError(f"signed GET answered {answer.status_code}")
    return sorted(times)


def failure(error: httpx.HTTPError) -> str:
    """What a request of the phone met instead of an answer: "timeout", the receiver's reset of
    its HTTP/2 stream or connection with its code (RST_STREAM(REFUSED_STREAM), GOAWAY(NO_ERROR)),
    or the kind of error (WriteError: the receiver closed the connection while the body was being
    sent)."""
    if isinstance(error, httpx.TimeoutException):
        return "timeout"
    ended = re.search(r"(StreamReset|ConnectionTerminated) .*?error_code:(?:ErrorCodes\.)?(\w+)",
                      str(error))
    if not ended:
        return type(error).__name__
    frame = "RST_STREAM" if ended.group(1) == "StreamReset" else "GOAWAY"
    code = ended.group(2)
    return f"{frame}({h2.errors.ErrorCodes(int(code)).name if code.isdigit() else code})"


def timed(request) -> tuple[str, float]:
    """Runs a request of the phone: its status (or failure()) and the seconds taken."""
    started = time.monotonic()
    try:
        outcome = str(request().status_code)
    except httpx.HTTPError as error:
        outcome = failure(error)
    return outcome, time.monotonic() - started


def fresh_items(phone) -> dict[bool, bytes]:
    """Two 16 MiB items made on the phone's open connection, for new connections to send whole:
    the content of each, by whether HTTP/2 sends it."""
    create_batch(phone, "fresh")
    items = {}
    for http2 in (False, True):
        items[http2] = random_bytes(SIGNED_BODY_LIMIT)
        create_item(phone, fresh_item(http2), "fresh", items[http2],
                    f"Camera/{fresh_item(http2)}.jpg")
    return items


def fresh_item(http2: bool) -> str:
    return "fresh-h2" if http2 else "fresh-h1"


class FreshRange(typing.NamedTuple):
    protocol: str
    outcome: str  # the range's status, or what it met instead
    seconds: float
    verified: str  # the status of the item's verification afterwards


def new_connection_ranges(phone, items: dict[bool, bytes], timeout: float) -> list[FreshRange]:
    """The phone's first upload on a new connection from its own address, as after a restart:
    each of `items` (fresh_items()) sent whole as one range, over HTTP/1.1 and then over HTTP/2,
    on a connection that has not carried the phone's request yet, so that the receiver reads the
    whole body before it can check the signature; then each item's verification on the phone's
    open connection. Each request gives up after `timeout` seconds without progress."""
    ranges = []
    for http2, content in items.items():
        fresh = Phone(phone.base_url, device_id=phone.device_id, key=phone.key, http2=http2)
        fresh.http.timeout = httpx.Timeout(timeout)
        try:
            outcome, seconds = timed(lambda: send_range(fresh, fresh_item(http2), content, 0,
                                                        len(content) - 1))
        finally:
            fresh.close()
        verified, _ = timed(lambda: verify(phone, fresh_item(http2)))
        ranges.append(FreshRange("HTTP/2" if http2 else "HTTP/1.1", outcome, seconds, verified))
    return ranges
