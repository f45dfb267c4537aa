"""Steps of a phone's upload, shared by the upload, crash and concurrency tests."""

from __future__ import annotations

import hashlib
import os
import pathlib

from phone import Phone, new_invitation


def paired_phone(rx, root: pathlib.Path, http2: bool = True, **kwargs) -> Phone:
    phone = Phone(rx.url(), http2=http2, **kwargs)
    pairing_id, secret = new_invitation(root)
    answer = phone.pair(pairing_id, secret)
    assert answer.status_code == 200, answer.text
    return phone


def create_batch(phone: Phone, batch_id: str, directory: str = "Camera") -> None:
    answer = phone.signed("POST", "/v1/batches", json_body={
        "batch_id": batch_id,
        "source_batch_id": "src-" + batch_id,
        "device_id": phone.device_id,
        "relative_directory": directory,
    })
    assert answer.status_code == 201, answer.text
    assert answer.content == b""


def item_body(item_id: str, batch_id: str, content: bytes, relative_path: str) -> dict:
    return {
        "item_id": item_id,
        "batch_id": batch_id,
        "source_item_id": "src-" + item_id,
        "source_size": len(content),
        "source_sha256": hashlib.sha256(content).hexdigest(),
        "relative_path": relative_path,
    }


def create_item(phone: Phone, item_id: str, batch_id: str, content: bytes,
                relative_path: str) -> dict:
    answer = phone.signed("POST", "/v1/items",
                          json_body=item_body(item_id, batch_id, content, relative_path))
    assert answer.status_code == 200, answer.text
    return answer.json()


def content_range(start: int, end: int, total: int) -> dict[str, str]:
    return {"content-range": f"bytes {start}-{end}/{total}"}


def send_range(phone: Phone, item_id: str, content: bytes, start: int, end: int):
    return phone.signed("PUT", f"/v1/items/{item_id}/content", body=content[start:end + 1],
                        headers=content_range(start, end, len(content)))


def send_all(phone: Phone, item_id: str, content: bytes, chunk: int, start: int = 0) -> dict:
    answer = None
    while start < len(content):
        end = min(start + chunk, len(content)) - 1
        answer = send_range(phone, item_id, content, start, end)
        assert answer.status_code == 200, (answer.status_code, answer.text)
        start = end + 1
    return answer.json()


def verify(phone: Phone, item_id: str):
    return phone.signed("POST", f"/v1/items/{item_id}/verify")


def random_bytes(n: int) -> bytes:
    return os.urandom(n)
