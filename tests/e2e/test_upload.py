"""A phone's whole road through the receiver, over HTTP/2 and over HTTP/1.1."""

import contextlib
import os
import resource
import subprocess

import pytest

from receiver_proc import Receiver
from upload_flow import (create_batch, create_item, paired_phone, random_bytes, send_all,
                         send_range, verify)


@pytest.mark.parametrize("http2", [True, False], ids=["http2", "http1"])
def test_pair_upload_verify_revalidate_revoke(tmp_path, http2):
    content = random_bytes(300_000)
    with Receiver(tmp_path) as rx, paired_phone(rx, tmp_path, http2=http2) as phone:
        assert phone.http.get(rx.url("/v1/health")).http_version == (
            "HTTP/2" if http2 else "HTTP/1.1")
        create_batch(phone, "batch-1")
        batch = phone.signed("GET", "/v1/batches/batch-1")
        assert batch.status_code == 200
        assert batch.json() == {"batch_id": "batch-1", "source_batch_id": "src-batch-1",
                                "relative_directory": "Camera"}

        path = "Camera/2024/\u7167\u7247 01.jpg"
        assert create_item(phone, "item-1", "batch-1", content, path) == {
            "item_id": "item-1", "received_bytes": 0, "state": "PENDING"}

        first = send_range(phone, "item-1", content, 0, 99_999)
        assert first.status_code == 200
        assert first.headers["content-type"] == "application/json"
        assert first.json() == {"item_id": "item-1", "received_bytes": 100_000,
                                "state": "RECEIVING"}
        # A range that does not start at the committed count is refused and changes nothing.
        assert send_range(phone, "item-1", content, 0, 99_999).status_code == 416
        assert phone.signed("GET", "/v1/items/item-1").json()["received_bytes"] == 100_000

        assert send_all(phone, "item-1", content, 120_000, start=100_000) == {
            "item_id": "item-1", "received_bytes": 300_000, "state": "RECEIVED"}

        expected = {"item_id": "item-1", "verification": "MATCH", "publication": "PUBLISHED",
                    "relative_path": path}
        answer = verify(phone, "item-1")
        assert answer.status_code == 200
        assert answer.json() == expected
        published = rx.receive_dir / path
        assert published.read_bytes() == content
        assert not (rx.receive_dir / ".ostrevo/partial/item-1.part").exists()
        assert phone.signed("GET", "/v1/items/item-1").json()["state"] == "PUBLISHED"

        answer = phone.signed("POST", "/v1/items/item-1/revalidate")
        assert answer.status_code == 200
        assert answer.json() == expected

        published.write_bytes(content[:-1] + bytes([content[-1] ^ 1]))
        assert phone.signed("POST", "/v1/items/item-1/revalidate").status_code == 422

        assert phone.signed("DELETE", f"/v1/devices/{phone.device_id}").status_code == 204
        assert phone.signed("GET", "/v1/items/item-1").status_code == 401


def test_item_of_another_phone_is_out_of_reach(tmp_path):
    content = random_bytes(1000)
    with Receiver(tmp_path) as rx, paired_phone(rx, tmp_path) as owner:
        from phone import cached_key
        with paired_phone(rx, tmp_path, key=cached_key(1)) as other:
            create_batch(owner, "b1")
            create_item(owner, "it1", "b1", content, "a.bin")
            assert send_range(other, "it1", content, 0, 999).status_code == 404
            assert verify(other, "it1").status_code == 404
            assert other.signed("GET", "/v1/items/it1").status_code == 404
            assert other.signed("GET", "/v1/batches/b1").status_code == 404
            assert not (rx.receive_dir / ".ostrevo").exists()


@contextlib.contextmanager
def deep_tree(rx, top):
    """Removes the folder `top` of the receive directory at the end: pytest's own removal of
    old temporary folders recurses once per level and gives up on a tree this deep."""
    try:
        yield
    finally:
        subprocess.run(["rm", "-rf", str(rx.receive_dir / top)], check=True)


def test_deep_path_is_walked_with_a_few_descriptors(tmp_path):
    # One-letter folders keep a path 1,000 folders deep within the 4 KiB path length.
    path = "/".join(["d"] * 1000) + "/deep.jpg"
    content = random_bytes(1000)
    with Receiver(tmp_path) as rx, paired_phone(rx, tmp_path) as phone, deep_tree(rx, "d"):
        create_batch(phone, "b1")
        create_item(phone, "deep", "b1", content, path)
        send_all(phone, "deep", content, len(content))

        # A walk holding a descriptor per folder would run out long before the bottom; one
        # that opens the child and closes the parent stays within a handful above what the
        # idle service holds.
        highest = max(int(fd) for fd in os.listdir(f"/proc/{rx.pid}/fd"))
        _, hard = resource.prlimit(rx.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(rx.pid, resource.RLIMIT_NOFILE, (highest + 1 + 16, hard))

        expected = {"item_id": "deep", "verification": "MATCH", "publication": "PUBLISHED",
                    "relative_path": path}
        # Folders made, file linked; the published file checked in place; read again.
        for step in ("verify", "verify", "revalidate"):
            answer = phone.signed("POST", f"/v1/items/deep/{step}")
            assert answer.status_code == 200, step
            assert answer.json() == expected, step
        assert (rx.receive_dir / path).read_bytes() == content
        assert not (rx.receive_dir / ".ostrevo/partial/deep.part").exists()
