"""Batch and item declarations as a phone sees them over the wire."""

import hashlib

from receiver_proc import Receiver
from upload_flow import create_batch, item_body, paired_phone


def test_batch_declarations(tmp_path):
    with Receiver(tmp_path) as rx, paired_phone(rx, tmp_path) as phone:
        body = {"batch_id": "b1", "source_batch_id": "s1", "device_id": phone.device_id,
                "relative_directory": "Camera"}
        for _ in range(2):
            answer = phone.signed("POST", "/v1/batches", json_body=body)
            assert (answer.status_code, answer.content) == (201, b"")
        cases = [
            ({"source_batch_id": "s2"}, 409),
            ({"relative_directory": "Other"}, 409),
            ({"batch_id": "b2"}, 409),              # source id already used
            ({"batch_id": "b3", "source_batch_id": "s3", "device_id": "someone-else"}, 403),
            ({"batch_id": "b3", "source_batch_id": "s3", "relative_directory": "../up"}, 400),
            ({"batch_id": "b3", "source_batch_id": "s3", "relative_directory": ".ostrevo"}, 400),
            ({"batch_id": ""}, 400),
        ]
        for change, status in cases:
            answer = phone.signed("POST", "/v1/batches", json_body=body | change)
            assert (change, answer.status_code, answer.content) == (change, status, b"")
        assert phone.signed("GET", "/v1/batches/b3").status_code == 404
        assert not (rx.receive_dir / "Camera").exists()


def test_item_declarations(tmp_path):
    content = b"x" * 10
    with Receiver(tmp_path) as rx, paired_phone(rx, tmp_path) as phone:
        create_batch(phone, "b1")
        body = item_body("it1", "b1", content, "Camera/x.jpg")
        answer = phone.signed("POST", "/v1/items", json_body=body)
        assert answer.status_code == 200
        assert answer.text == '{"item_id":"it1","received_bytes":0,"state":"PENDING"}'
        assert phone.signed("POST", "/v1/items", json_body=body).text == answer.text
        cases = [
            ({"source_size": 0}, 400),
            ({"source_size": 2**63}, 400),
            ({"source_size": 2**64 - 1}, 400),
            ({"source_sha256": hashlib.sha256(content).hexdigest().upper()}, 400),
            ({"item_id": "a" * 129, "source_item_id": "n1"}, 400),
            ({"item_id": "has.point", "source_item_id": "n2"}, 400),
            ({"batch_id": "nope"}, 403),
            ({"relative_path": "Camera/y.jpg"}, 409),
        ]
        for change, status in cases:
            answer = phone.signed("POST", "/v1/items", json_body=body | change)
            assert (change, answer.status_code) == (change, status)
        big = body | {"item_id": "big", "source_item_id": "big", "source_size": 2**63 - 1}
        assert phone.signed("POST", "/v1/items", json_body=big).status_code == 200
        assert phone.signed("GET", "/v1/items/missing").status_code == 404
        assert phone.signed("GET", "/v1/items/it1").json()["state"] == "PENDING"
