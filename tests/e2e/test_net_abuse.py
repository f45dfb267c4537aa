"""Hostile network clients, unpaired and on loopback: the receiver's memory follows the bytes
it actually received and stays within its budgets, and every connection ends on its limits.

The receiver's timers are shortened for these tests (OSTREVO_TEST_TIMER_SCALE), so its
limits of 10, 30 and 60 s are 1, 3 and 6 s here. Memory is read from /proc/<pid>/status."""

import os
import shutil
import socket
import sqlite3
import ssl
import subprocess
import struct
import threading
import time

import h2.errors
import h2.exceptions
import h2.settings
import hpack
import httpx
import pytest

from abuse_clients import (CONNECTIONS_PER_SOURCE, MiB, SIGNED_BODY_LIMIT, TcpHolders, certificate_flood,
                           declared_lengths, endless_chunk_framing, flood_http2, forged_range_head,
                           forged_uploads, fresh_item, fresh_items, held_heads, idle_tcp_wave,
                           large_heads, memory_kib, new_connection_ranges,
                           new_connections_served, pairing_body, pairing_flood, pairing_head,
                           raise_open_file_limit, refusal_flood, send_until_answered,
                           send_with_body, signed_get_latencies, signed_statuses,
                           source_address, StalledBodies, tls_connection, trickling_bodies,
                           trickling_uploads, unfinished_heads)
from h2_client import H2Client, connect_tcp
from receiver_proc import Receiver
from phone import Phone, new_invitation
from upload_flow import create_batch, create_item, paired_phone, random_bytes, send_range, verify

# Marks this file for CTest as one of the long black-box tests.
CTEST_SLOW = True

SCALE = 0.1
HANDSHAKE = 10 * SCALE
HEAD = 30 * SCALE
PROGRESS = 60 * SCALE
IDLE = 60 * SCALE
PAIRING_BODY = 5 * SCALE
CONNECTION_BODY_BUDGET = 256 * MiB
STREAM_INITIAL_WINDOW = 65535


@pytest.fixture()
def rx(tmp_path):
    with Receiver(tmp_path, env={"OSTREVO_TEST_TIMER_SCALE": str(SCALE)}) as receiver:
        yield receiver


@pytest.fixture()
def rx_real_timers(tmp_path):
    """A receiver with its own timers, for attacks that take the clients longer to set up than
    the shortened limits allow."""
    with Receiver(tmp_path) as receiver:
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


def test_declared_lengths_reserve_no_memory(rx, tmp_path):
    connections = 100
    # A paired device's id: the bodies are read before the signature is checked.
    with paired_phone(rx, tmp_path) as phone:
        device_id = phone.device_id
    rest = settled_rss_kib(rx)
    socks = declared_lengths(rx, connections, device_id)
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


@pytest.mark.parametrize("known", [False, True], ids=["unknown device", "known device"])
def test_unauthenticated_http2_bodies_stay_within_the_budgets(rx, tmp_path, known):
    connections = 3
    with paired_phone(rx, tmp_path) as phone:
        content = random_bytes(4 * MiB)
        create_batch(phone, "b1")
        create_item(phone, "it1", "b1", content, "Camera/photo.jpg")
        rest = settled_rss_kib(rx)
        # Without the key, only a paired device's id gets a body read at all.
        device_id = phone.device_id if known else "nobody"

        clients = [None] * connections
        sent = [0] * connections
        try:
            def attack(n):
                clients[n], sent[n] = flood_http2(rx, time.monotonic() + 60, device_id=device_id,
                                                  n=n)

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
            if not known:
                # Refused from their heads: each stream sent its first window and no more, and
                # nothing of it stayed.
                assert sum(sent) <= connections * 100 * STREAM_INITIAL_WINDOW
                assert peak * 1024 <= 2 * len(content) + 64 * MiB
            else:
                # What the clients could send beyond the budgets is one window per stream; freed
                # body buffers kept for reuse (64 MiB at most) lie outside the budgets.
                assert sum(sent) <= connections * (per_connection + 100 * MiB)
                assert peak * 1024 <= connections * per_connection + 2 * len(content) + \
                    (64 + 96) * MiB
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
    # A silent connection holds some 4 KiB: its socket and the wait for its first bytes.
    assert peak > connections * 2, "the wave did not reach the receiver"
    deadline = time.monotonic() + 10
    while (after := memory_kib(rx.pid, "VmRSS")) > rest + 16 * 1024 and \
            time.monotonic() < deadline:
        time.sleep(0.2)
    print(f"{connections} idle connections: peak {peak >> 10} MiB above rest, "
          f"{(after - rest) >> 10} MiB after")
    assert after <= rest + 16 * 1024
    assert rx.alive()


def test_silent_connections_hold_next_to_nothing(rx_real_timers):
    rx = rx_real_timers
    connections = min(1024, raise_open_file_limit() - 100)
    rest = settled_rss_kib(rx)
    descriptors = len(os.listdir(f"/proc/{rx.pid}/fd"))
    socks = [connect_tcp(rx.host, rx.port, 30, source_address(rx, n)) for n in range(connections)]
    try:
        # Every one accepted and waiting for its first bytes (each holds a descriptor).
        deadline = time.monotonic() + 5
        while len(os.listdir(f"/proc/{rx.pid}/fd")) < descriptors + connections:
            assert time.monotonic() < deadline, "the receiver did not accept them all"
            time.sleep(0.05)
        held = memory_kib(rx.pid, "VmRSS") - rest
        print(f"{connections} silent connections: {held / connections:.1f} KiB each")
        # Some 4 KiB each: the socket and the wait for its first bytes. A TLS stream and a read
        # buffer made at accept would hold over 90 KiB.
        assert held < connections * 32
    finally:
        for sock in socks:
            sock.close()
    assert rx.alive()


# Peers that hold no pairing, or only know a paired device's id, against a paired phone.

def phone_with_item(rx, tmp_path, size: int, http2: bool = True):
    phone = paired_phone(rx, tmp_path, http2=http2)
    content = random_bytes(size)
    create_batch(phone, "b1")
    create_item(phone, "it1", "b1", content, "Camera/photo.jpg")
    return phone, content


@pytest.mark.parametrize("known", [False, True], ids=["unknown device", "known device"])
def test_trickling_uploads_do_not_stall_a_phone(rx, tmp_path, known):
    # 12 connections x 100 uploads that send one byte per stream every 20 s (2 s here) and
    # never end: they would pin the body budget if each held room before its bytes came.
    phone, content = phone_with_item(rx, tmp_path, 4 * MiB, http2=False)
    rest = settled_rss_kib(rx)
    attackers = trickling_uploads(rx, 12, phone.device_id if known else "nobody", PROGRESS / 3)
    try:
        time.sleep(PROGRESS / 3)
        started = time.monotonic()
        answer = send_range(phone, "it1", content, 0, len(content) - 1)
        took = time.monotonic() - started
        print(f"{'known' if known else 'unknown'} id: the phone's 4 MiB range took {took:.2f} s")
        assert answer.status_code == 200, answer.text
        assert took < PROGRESS + 5
        assert memory_kib(rx.pid, "VmHWM") - rest < 256 * 1024
    finally:
        attackers.stop()
        phone.close()
    assert rx.alive()


def test_trickled_bodies_under_the_phones_id_keep_to_their_addresses(rx, tmp_path):
    # 4 addresses x 9 HTTP/1.1 uploads of 16 MiB under the phone's id with made-up signatures,
    # all but 1,000 bytes sent, then a byte every 20 s (2 s here). Their bodies are read before
    # the signature can be checked; an address may hold 64 MiB of them and one body more.
    addresses, per_address = 4, 9
    phone, content = phone_with_item(rx, tmp_path, 4 * MiB)
    rest = settled_rss_kib(rx)
    attackers = trickling_bodies(rx, addresses, per_address, phone.device_id, PROGRESS / 3)
    try:
        time.sleep(PROGRESS / 3)
        phone_sees_everything_served(phone, content)
        grown = memory_kib(rx.pid, "VmHWM") - rest
    finally:
        attackers.stop()
        phone.close()
    print(f"{addresses} x {per_address} trickled 16 MiB bodies: peak grew by {grown >> 10} MiB")
    # What the addresses may hold, with the freed buffers kept for the next bodies (64 MiB) and
    # buffers that grow by copying; held whole, the bodies would take 576 MiB and more. A body
    # that trickles gives way to one of its address that waits, having arrived at full speed, so
    # bodies turn over: what they free returns to the system every 256 MiB (kTrimChurnBytes).
    assert grown < addresses * (64 + 16) * 1024 + 256 * 1024
    assert rx.alive()


@pytest.mark.parametrize("known", [False, True], ids=["unknown device", "known device"])
def test_large_request_heads_are_bounded(rx, tmp_path, known):
    # 30 connections x 100 PUT streams, each head a 60 KiB header list of a few bytes on the
    # wire, its body never sent: what the heads hold stays within the head budget.
    connections = 30
    phone = paired_phone(rx, tmp_path)
    rest = settled_rss_kib(rx)
    attackers = large_heads(rx, connections, phone.device_id if known else "nobody")
    try:
        time.sleep(1)
        grown = memory_kib(rx.pid, "VmHWM") - rest
        print(f"{'known' if known else 'unknown'} id: heads of {connections} x 100 streams, "
              f"peak grew by {grown >> 10} MiB")
        # 1 MiB of heads per connection, and what a connection holds besides.
        assert grown < connections * 3 * 1024
        # The phone still gets its answers.
        assert phone.signed("GET", "/v1/items/none").status_code == 404
        refused = attackers.counts()
    finally:
        attackers.stop()
        phone.close()
    print(f"{refused} streams refused")
    if known:
        assert refused > 0, "no stream was refused"
    assert rx.alive()


@pytest.mark.parametrize("flood", ["refusals", "certificate"])
def test_keyless_floods_keep_off_the_phones_work(rx, tmp_path, flood):
    # 30 connections keep 100 requests in flight that need no key: signed-looking GETs of
    # devices that were never paired (each refused from its head), or the certificate's
    # fingerprint (answered from memory). The phone's requests do not wait behind them.
    phone = paired_phone(rx, tmp_path)
    idle = signed_get_latencies(phone, 20)
    # Two attacking processes, the two processors CTest gives this file; bench_abuse floods
    # harder. That no refusal reaches the store is asserted in the signature check's own tests.
    attackers = (refusal_flood(rx, 30, processes=2) if flood == "refusals"
                 else certificate_flood(rx, 30, processes=2))
    try:
        time.sleep(1)
        before = attackers.counts()
        flooded_started = time.monotonic()
        flooded = signed_get_latencies(phone, 20)
        rate = (attackers.counts() - before) / (time.monotonic() - flooded_started)
    finally:
        attackers.stop()
        phone.close()
    print(f"phone's signed GET: median {idle[10] * 1000:.1f} ms idle, {flooded[10] * 1000:.1f} ms "
          f"(worst {flooded[-1] * 1000:.1f} ms) under {rate:.0f} {flood}/s")
    assert rate > 100, "the flood did not reach the receiver"
    assert flooded[10] < 3 * idle[10] + 0.05
    assert flooded[-1] < 1
    assert rx.alive()


def phone_sees_everything_served(phone, content: bytes):
    """The phone's view during an attack: its signed requests on its open connection, new
    connections, a 4 MiB range and its verification."""
    statuses = signed_statuses(phone, 40)
    served = new_connections_served(phone, 5)
    answer = send_range(phone, "it1", content, 0, len(content) - 1)
    checked = verify(phone, "it1")
    print(f"phone: {statuses.count(404)} of {len(statuses)} signed GETs served, "
          f"{served} of 5 new connections, range {answer.status_code}, "
          f"verify {checked.status_code}")
    assert statuses == [404] * len(statuses)
    assert served == 5
    assert answer.status_code == 200, answer.text
    assert checked.status_code == 200 and checked.json()["verification"] == "MATCH"


def test_pairing_floods_leave_the_phone_and_a_new_phone_served(rx, tmp_path):
    # Pairing attempts with a wrong secret, as fast as the receiver answers them: 3 connections
    # of 100 streams from one address, and 16 more from four others.
    phone, content = phone_with_item(rx, tmp_path, 4 * MiB)
    one_address = pairing_flood(rx, 3, processes=1)
    others = pairing_flood(rx, 16, stride=8, processes=1)
    try:
        time.sleep(1)
        phone_sees_everything_served(phone, content)
        # A new phone that scans the code now pairs from its own address, and is served at once.
        newcomer = Phone(rx.url())
        started = time.monotonic()
        answer = newcomer.pair(*new_invitation(tmp_path))
        took = time.monotonic() - started
        first = newcomer.signed("GET", "/v1/items/none")
        newcomer.close()
        attempts = one_address.counts() + others.counts()
    finally:
        one_address.stop()
        others.stop()
        phone.close()
    print(f"{attempts} pairing attempts answered; a new phone paired in {took:.2f} s")
    assert attempts > 1000, "the flood did not reach the receiver"
    assert answer.status_code == 200, answer.text
    assert took < 10
    assert first.status_code == 404
    assert rx.alive()


def test_wrong_pairing_ids_from_many_addresses_leave_new_devices_served(rx, tmp_path):
    # A device paired through a second receiver on the same state directory (as when the
    # desktop runs one too), and a new phone's invitation printed by `pair`: both made in other
    # processes.
    with Receiver(tmp_path / "second", env={"OSTREVO_STATE_DIR": str(rx.state_dir),
                                             "OSTREVO_TEST_TIMER_SCALE": str(SCALE)}) as second:
        elsewhere = paired_phone(second, tmp_path)
    invitation = new_invitation(tmp_path)
    # 128 addresses, twice the store lane's keyless places, one HTTP/2 connection each, every
    # one keeping its address's 4 places for work that needs no key filled with attempts for a
    # session that does not exist.
    attackers = pairing_flood(rx, 128, stride=CONNECTIONS_PER_SOURCE, in_flight=4)
    newcomer = Phone(rx.url())
    here = Phone(rx.url(), device_id=elsewhere.device_id, key=elsewhere.key)
    try:
        deadline = time.monotonic() + 60
        while attackers.counts() < 1000 and time.monotonic() < deadline:
            time.sleep(0.1)
        flooded = attackers.counts()
        # The store is slow for a moment (another process holds its write lock): whatever waits
        # in the store lane for it piles up there meanwhile.
        lock = sqlite3.connect(rx.state_dir / "managed.sqlite", isolation_level=None,
                               check_same_thread=False)
        lock.execute("BEGIN IMMEDIATE")
        release = threading.Timer(2, lock.execute, ("ROLLBACK",))
        release.start()
        # The device's first signed request here, while the new phone pairs from its own
        # address, trying again 0.2 s after each 503 as the app does.
        first = {}
        request = threading.Thread(target=lambda: first.update(
            answer=here.signed("GET", "/v1/items/none")))
        request.start()
        busy = 0
        while (answer := newcomer.pair(*invitation)).status_code == 503 and busy < 50:
            busy += 1
            time.sleep(0.2)
        request.join()
        release.join()
        lock.close()
        newcomer_first = newcomer.signed("GET", "/v1/items/none")
    finally:
        attackers.stop()
        newcomer.close()
        here.close()
        elsewhere.close()
    print(f"{flooded} wrong attempts answered before the phones came; the new phone got "
          f"{busy} 503s, then {answer.status_code}; the device paired elsewhere got "
          f"{first['answer'].status_code}")
    assert flooded >= 1000, "the flood did not reach the receiver"
    assert answer.status_code == 200, answer.text
    assert busy <= 3
    assert newcomer_first.status_code == 404
    assert first["answer"].status_code == 404
    assert rx.alive()


def test_stalled_pairing_bodies_hold_what_the_body_budget_counts(rx, tmp_path):
    # 48 addresses x 4 HTTP/1.1 connections, each declaring a 2 MiB pairing body, sending 1 MiB
    # and one byte of it at once and then nothing, and starting again as soon as the body's
    # deadline ends it. Each body holds the 2 MiB buffer it is counted for; the read buffers
    # beside it, and what the bodies before it freed, must not add as much again.
    connections = 48 * 4
    phone, content = phone_with_item(rx, tmp_path, 4 * MiB)
    rest = settled_rss_kib(rx)
    attack = StalledBodies(rx, 48, 4, pairing_head(), MiB + 1)
    try:
        # Every connection's body was cut at its deadline three times over.
        deadline = time.monotonic() + 120
        while attack.figures()["cycles"] < 3 * connections and time.monotonic() < deadline:
            time.sleep(0.2)
        cycles = attack.figures()["cycles"]
        phone_sees_everything_served(phone, content)
        peak = memory_kib(rx.pid, "VmHWM") - rest
    finally:
        attack.stop()
        phone.close()
    print(f"{connections} stalled pairing bodies, {cycles} cut: receiver peak "
          f"{peak >> 10} MiB above rest")
    assert cycles >= 3 * connections, "the attack did not reach the receiver"
    # Each connection's counted body and some 200 KiB of its own (TLS, buffers, handshake), the
    # 64 MiB of kept body buffers, the phone's range, and a margin for the allocator.
    assert peak * 1024 <= connections * (2 * MiB + 256 * 1024) + (64 + 2 * 4 + 64) * MiB
    assert rx.alive()


def wait_until(reached, within: float, what: str):
    deadline = time.monotonic() + within
    while not reached():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def stalled_bodies(addresses: int, per_address: int, head, sent: int, every: float | None = None):
    """HTTP/1.1 bodies from many addresses that stop after `sent` bytes (or go on a byte every
    `every` seconds), each reopened when the receiver ends it; started once each was sent."""
    def start(rx, phone):
        attack = StalledBodies(rx, addresses, per_address, head(phone), sent, every)
        wait_until(lambda: attack.figures()["sent"] >= addresses * per_address, 60,
                   "the attack did not reach the receiver")
        return attack
    return start


def uploads_from_the_phones_address(rx, phone):
    attack = trickling_uploads(rx, 12, phone.device_id, PROGRESS / 3, alongside_phone=True,
                               reopen=True)
    wait_until(lambda: attack.counts() > 0, 60, "no upload was taken in")
    return attack


# Holders of the body budget that keep a little each and make no progress: together more than
# the part that connections without a paired request share (384 MiB, whatever the timers), or
# all of the phone's address's share; each with the receiver whose timers it needs.
STALLED_HOLDERS = {
    # 128 addresses, one 16 MiB range of the phone's item each under its id with a made-up
    # signature: 3 MiB at once (a 4 MiB buffer, 512 MiB in all), then a byte every 10 s (1 s
    # here).
    "forged ranges": ("rx", stalled_bodies(
        128, 1, lambda phone: forged_range_head(phone.device_id, fresh_item(False)), 3 * MiB,
        every=10 * SCALE)),
    # 256 addresses, one 2 MiB pairing body each sent as far as 1 MiB and a byte (512 MiB in
    # all). With the pairing body's deadline shortened, they would be cut before they filled
    # the part.
    "pairing bodies": ("rx_real_timers", stalled_bodies(
        256, 1, lambda phone: pairing_head(), MiB + 1)),
    "pairing bodies, 4 per address": ("rx_real_timers", stalled_bodies(
        64, 4, lambda phone: pairing_head(), MiB + 1)),
    # 12 HTTP/2 connections from the phone's own address x 100 uploads under its id, one byte
    # per stream every 20 s (2 s here), each reset one started again.
    "uploads from the phone's address": ("rx", uploads_from_the_phones_address),
}


@pytest.mark.parametrize("timers, attack", STALLED_HOLDERS.values(), ids=STALLED_HOLDERS)
def test_stalled_holders_give_way_to_a_phones_first_upload(request, tmp_path, timers, attack):
    # The phone's first upload on a new connection (a restart, another network): its body is
    # read whole before its signature can be checked, so until then it takes its room as any
    # peer's does. Whoever holds room without sending gives it back, not the phone at full
    # speed, on either protocol.
    rx = request.getfixturevalue(timers)
    phone, content = phone_with_item(rx, tmp_path, 4 * MiB)
    items = fresh_items(phone)
    attackers = attack(rx, phone)
    try:
        # The phone comes while the attack holds its room, not as it starts.
        time.sleep(3)
        ranges = new_connection_ranges(phone, items, 10 * PROGRESS)
        print("the phone's new connections: " + "; ".join(
            f"{r.protocol} range {r.outcome} in {r.seconds:.2f} s, verify {r.verified}"
            for r in ranges))
        assert [(r.protocol, r.outcome, r.verified) for r in ranges] == \
            [("HTTP/1.1", "200", "200"), ("HTTP/2", "200", "200")]
        phone_sees_everything_served(phone, content)
    finally:
        attackers.stop()
        phone.close()
    assert rx.alive()


def test_full_speed_pairing_flood_leaves_the_phone_served(rx, tmp_path):
    # 32 connections x 100 pairing attempts with a wrong id, answered as fast as the receiver
    # can (h2load): the flood's reads take turns on the loops with the phone's connection, and
    # the phone's requests, new connections and range are all served meanwhile.
    h2load = shutil.which("h2load")
    if h2load is None:
        pytest.skip("h2load (nghttp2-client) is not installed")
    phone, content = phone_with_item(rx, tmp_path, 4 * MiB)
    body = tmp_path / "confirm.json"
    body.write_bytes(pairing_body())
    flood = subprocess.Popen([h2load, "-D", "60", "-t", "2", "-c", "32", "-m", "100",
                              "-d", str(body), "-H", "content-type: application/json",
                              rx.url("/v1/pair/confirm")],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        time.sleep(1)
        phone_sees_everything_served(phone, content)
        flooding = flood.poll() is None
    finally:
        flood.terminate()
        out = flood.communicate(timeout=30)[0]
        phone.close()
    assert flooding, f"the flood ended before the phone was done: {out[-400:]}"
    assert rx.alive()


def test_pairing_attempts_are_few_per_address_and_short(rx):
    # Attempts whose bodies never come: an address has four places, and each is free again once
    # its body is late.
    body = pairing_body()
    headers = [("content-type", "application/json"), ("content-length", str(len(body)))]
    with H2Client(rx.host, rx.port) as client:
        started = time.monotonic()
        held = [client.request("POST", "/v1/pair/confirm", headers, end_stream=False)
                for _ in range(4)]
        extra = client.request("POST", "/v1/pair/confirm", headers, end_stream=False)
        assert client.response(extra)["headers"][":status"] == "503"
        for stream in held:
            client.response(stream, timeout=10 * PAIRING_BODY)
        waited = time.monotonic() - started
        assert all(client.resets.get(s) == h2.errors.ErrorCodes.CANCEL for s in held)
        # The places are free again.
        again = send_with_body(client, "POST", "/v1/pair/confirm", headers, body)
        assert client.response(again)["headers"][":status"] == "401"
    assert PAIRING_BODY * 0.9 <= waited < PROGRESS


@pytest.mark.parametrize("sent", [100, 70_000, MiB + 1])
def test_late_pairing_body_on_http1_is_answered_before_the_close(rx, sent):
    # A pairing attempt declaring a 2 MiB body (the record limit) sends part of it, then stops.
    # Past the body's deadline the client reads a 400, not a bare close or a reset.
    with tls_connection(rx, alpn=["http/1.1"]) as sock:
        sock.sendall(pairing_head() + b" " * sent)
        started = time.monotonic()
        sock.settimeout(10 * PAIRING_BODY)
        answer = b""
        try:
            while chunk := sock.recv(65536):
                answer += chunk
        except (ConnectionResetError, ssl.SSLError) as error:
            pytest.fail(f"the connection ended with {error!r} after {answer[:100]!r}")
        waited = time.monotonic() - started
    assert answer.startswith(b"HTTP/1.1 400 "), answer[:200]
    assert b"\r\nconnection: close\r\n" in answer.lower()
    assert PAIRING_BODY * 0.9 <= waited


def test_wrong_signatures_under_the_phones_id_never_fail_the_phone(rx, tmp_path):
    # A peer that knows the phone's id but not its key: header-only GETs on one connection and
    # 1 KiB uploads on two more, each with a made-up signature.
    phone, content = phone_with_item(rx, tmp_path, 4 * MiB)
    gets = refusal_flood(rx, 1, processes=1, device_id=phone.device_id)
    puts = forged_uploads(rx, 2, phone.device_id, processes=1)
    try:
        time.sleep(1)
        phone_sees_everything_served(phone, content)
        refused = gets.counts() + puts.counts()
    finally:
        gets.stop()
        puts.stop()
        phone.close()
    print(f"{refused} forged requests answered")
    assert refused > 1000, "the flood did not reach the receiver"
    assert rx.alive()


def test_full_connection_slots_make_room_for_the_phone(rx_real_timers, tmp_path):
    # 65 addresses x 64 TCP connections that never start TLS and come back as soon as they are
    # closed: more than the 4,096 the receiver keeps open at once. With the receiver's own
    # timers the slots stay full for the handshake's 10 s.
    if raise_open_file_limit() < 4160 + 500:
        pytest.skip("not enough descriptors for the attack")
    rx = rx_real_timers
    phone, content = phone_with_item(rx, tmp_path, 4 * MiB)
    holders = TcpHolders(rx, 65, 64)
    try:
        time.sleep(2)
        served = new_connections_served(phone, 15)
        range_answer = send_range(phone, "it1", content, 0, len(content) - 1)
        reconnects = holders.reconnects
    finally:
        holders.stop()
        phone.close()
    print(f"{served} of 15 new connections served; {reconnects} attacker connections closed")
    assert reconnects > 0, "the attack did not fill the slots"
    assert served >= 14
    assert range_answer.status_code == 200
    assert rx.alive()


@pytest.mark.parametrize("pairing", [False, True], ids=["uploads", "pairing attempts"])
def test_held_heads_leave_the_phone_room(rx_real_timers, tmp_path, pairing):
    # 5 addresses x 32 connections x 100 streams whose heads are 60 KiB header lists, bodies
    # never sent: uploads under the phone's id, or pairing attempts. Kept whole, they would fill
    # the head budget.
    rx = rx_real_timers
    phone, content = phone_with_item(rx, tmp_path, 4 * MiB)
    rest = settled_rss_kib(rx)
    attackers = large_heads(rx, 160, phone.device_id, pairing=pairing, processes=4)
    try:
        time.sleep(1)
        grown = memory_kib(rx.pid, "VmHWM") - rest
        phone_sees_everything_served(phone, content)
    finally:
        attackers.stop()
        phone.close()
    print(f"heads of 160 x 100 streams: peak grew by {grown >> 10} MiB")
    # What peers without a pairing keep of their heads: 1 MiB per address, and what each
    # connection holds besides.
    assert grown < 5 * 1024 + 160 * 512
    assert rx.alive()


def test_heads_from_many_addresses_leave_a_new_connection_room(rx_real_timers, tmp_path):
    # 130 addresses, each keeping 20 uploads open under the phone's id whose heads hold 60 KB,
    # bodies never sent, and sending each refused one again: more than the 96 MiB that
    # connections without a paired request may hold together.
    rx = rx_real_timers
    phone, _ = phone_with_item(rx, tmp_path, 1024)
    attackers = held_heads(rx, 130, phone.device_id)
    try:
        time.sleep(4)
        served = new_connections_served(phone, 15)
        closed = attackers.counts()
    finally:
        attackers.stop()
        phone.close()
    print(f"{served} of 15 new connections served; {closed} attacker connections closed")
    # An address that held the most gave way: the part they share was full.
    assert closed > 0
    assert served == 15
    assert rx.alive()


def test_unfinished_http1_heads_count_in_the_head_budget(rx, tmp_path):
    # 10 addresses x 32 connections, each holding a 63 KiB request head that never ends.
    phone, content = phone_with_item(rx, tmp_path, 4 * MiB, http2=False)
    rest = settled_rss_kib(rx)
    holders = unfinished_heads(rx, 320, 63 * 1024, HEAD / 10)
    try:
        time.sleep(HEAD / 3)
        grown = memory_kib(rx.pid, "VmHWM") - rest
        refused = holders.refused
        phone_sees_everything_served(phone, content)
    finally:
        holders.stop()
        phone.close()
    print(f"320 unfinished 63 KiB heads: {refused} refused, peak grew by {grown >> 10} MiB")
    # An address holds 1 MiB of heads: some 16 of its 32 connections.
    assert refused >= 320 - 10 * 17
    assert rx.alive()


def test_connections_from_one_address_are_capped(rx):
    # One address may hold 64 connections; the next is closed as soon as it is accepted.
    socks = [tls_connection(rx) for _ in range(64)]
    try:
        with pytest.raises((ConnectionError, ssl.SSLError)):
            tls_connection(rx).recv(1)
        # Another address is still served, and a freed place serves its own address again.
        assert httpx.get(rx.url("/v1/health"), verify=False).status_code == 200
        socks.pop().close()
        deadline = time.monotonic() + 2 * HANDSHAKE
        while True:
            try:
                with tls_connection(rx) as sock:
                    sock.sendall(b"GET /v1/health HTTP/1.1\r\nhost: x\r\n"
                                 b"connection: close\r\n\r\n")
                    assert sock.recv(100).startswith(b"HTTP/1.1 200")
                break
            except (ConnectionError, ssl.SSLError):
                # The receiver may not have seen the close yet.
                assert time.monotonic() < deadline, "the freed place was not given back"
    finally:
        for sock in socks:
            sock.close()
