"""A disk that stops answering holds only the requests that wait for it. With an fdatasync in
the receive directory held (an LD_PRELOAD shim) on as many uploads as the receiver has event
loops, and at least enough to hold every thread of its blocking pool, health requests are still
answered, on fresh TLS connections of both protocols and beside a held upload on its own HTTP/2
connection, and so is a signed request on another item, before any held upload finishes."""

import hashlib
import os
import socket
import ssl
import time
from concurrent.futures import ThreadPoolExecutor, wait

import httpx
import pytest

from h2_client import H2Client
from phone import Phone
from receiver_proc import Receiver, stall_shim
from upload_flow import (content_range, create_batch, create_item, paired_phone, random_bytes,
                         send_range)

SIZE = 4096
# The receiver's blocking pool (kBlockingThreads): uploads beyond it wait in line for a thread
# rather than at the disk.
BLOCKING_THREADS = 16
# Every wait below is bounded by this; the shim itself lets go after 60 s.
BOUND = 30.0
HEALTH = {"protocol_version": 1, "service": "ostrevo-receiver"}


def lock_index(item_id: str) -> int:
    return hashlib.sha256(item_id.encode()).digest()[0] % 64


def items_on_distinct_locks(count: int) -> list[str]:
    """Item ids that never wait for each other's lock, so all their uploads reach the disk."""
    ids, taken = [], set()
    n = 0
    while len(ids) < count:
        item_id = f"held-{n}"
        n += 1
        if lock_index(item_id) not in taken:
            taken.add(lock_index(item_id))
            ids.append(item_id)
    return ids


def held_calls(log) -> int:
    return log.read_text().count("\n") if log.exists() else 0


def wait_until(condition, what: str) -> None:
    deadline = time.monotonic() + BOUND
    while not condition():
        assert time.monotonic() < deadline, f"not within {BOUND} s: {what}"
        time.sleep(0.02)


def fresh_health(rx, http2: bool) -> httpx.Response:
    """GET /v1/health on a new connection, so the TLS handshake is part of the request."""
    with httpx.Client(http2=http2, http1=not http2, verify=rx.ssl_context(),
                      timeout=BOUND) as client:
        return client.get(rx.url("/v1/health"))


def h2_upload(client: H2Client, phone: Phone, item_id: str, content: bytes) -> int:
    path = f"/v1/items/{item_id}/content"
    headers = phone.signed_headers("PUT", path, content) | content_range(0, len(content) - 1,
                                                                         len(content))
    stream_id = client.conn.get_next_available_stream_id()
    client.conn.send_headers(stream_id, [(":method", "PUT"), (":path", path),
                                         (":scheme", "https"), (":authority", "localhost"),
                                         *headers.items()])
    client.conn.send_data(stream_id, content, end_stream=True)
    client.flush()
    return stream_id


def test_held_disk_steps_leave_health_and_handshakes_answering(tmp_path):
    shim = stall_shim()
    if shim is None:
        pytest.skip("the stall shim is built and named by CTest")
    # The receiver inherits this process's processors: one event loop for each.
    loops = len(os.sched_getaffinity(0))
    count = max(loops, BLOCKING_THREADS)
    held = BLOCKING_THREADS
    release = tmp_path / "release"
    log = tmp_path / "held.log"
    rx = Receiver(tmp_path, start=False)
    rx.env |= {"LD_PRELOAD": shim, "OSTREVO_STALL_DIR": str(rx.receive_dir.resolve()),
               "OSTREVO_STALL_RELEASE": str(release), "OSTREVO_STALL_LOG": str(log)}
    rx.start()
    with rx, paired_phone(rx, tmp_path) as phone, ThreadPoolExecutor(count) as pool, \
            H2Client(rx.host, rx.port) as h2:
        create_batch(phone, "b1")
        *ids, idle_item = items_on_distinct_locks(count + 1)
        contents = {item_id: random_bytes(SIZE) for item_id in [*ids, idle_item]}
        for item_id, content in contents.items():
            create_item(phone, item_id, "b1", content, f"Camera/{item_id}.bin")

        def upload_on_own_connection(item_id):
            with Phone(rx.url(), device_id=phone.device_id, key=phone.key, http2=False) as own:
                return send_range(own, item_id, contents[item_id], 0, SIZE - 1)

        # One upload on the raw HTTP/2 connection, the others on HTTP/1.1 connections.
        h2_item, *other_items = ids
        h2_stream = h2_upload(h2, phone, h2_item, contents[h2_item])
        uploads = [pool.submit(upload_on_own_connection, item_id) for item_id in other_items]
        wait_until(lambda: held_calls(log) >= held, f"{held} held fdatasync calls")

        for http2 in (True, False):
            answer = fresh_health(rx, http2)
            assert answer.status_code == 200 and answer.json() == HEALTH
        with socket.create_connection((rx.host, rx.port), timeout=BOUND) as raw, \
                rx.ssl_context().wrap_socket(raw) as tls:
            assert tls.version() == "TLSv1.3"
        health_stream = h2.request("GET", "/v1/health")
        h2.wait(lambda: h2.responses.get(health_stream, {}).get("ended"), timeout=BOUND)
        assert h2.responses[health_stream]["headers"][":status"] == "200"
        idle = phone.signed("GET", f"/v1/items/{idle_item}")
        assert idle.json() == {"item_id": idle_item, "received_bytes": 0, "state": "PENDING"}

        # All of that was answered while every held upload was still waiting for its disk.
        assert not any(upload.done() for upload in uploads)
        assert h2_stream not in h2.responses
        assert held_calls(log) == held

        release.touch()
        done, _ = wait(uploads, timeout=BOUND)
        assert len(done) == len(uploads)
        for upload in uploads:
            assert upload.result().status_code == 200, upload.result().text
            assert upload.result().json()["state"] == "RECEIVED"
        h2.wait(lambda: h2.responses.get(h2_stream, {}).get("ended"), timeout=BOUND)
        assert h2.responses[h2_stream]["headers"][":status"] == "200"
        for item_id in ids:
            content = contents[item_id]
            status = phone.signed("GET", f"/v1/items/{item_id}").json()
            assert status == {"item_id": item_id, "received_bytes": SIZE, "state": "RECEIVED"}
            partial = rx.receive_dir / f".ostrevo/partial/{item_id}.part"
            assert partial.read_bytes() == content
