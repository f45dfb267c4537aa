"""Another program changes what lies under the receive directory while the receiver works: it
swaps names for symbolic links to places outside, or puts named pipes where files belong. The
receiver must never write or publish outside the receive directory, must answer every request,
and must go on once the names are back to normal."""

from __future__ import annotations

import collections
import ctypes
import multiprocessing
import os
import pathlib
import random
import time
from concurrent.futures import ThreadPoolExecutor

import httpx

from phone import Phone, client
from receiver_proc import Receiver
from upload_flow import (create_batch, create_item, paired_phone, random_bytes, send_all,
                         send_range, verify)

# A refused file answers at once; a receiver that waits for the other end of a pipe never does.
ANSWER_TIMEOUT = 10.0

_AT_FDCWD = -100
_RENAME_EXCHANGE = 2


def _exchange(libc, a: bytes, b: bytes) -> None:
    if libc.renameat2(_AT_FDCWD, a, _AT_FDCWD, b, _RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), a)


def _keep_exchanging(a: bytes, b: bytes, started, stop, seconds: float,
                     missing_ok: bool, pause: float) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    deadline = time.monotonic() + seconds
    started.set()
    while not stop.is_set() and time.monotonic() < deadline:
        for _ in range(64):
            try:
                _exchange(libc, a, b)
            except FileNotFoundError:
                if not missing_ok:
                    raise
            if pause:
                time.sleep(random.uniform(0, pause))


class Exchanger:
    """Swaps the entries of two names in one folder over and over, in a process of its own, so
    that each name holds one or the other at unpredictable moments (renameat2 with
    RENAME_EXCHANGE: both names exist at every moment). Stops when the block ends or after
    `seconds`; then each name holds what it held at the start. With `missing_ok` the receiver
    may remove one of the names meanwhile: the exchanges then fail and the names stay as they
    are. With `pause`, each exchange is followed by a random pause of up to that many seconds,
    so that some steps of the receiver also fall between two exchanges."""

    def __init__(self, a: pathlib.Path, b: pathlib.Path, seconds: float = 20.0,
                 missing_ok: bool = False, pause: float = 0.0):
        self.a, self.b = os.fsencode(a), os.fsencode(b)
        self.seconds = seconds
        self.missing_ok = missing_ok
        self.pause = pause
        self.a_inode = os.lstat(a).st_ino

    def __enter__(self) -> "Exchanger":
        context = multiprocessing.get_context("fork")
        self.stop = context.Event()
        started = context.Event()
        self.process = context.Process(
            target=_keep_exchanging,
            args=(self.a, self.b, started, self.stop, self.seconds, self.missing_ok, self.pause),
            daemon=True)
        self.process.start()
        assert started.wait(ANSWER_TIMEOUT), "the exchanging process did not start"
        return self

    def __exit__(self, *exc) -> None:
        self.stop.set()
        self.process.join(ANSWER_TIMEOUT)
        if self.process.is_alive():
            self.process.kill()
            self.process.join(ANSWER_TIMEOUT)
        if self.missing_ok and not (os.path.lexists(self.a) and os.path.lexists(self.b)):
            return
        if os.lstat(self.a).st_ino != self.a_inode:
            _exchange(ctypes.CDLL(None, use_errno=True), self.a, self.b)


def test_partial_file_swapped_for_a_link_while_ranges_arrive(tmp_path):
    content = random_bytes(1000)
    outside = tmp_path / "outside.bin"
    outside_bytes = random_bytes(100_000)
    outside.write_bytes(outside_bytes)
    with Receiver(tmp_path) as rx, paired_phone(rx, tmp_path) as phone:
        create_batch(phone, "b1")
        create_item(phone, "p", "b1", content, "Camera/p.jpg")
        assert send_range(phone, "p", content, 0, 9).status_code == 200
        partial_dir = rx.receive_dir / ".ostrevo/partial"
        link = partial_dir / "p.link"
        os.symlink(outside, link)

        # 10-byte ranges while the partial file's name keeps turning into a link to the file
        # outside and back; each range either lands in the partial file or is refused.
        answers = collections.Counter()
        committed = 10
        with Exchanger(partial_dir / "p.part", link):
            for _ in range(60):
                answer = send_range(phone, "p", content, committed, committed + 9)
                answers[answer.status_code] += 1
                if answer.status_code == 200:
                    committed += 10
        assert outside.read_bytes() == outside_bytes
        assert set(answers) <= {200, 400}, answers
        assert answers[400] > 0, "the link was never met"

        link.unlink()
        assert phone.signed("GET", "/v1/items/p").json()["received_bytes"] == committed
        assert send_all(phone, "p", content, len(content), start=committed)["state"] == "RECEIVED"
        assert verify(phone, "p").status_code == 200
        assert (rx.receive_dir / "Camera/p.jpg").read_bytes() == content
        assert outside.read_bytes() == outside_bytes


def test_partial_file_swapped_for_a_link_during_verification(tmp_path):
    outside = tmp_path / "outside.bin"
    outside_bytes = random_bytes(1000)
    outside.write_bytes(outside_bytes)
    contents = {f"s{n}": random_bytes(64 * 1024 + n) for n in range(12)}
    with Receiver(tmp_path) as rx, paired_phone(rx, tmp_path) as phone:
        create_batch(phone, "b1")
        partial_dir = rx.receive_dir / ".ostrevo/partial"
        answers = collections.Counter()
        for item_id, content in contents.items():
            create_item(phone, item_id, "b1", content, f"Camera/{item_id}.jpg")
            send_all(phone, item_id, content, len(content))
            link = partial_dir / f"{item_id}.link"
            os.symlink(outside, link)
            target = rx.receive_dir / f"Camera/{item_id}.jpg"

            # The partial file and a link to a file outside keep trading names, between the
            # path check, the hashing and the link; a match removes one of the two names. A
            # link made of the name after the file was read is a changed file (422). Every
            # exchange changes the file's ctime, so a match needs a hash that falls between two
            # of them: the exchanges pause now and then, as a busy machine would make them.
            with Exchanger(partial_dir / f"{item_id}.part", link, missing_ok=True, pause=0.005):
                for _ in range(40):
                    answer = verify(phone, item_id)
                    answers[answer.status_code] += 1
                    assert not target.is_symlink(), (item_id, answer.status_code)
                    if answer.status_code == 200:
                        assert target.read_bytes() == content, item_id
                        break
                    assert not target.exists(), (item_id, answer.status_code)
            state = phone.signed("GET", f"/v1/items/{item_id}").json()["state"]
            assert state == ("PUBLISHED" if answer.status_code == 200 else "RECEIVED"), item_id
        assert set(answers) <= {200, 400, 422}, answers
        assert answers[400] > 0, "the link was never met"
        assert answers[200] > 0, "no verification ever matched"
        assert outside.read_bytes() == outside_bytes


def test_folder_swapped_for_a_link_during_verification(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    contents = {f"v{n}": random_bytes(64 * 1024 + n) for n in range(8)}
    with Receiver(tmp_path) as rx, paired_phone(rx, tmp_path) as phone:
        create_batch(phone, "b1")
        for item_id, content in contents.items():
            create_item(phone, item_id, "b1", content, f"DCIM/sub/{item_id}.jpg")
            send_all(phone, item_id, content, len(content))
        dcim = rx.receive_dir / "DCIM"
        dcim.mkdir()
        link = rx.receive_dir / "DCIM-link"
        os.symlink(outside, link)

        # The folder of the targets keeps turning into a link to a folder outside and back,
        # between the path check, the hashing, the making of "sub" and the link.
        answers = collections.Counter()
        pending = list(contents)
        with Exchanger(dcim, link):
            for attempt in range(80):
                if not pending:
                    break
                item_id = pending[attempt % len(pending)]
                answer = verify(phone, item_id)
                answers[answer.status_code] += 1
                if answer.status_code == 200:
                    pending.remove(item_id)
        assert list(outside.iterdir()) == []
        assert set(answers) <= {200, 400}, answers
        assert answers[400] > 0, "the link was never met"

        link.unlink()
        for item_id in pending:
            assert verify(phone, item_id).status_code == 200
        for item_id, content in contents.items():
            assert (dcim / "sub" / f"{item_id}.jpg").read_bytes() == content
            assert phone.signed("GET", f"/v1/items/{item_id}").json()["state"] == "PUBLISHED"
            assert not (rx.receive_dir / f".ostrevo/partial/{item_id}.part").exists()
        assert list(outside.iterdir()) == []


def test_named_pipes_at_partial_files_are_refused_while_the_service_answers(tmp_path):
    # One more upload than the receiver has worker threads (one per processor).
    count = (os.cpu_count() or 1) + 1
    content = random_bytes(100)
    ids = [f"pipe-{n}" for n in range(count)]
    with Receiver(tmp_path) as rx, paired_phone(rx, tmp_path) as phone:
        create_batch(phone, "b1")
        for item_id in ids:
            create_item(phone, item_id, "b1", content, f"Camera/{item_id}.jpg")
        partial_dir = rx.receive_dir / ".ostrevo/partial"
        partial_dir.mkdir(parents=True)
        for item_id in ids:
            os.mkfifo(partial_dir / f"{item_id}.part")

        def upload(item_id: str) -> int | str:
            with Phone(rx.url(), device_id=phone.device_id, key=phone.key) as own:
                own.http.timeout = httpx.Timeout(ANSWER_TIMEOUT)
                try:
                    return send_range(own, item_id, content, 0, 99).status_code
                except httpx.TimeoutException:
                    return "no answer"

        def health() -> int | str:
            with client(timeout=ANSWER_TIMEOUT) as other:
                try:
                    return other.get(rx.url("/v1/health")).status_code
                except httpx.TimeoutException:
                    return "no answer"

        with ThreadPoolExecutor(max_workers=count + 1) as pool:
            uploads = [pool.submit(upload, item_id) for item_id in ids]
            while_uploading = pool.submit(health)
            statuses = [u.result() for u in uploads]
        # Every worker thread has had a pipe to open by now.
        assert (while_uploading.result(), health()) == (200, 200)
        assert statuses == [400] * count

        for item_id in ids:
            assert phone.signed("GET", f"/v1/items/{item_id}").json() == {
                "item_id": item_id, "received_bytes": 0, "state": "PENDING"}
            os.unlink(partial_dir / f"{item_id}.part")
            assert send_range(phone, item_id, content, 0, 99).status_code == 200


def test_named_pipe_at_the_target(tmp_path):
    content = random_bytes(1000)
    with Receiver(tmp_path) as rx, paired_phone(rx, tmp_path) as phone:
        phone.http.timeout = httpx.Timeout(ANSWER_TIMEOUT)
        create_batch(phone, "b1")
        create_item(phone, "t", "b1", content, "Camera/t.jpg")
        send_all(phone, "t", content, len(content))
        target = rx.receive_dir / "Camera/t.jpg"
        target.parent.mkdir(parents=True)
        os.mkfifo(target)

        assert verify(phone, "t").status_code == 400
        assert phone.signed("GET", "/v1/items/t").json() == {
            "item_id": "t", "received_bytes": 1000, "state": "RECEIVED"}
        target.unlink()
        assert verify(phone, "t").status_code == 200
        assert target.read_bytes() == content

        # The same in place of the published file.
        target.unlink()
        os.mkfifo(target)
        assert phone.signed("POST", "/v1/items/t/revalidate").status_code == 400
        assert phone.signed("GET", "/v1/items/t").json()["state"] == "PUBLISHED"
