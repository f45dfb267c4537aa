"""Many items uploaded at once: multiplexed on one HTTP/2 connection, and each on its own
connection. Items whose ids share a lock wait for each other; all of them must verify."""

import asyncio
import hashlib
import json
from concurrent.futures import ThreadPoolExecutor

import httpx

from phone import Phone
from receiver_proc import Receiver
from upload_flow import (create_batch, create_item, paired_phone, random_bytes, send_all,
                         verify)

ITEMS = 32
SIZE = 200_000
CHUNK = 64 * 1024


def declare(phone, batch_id):
    create_batch(phone, batch_id)
    contents = {f"{batch_id}-item-{n}": random_bytes(SIZE - n) for n in range(ITEMS)}
    for item_id, content in contents.items():
        create_item(phone, item_id, batch_id, content, f"Camera/{item_id}.bin")
    # Some of these ids share a lock, so those uploads also queue behind each other.
    assert len({lock_index(item_id) for item_id in contents}) < ITEMS
    return contents


def lock_index(item_id: str) -> int:
    return hashlib.sha256(item_id.encode()).digest()[0] % 64


def check_published(rx, phone, contents):
    for item_id, content in contents.items():
        assert (rx.receive_dir / f"Camera/{item_id}.bin").read_bytes() == content
        assert phone.signed("GET", f"/v1/items/{item_id}").json()["state"] == "PUBLISHED"


async def upload_on_one_connection(phone: Phone, base_url: str, contents: dict) -> list:
    limits = httpx.Limits(max_connections=1)
    async with httpx.AsyncClient(http2=True, http1=False, verify=False, limits=limits,
                                 timeout=120) as client:
        async def signed(method, path, body=b"", headers=None):
            h = phone.signed_headers(method, path, body) | (headers or {})
            return await client.request(method, base_url + path, content=body, headers=h)

        async def one(item_id, content):
            for start in range(0, len(content), CHUNK):
                end = min(start + CHUNK, len(content)) - 1
                r = await signed("PUT", f"/v1/items/{item_id}/content", content[start:end + 1],
                                 {"content-range": f"bytes {start}-{end}/{len(content)}"})
                assert r.status_code == 200, (item_id, r.status_code)
                assert r.http_version == "HTTP/2"
            r = await signed("POST", f"/v1/items/{item_id}/verify")
            return r.status_code, json.loads(r.content)["verification"] if r.content else None

        return await asyncio.gather(*(one(i, c) for i, c in contents.items()))


def test_parallel_items_on_one_http2_connection(tmp_path):
    with Receiver(tmp_path) as rx, paired_phone(rx, tmp_path) as phone:
        contents = declare(phone, "b1")
        results = asyncio.run(upload_on_one_connection(phone, rx.url(""), contents))
        assert results == [(200, "MATCH")] * ITEMS
        check_published(rx, phone, contents)


def test_parallel_items_on_separate_connections(tmp_path):
    with Receiver(tmp_path) as rx, paired_phone(rx, tmp_path) as phone:
        contents = declare(phone, "b2")

        def one(job):
            n, (item_id, content) = job
            # Half the connections speak HTTP/1.1, half HTTP/2.
            with Phone(rx.url(), device_id=phone.device_id, key=phone.key,
                       http2=n % 2 == 0) as own:
                send_all(own, item_id, content, CHUNK)
                r = verify(own, item_id)
                return r.status_code, r.json()["verification"]

        with ThreadPoolExecutor(max_workers=ITEMS) as pool:
            results = list(pool.map(one, enumerate(contents.items())))
        assert results == [(200, "MATCH")] * ITEMS
        check_published(rx, phone, contents)
