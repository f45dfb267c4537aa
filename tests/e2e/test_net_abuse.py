"""Hostile network clients, unpaired and on loopback: the receiver's memory follows the bytes
it actually received and stays within its budgets, and every connection ends on its limits.

The receiver's timers are shortened for these tests (OSTREVO_TEST_TIMER_SCALE), so its
limits of 10, 30 and 60 s are 1, 3 and 6 s here. Memory is read from /proc/<pid>/status."""

import socket
import struct
import threading
import time

import h2.errors
import h2.exceptions
import h2.settings
import hpack
import httpx
import pytest

from abuse_clients import (MiB, SIGNED_BODY_LIMIT, declared_lengths, endless_chunk_framing,
                           flood_http2, idle_tcp_wave, memory_kib, raise_open_file_limit,
                           send_until_answered, tls_connection)
from h2_client import H2Client
from receiver_proc import Receiver
from upload_flow import create_batch, create_item, paired_phone, random_bytes, send_range, verify

# Marks this file for CTest as one of the long black-box tests.
CTEST_SLOW = True

SCALE = 0.1
HANDSHAKE = 10 * SCALE
HEAD = 30 * SCALE
PROGRESS = 60 * SCALE
IDLE = 60 * SCALE
CONNECTION_BODY_BUDGET = 256 * MiB
STREAM_INITIAL_WINDOW = 65535


@pytest.fixture()
def rx(tmp_path):
    with Receiver(tmp_path, env={"OSTREVO_TEST_TIMER_SCALE": str(SCALE)}) as receiver:
        yield receiver


def settled_rss_kib(rx) -> int:
    """Resident memory once the receiver served a request and stopped shrinking."""
    assert httpx.get(rx.url("/v1/health"), verify=False).status_code == 200
    deadline = time.monotonic() + 5
    rss = memory_kib(rx.pid, "VmRSS")
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = memory_kib(rx.pid, "VmRSS")
        if now >= rss:
            break
        rss = now
    return rss


def test_declared_lengths_reserve_no_memory(rx):
    connections = 100
    rest = settled_rss_kib(rx)
    socks = declared_lengths(rx, connections)
    try:
        assert httpx.get(rx.url("/v1/health"), verify=False).status_code == 200
        per_connection = (memory_kib(rx.pid, "VmHWM") - rest) / connections
        print(f"{connections} declared 16 MiB bodies: {per_connection:.0f} KiB per connection")
        assert per_connection < 1024
    finally:
        for sock in socks:
            sock.close()
    assert rx.alive()


@pytest.mark.parametrize("path", ["/v1/items/x/content", "/v1/health"], ids=["signed", "health"])
@pytest.mark.parametrize("framing", ["chunk-size line", "trailers"])
def test_endless_chunk_framing_ends_the_connection(rx, path, framing):
    rest = memory_kib(rx.pid, "VmRSS")
    head, filler = endless_chunk_framing(path, framing)
    with tls_connection(rx) as sock:
        sent, answer = send_until_answered(sock, head, filler, 256 * MiB, 10 * HEAD)
    assert answer.startswith(b"HTTP/1.1 400 "), answer[:200]
    # The server answered once its read buffer was full, and read little beyond that.
    assert sent <= 64 * MiB
    grown = memory_kib(rx.pid, "VmHWM") - rest
    print(f"{framing} on {path}: {sent >> 10} KiB sent, peak grew by {grown} KiB")
    assert grown < 64 * 1024
    assert httpx.get(rx.url("/v1/health"), verify=False).status_code == 200


def test_unauthenticated_http2_bodies_stay_within_the_budgets(rx, tmp_path):
    connections = 3
    with paired_phone(rx, tmp_path) as phone:
        content = random_bytes(4 * MiB)
        create_batch(phone, "b1")
        create_item(phone, "it1", "b1", content, "Camera/photo.jpg")
        rest = settled_rss_kib(rx)

        clients = [None] * connections
        sent = [0] * connections
        try:
            def attack(n):
                clients[n], sent[n] = flood_http2(rx, time.monotonic() + 60)

            threads = [threading.Thread(target=attack, args=(n,)) for n in range(connections)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=120)
            assert not any(thread.is_alive() for thread in threads)
            assert all(clients)

            # Every body stalls within the budgets; the phone's upload still completes.
            answer = send_range(phone, "it1", content, 0, len(content) - 1)
            assert answer.status_code == 200, answer.text
            assert verify(phone, "it1").json()["verification"] == "MATCH"
            assert (rx.receive_dir / "Camera/photo.jpg").read_bytes() == content

            peak = memory_kib(rx.pid, "VmHWM") - rest
            per_connection = CONNECTION_BODY_BUDGET + SIGNED_BODY_LIMIT + \
                100 * STREAM_INITIAL_WINDOW
            print(f"{connections} connections x 100 streams: {sum(sent) >> 20} MiB sent, "
                  f"receiver peak {peak >> 10} MiB above rest")
            # What the clients could send beyond the budgets is one window per stream.
            assert sum(sent) <= connections * (per_connection + 100 * MiB)
            assert peak * 1024 <= connections * per_connection + 2 * len(content) + 96 * MiB
        finally:
            for client in clients:
                if client:
                    client.close()
    assert rx.alive()


def wait_closed(client: H2Client, limit: float, every: float | None = None, poke=None) -> float:
    """Seconds until the server ends the connection (GOAWAY or close); fails past `limit`.
    `poke` runs every `every` seconds meanwhile."""
    started = time.monotonic()
    next_poke = started + every if every else None
    client.sock.settimeout(0.2)
    while time.monotonic() - started < limit:
        if next_poke and time.monotonic() >= next_poke:
            poke()
            next_poke += every
        try:
            client.pump()
        except (TimeoutError, socket.timeout):
            continue
        except (OSError, h2.exceptions.ProtocolError):
            return time.monotonic() - started
        if client.closed or client.terminated is not None:
            return time.monotonic() - started
    pytest.fail(f"the connection was still open after {limit} s")


def open_header_block(client: H2Client):
    """A request HEADERS frame without END_HEADERS, as raw bytes: the block never ends."""
    block = hpack.Encoder().encode([(":method", "GET"), (":path", "/v1/health"),
                                    (":scheme", "https"), (":authority", "localhost")])
    stream = client.conn.get_next_available_stream_id()
    frame = struct.pack(">I", len(block))[1:] + bytes([0x1, 0x1]) + struct.pack(">I", stream)
    client.sock.sendall(frame + block)


def test_http2_control_frames_do_not_keep_a_connection_open(rx):
    with H2Client(rx.host, rx.port) as client:
        stream = client.request("GET", "/v1/health")
        assert client.response(stream)["headers"][":status"] == "200"

        def ping():
            client.conn.ping(b"12345678")
            client.flush()

        # A PING every third of the idle limit: the connection closes on that limit anyway.
        waited = wait_closed(client, 2 * IDLE, IDLE / 3, ping)
    assert waited >= IDLE * 0.9


def test_http2_unfinished_header_block_ends_the_connection(rx):
    with H2Client(rx.host, rx.port) as client:
        # After a first request the connection would be idle only after 6 s.
        stream = client.request("GET", "/v1/health")
        assert client.response(stream)["headers"][":status"] == "200"
        open_header_block(client)
        waited = wait_closed(client, 2 * HEAD)
    assert HEAD * 0.9 <= waited < IDLE * 0.9


def test_http2_answers_behind_a_shut_window_are_reset(rx):
    with H2Client(rx.host, rx.port) as client:
        client.wait(lambda: client.remote_settings)
        client.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        client.flush()
        streams = [client.request("GET", "/v1/health") for _ in range(100)]
        waited = wait_closed(client, 2 * PROGRESS + IDLE)
        assert all(client.resets.get(s) == h2.errors.ErrorCodes.CANCEL for s in streams)
    assert waited >= PROGRESS * 0.9


def test_wave_of_idle_tcp_connections_leaves_no_memory_behind(rx):
    connections = min(2000, raise_open_file_limit() - 100)
    rest = settled_rss_kib(rx)
    # Each is closed at the handshake limit.
    idle_tcp_wave(rx, connections, 10 * HANDSHAKE)
    peak = memory_kib(rx.pid, "VmHWM") - rest
    assert peak > connections * 16, "the wave did not reach the receiver"
    deadline = time.monotonic() + 10
    while (after := memory_kib(rx.pid, "VmRSS")) > rest + 16 * 1024 and \
            time.monotonic() < deadline:
        time.sleep(0.2)
    print(f"{connections} idle connections: peak {peak >> 10} MiB above rest, "
          f"{(after - rest) >> 10} MiB after")
    assert after <= rest + 16 * 1024
    assert rx.alive()
