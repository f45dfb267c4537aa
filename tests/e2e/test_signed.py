"""The signature check over the wire: headers, replay, query, body limit, forged key header."""

import hashlib
import time

import pytest

from phone import Phone, new_invitation, sign
from receiver_proc import Receiver

LIMIT = 16 * 1024 * 1024


@pytest.fixture(scope="module")
def rx(tmp_path_factory):
    root = tmp_path_factory.mktemp("signed")
    with Receiver(root) as receiver:
        receiver.tmp_root = root
        yield receiver


@pytest.fixture(params=[True, False], ids=["h2", "http1"])
def phone(request, rx):
    with Phone(rx.url(), http2=request.param) as p:
        assert p.pair(*new_invitation(rx.tmp_root)).status_code == 200
        yield p


# DELETE of another device's id is answered 403 only once the request is authenticated.
PROBE = "/v1/devices/someone-else"


def test_signed_request_passes_once(phone):
    headers = phone.signed_headers("DELETE", PROBE)
    assert phone.http.delete(phone.url(PROBE), headers=headers).status_code == 403
    assert phone.http.delete(phone.url(PROBE), headers=headers).status_code == 401
    assert phone.signed("DELETE", PROBE).status_code == 403


@pytest.mark.parametrize("drop", ["x-device-id", "x-timestamp", "x-nonce", "x-signature"])
def test_missing_header_is_401(phone, drop):
    headers = phone.signed_headers("DELETE", PROBE)
    del headers[drop]
    assert phone.http.delete(phone.url(PROBE), headers=headers).status_code == 401


def test_timestamp_forms_and_skew(phone):
    now = int(time.time())
    for text in (f"+{now}", f"000{now}"):
        headers = phone.signed_headers("DELETE", PROBE, timestamp=now)
        headers["x-timestamp"] = text
        assert phone.http.delete(phone.url(PROBE), headers=headers).status_code == 403, text
    # Far enough outside the allowed 300 seconds that the clocks' seconds cannot matter.
    for skew in (-400, 400):
        assert phone.signed("DELETE", PROBE, timestamp=now + skew).status_code == 401


def test_query_is_not_signed(phone):
    target = PROBE + "?reason=x"
    assert phone.signed("DELETE", target).status_code == 403
    # A signature over the path together with its query does not verify.
    headers = phone.signed_headers("DELETE", PROBE)
    message = "\n".join(["DELETE", target, headers["x-timestamp"], headers["x-nonce"],
                         hashlib.sha256(b"").hexdigest()]).encode()
    headers["x-signature"] = sign(phone.key, message)
    assert phone.http.delete(phone.url(target), headers=headers).status_code == 401


def test_forged_public_key_header_is_replaced(phone):
    answer = phone.signed("DELETE", PROBE, headers={"x-device-public-key": "forged"})
    assert answer.status_code == 403


def test_body_limit_is_sixteen_mebibytes(phone):
    body = b"\0" * LIMIT
    # The whole body passes the size stage and the signature; the handler then finds no item.
    answer = phone.signed("PUT", "/v1/items/none/content", body=body,
                          headers={"content-range": f"bytes 0-{LIMIT - 1}/{LIMIT}"})
    assert answer.status_code == 404
    if not phone.http2:
        # httpx on HTTP/1.1 keeps writing after the early answer and sees the connection close
        # instead; the byte over the limit is covered in-process.
        return
    answer = phone.signed("PUT", "/v1/items/none/content", body=body + b"\0",
                          headers={"content-range": f"bytes 0-{LIMIT}/{LIMIT + 1}"})
    assert answer.status_code == 400
