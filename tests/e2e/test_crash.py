"""The committed byte count survives a killed receiver: whatever was written after the last
commit is cut off when the upload resumes."""

import shutil
import signal

import pytest

from phone import Phone
from receiver_proc import Receiver, receiver_binary
from upload_flow import (create_batch, create_item, paired_phone, random_bytes, send_all,
                         send_range, verify)


def test_resume_after_kill_between_ranges(tmp_path):
    content = random_bytes(1_000_000)
    chunk = 256 * 1024
    rx = Receiver(tmp_path)
    with rx, paired_phone(rx, tmp_path) as phone:
        create_batch(phone, "b1")
        create_item(phone, "it1", "b1", content, "Camera/big.bin")
        for start in (0, chunk):
            answer = send_range(phone, "it1", content, start, start + chunk - 1)
            assert answer.status_code == 200, answer.text
        rx.proc.send_signal(signal.SIGKILL)
        rx.proc.wait(timeout=30)
        device_id, key = phone.device_id, phone.key

    partial = rx.receive_dir / ".ostrevo/partial/it1.part"
    with open(partial, "ab") as f:
        f.write(b"bytes of a range that was never committed")

    with Receiver(tmp_path) as rx2, Phone(rx2.url(), device_id=device_id, key=key) as phone:
        status = phone.signed("GET", "/v1/items/it1")
        assert status.json() == {"item_id": "it1", "received_bytes": 2 * chunk,
                                 "state": "RECEIVING"}
        assert send_all(phone, "it1", content, chunk, start=2 * chunk)["state"] == "RECEIVED"
        answer = verify(phone, "it1")
        assert answer.status_code == 200
        assert answer.json()["verification"] == "MATCH"
        assert (rx2.receive_dir / "Camera/big.bin").read_bytes() == content


def _calls_of_thread(log: str, marker: str) -> list[str]:
    """System calls of the thread that made the first call containing `marker`, in order."""
    lines = log.splitlines()
    first = next(line for line in lines if marker in line)
    tid = first.split()[0]
    return [line.split(None, 1)[1] for line in lines if line.split()[0] == tid]


def _index(calls: list[str], start: int, *needles: str) -> int:
    """Position of the first call from `start` on that contains every needle."""
    for i in range(start, len(calls)):
        if all(n in calls[i] for n in needles):
            return i
    raise AssertionError(f"no call with {needles} after call {start}")


def test_new_names_are_durable_before_the_commit(tmp_path, monkeypatch):
    """The directory entries of a new partial file and of a published file are flushed before
    the store records the bytes or the publication, so a crash cannot leave a committed count
    or a "PUBLISHED" item pointing at a name that vanished."""
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is not installed")
    log = tmp_path / "strace.log"
    wrapper = tmp_path / "traced-receiver"
    wrapper.write_text(f"#!/bin/sh\nexec {strace} -f -y -qq -o {log} "
                       "-e trace=openat,openat2,fsync,fdatasync,linkat,link,unlink,unlinkat "
                       f"{receiver_binary()} \"$@\"\n")
    wrapper.chmod(0o755)
    content = random_bytes(1000)
    real = receiver_binary()
    rx = Receiver(tmp_path, start=False)
    monkeypatch.setenv("OSTREVO_TEST_RECEIVER", str(wrapper))
    rx.start()
    monkeypatch.setenv("OSTREVO_TEST_RECEIVER", real)
    with rx, paired_phone(rx, tmp_path) as phone:
        create_batch(phone, "b1")
        create_item(phone, "it1", "b1", content, "Camera/new/it1.bin")
        create_item(phone, "it2", "b1", content, "Camera/it2.bin")
        assert send_range(phone, "it1", content, 0, 999).status_code == 200
        assert verify(phone, "it1").status_code == 200
        # As if an earlier attempt had created the file and died before its first commit.
        (rx.receive_dir / ".ostrevo/partial/it2.part").write_bytes(b"leftover")
        assert send_range(phone, "it2", content, 0, 999).status_code == 200
        rx.stop()

    partial_dir = str(rx.receive_dir / ".ostrevo/partial")
    calls = _calls_of_thread(log.read_text(), "it1.part")
    created = _index(calls, 0, "openat2(", "it1.part", "O_CREAT")
    dir_synced = _index(calls, created, "fsync(", partial_dir + ">")
    state_synced = _index(calls, created, "fsync(", str(rx.receive_dir / ".ostrevo") + ">")
    committed = _index(calls, created, "openat(", "managed.sqlite")
    assert max(dir_synced, state_synced) < committed

    calls = _calls_of_thread(log.read_text(), "it2.part")
    opened = _index(calls, 0, "openat2(", "it2.part")
    dir_synced = _index(calls, opened, "fsync(", partial_dir + ">")
    committed = _index(calls, opened, "openat(", "managed.sqlite")
    assert dir_synced < committed

    calls = _calls_of_thread(log.read_text(), " linkat(")
    linked = _index(calls, 0, "linkat(", "it1.part", "it1.bin")
    parent_synced = _index(calls, linked, "fsync(", str(rx.receive_dir / "Camera/new") + ">")
    new_dir_synced = _index(calls, linked, "fsync(", str(rx.receive_dir / "Camera") + ">")
    recorded = _index(calls, linked, "openat(", "managed.sqlite")
    removed = _index(calls, linked, "unlinkat(", "it1.part")
    assert max(parent_synced, new_dir_synced) < recorded < removed
