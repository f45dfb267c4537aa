"""HTTP/2 abuse: rapid stream resets and many stalled large uploads must neither stop the
service nor grow its memory without bound."""

import base64
import time

import h2.errors
import h2.exceptions
import httpx
import pytest

from abuse_clients import MiB, drain, first_windows, memory_kib
from h2_client import H2Client
from phone import Phone
from receiver_proc import Receiver
from upload_flow import create_batch, create_item, paired_phone, random_bytes, send_range

HEALTH = b'{"protocol_version":1,"service":"ostrevo-receiver"}'
MEMORY_BOUND_KIB = 1024 * 1024  # generous: what matters is that it is bounded at all


@pytest.fixture()
def rx(tmp_path):
    with Receiver(tmp_path) as receiver:
        yield receiver


def health_ok(rx) -> bool:
    r = httpx.get(rx.url("/v1/health"), verify=False, timeout=30)
    return r.status_code == 200 and r.content == HEALTH


def test_rapid_reset_flood(rx):
    resets = 0
    with H2Client(rx.host, rx.port) as client:
        try:
            for batch in range(50):
                for _ in range(100):
                    stream = client.request("GET", "/v1/health")
                    client.conn.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
                    resets += 1
                client.flush()
                if batch % 10 == 0:
                    assert health_ok(rx)
        except (OSError, ConnectionError):
            # Ending the abusive connection (GOAWAY and close) is an acceptable defence.
            pass
    assert resets >= 100
    assert rx.alive()
    assert health_ok(rx)
    peak = rx.peak_rss_kib()
    print(f"rapid reset: {resets} resets, receiver peak RSS {peak} KiB")
    assert peak < MEMORY_BOUND_KIB


def signed_looking_headers(length: int, device_id: str):
    """Headers that pass the signature check's head stage under a paired device's id, so the
    body is read before the signature is checked."""
    return [("content-length", str(length)), ("x-device-id", device_id),
            ("x-timestamp", str(int(time.time()))), ("x-nonce", "n"),
            ("x-signature", base64.b64encode(b"\0" * 256).decode())]


def test_stalled_large_uploads_stay_bounded(rx, tmp_path):
    body_size = 16 << 20
    per_stream = 1 << 20  # what each stream sends before it stalls
    with paired_phone(rx, tmp_path) as phone:
        device_id = phone.device_id
    clients = [H2Client(rx.host, rx.port) for _ in range(3)]
    try:
        streams = []
        for client in clients:
            client.wait(lambda: client.remote_settings)
            for i in range(100):
                streams.append((client, client.request(
                    "PUT", f"/v1/items/item{i}/content",
                    headers=signed_looking_headers(body_size, device_id),
                    end_stream=False)))
        sent_total = 0
        # Bodies from one address without a paired request share what they may hold: once a
        # window stays shut, the address's share is full, and later streams only fill what
        # their windows already allow. A connection whose streams all stopped may be closed to
        # make room for the others.
        patient = True
        closed = set()
        for client, stream in streams:
            if client in closed or client.closed:
                continue
            sent = 0
            deadline = time.monotonic() + (30 if patient else 0)
            shut_since = None
            while sent < per_stream and stream not in client.resets:
                room = min(client.conn.local_flow_control_window(stream),
                           client.conn.max_outbound_frame_size, per_stream - sent)
                if room <= 0:
                    now = time.monotonic()
                    shut_since = shut_since or now
                    if now > deadline or now - shut_since > 2:
                        patient = False
                        break
                    client.sock.settimeout(0.2)
                    try:
                        client.pump()
                    except TimeoutError:
                        pass
                    except OSError:
                        closed.add(client)
                        break
                    finally:
                        client.sock.settimeout(30)
                    continue
                shut_since = None
                try:
                    client.conn.send_data(stream, b"\1" * room)
                    client.flush()
                except h2.exceptions.StreamClosedError:
                    break  # reset by the receiver
                except OSError:
                    closed.add(client)
                    break
                sent += room
            sent_total += sent
        # Every stream is now stalled with a partial body; the service must go on.
        assert health_ok(rx)
        with httpx.Client(http2=True, verify=False) as other:
            assert other.get(rx.url("/v1/health")).content == HEALTH
        peak = rx.peak_rss_kib()
        print(f"stalled uploads: {len(streams)} streams, {sent_total >> 20} MiB sent, "
              f"receiver peak RSS {peak} KiB")
        assert peak < MEMORY_BOUND_KIB
    finally:
        for client in clients:
            client.close()
    assert rx.alive()
    assert health_ok(rx)


def test_unread_body_window_is_not_opened(rx):
    """A stream whose body nobody reads gets no more than its initial window."""
    with H2Client(rx.host, rx.port) as client:
        client.wait(lambda: client.remote_settings)
        stream = client.request("PUT", "/v1/items/x/content",
                                headers=[("content-length", str(16 << 20))], end_stream=False)
        window = client.conn.local_flow_control_window(stream)
        chunk = min(window, client.conn.max_outbound_frame_size)
        client.conn.send_data(stream, b"\0" * chunk)
        client.flush()
        assert client.response(stream)["headers"][":status"] == "401"
        client.wait(lambda: stream in client.resets)
        # No WINDOW_UPDATE arrived for the stream: its window only shrank by what was sent.
        assert client.conn.local_flow_control_window(stream) == window - chunk


def streams_held(clients, addresses: int) -> list[int]:
    """Streams of each address's open connections that the receiver has not reset."""
    held = [0] * addresses
    for client in clients:
        if not client.closed:
            address = int(client.sock.getsockname()[0].rsplit(".", 1)[1]) - 1
            held[address] += len([s for s in client.conn.streams if s not in client.resets])
    return held


def test_first_windows_under_the_phones_id_keep_to_their_addresses(rx, tmp_path):
    # 4 addresses x 16 connections x 100 uploads of 16 MiB under the phone's id with made-up
    # signatures, each sending its first window (64 KiB) and then nothing: 400 MiB that arrives
    # before anyone could ask for room. An address may hold 64 MiB of bodies and one body more;
    # a stream whose window finds no room is reset, and its bytes are dropped.
    addresses, per_address, window = 4, 16, 65535
    with paired_phone(rx, tmp_path) as phone:
        content = random_bytes(4 * MiB)
        create_batch(phone, "b1")
        create_item(phone, "it1", "b1", content, "Camera/photo.jpg")
        rest = memory_kib(rx.pid, "VmRSS")
        clients = first_windows(rx, addresses, per_address, phone.device_id)
        try:
            # A loaded receiver may still be taking the windows in: its resets may come late.
            deadline = time.monotonic() + 30
            while max(held := streams_held(clients, addresses)) * window > 64 * MiB + window \
                    and time.monotonic() < deadline:
                for client in clients:
                    try:
                        if not client.closed:
                            drain(client, 0.05)
                    except (OSError, h2.exceptions.ProtocolError):
                        client.closed = True
            grown = memory_kib(rx.pid, "VmRSS") - rest
            # The phone's first request on a new connection, unproven until its signature
            # checks, still finds room in its own address's share.
            fresh = Phone(phone.base_url, device_id=phone.device_id, key=phone.key)
            with fresh:
                answer = send_range(fresh, "it1", content, 0, len(content) - 1)
        finally:
            for client in clients:
                client.close()
    print(f"{addresses} x {per_address} connections of first windows: streams held per "
          f"address {held}, receiver grew by {grown >> 10} MiB; the phone's range "
          f"{answer.status_code}")
    assert answer.status_code == 200, answer.text
    for streams in held:
        assert streams * window <= 64 * MiB + window
    # The addresses' shares, the freed buffers kept for the next bodies (64 MiB), and the
    # connections and their streams' heads.
    assert grown * 1024 < addresses * 64 * MiB + 128 * MiB
    assert rx.alive()
