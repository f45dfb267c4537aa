"""The router's own answers over the wire, on HTTP/2 and HTTP/1.1."""

import pytest

from phone import Phone, client, new_invitation
from receiver_proc import Receiver

CONFIRM = "/v1/pair/confirm"
JSON = {"content-type": "application/json"}


@pytest.fixture(scope="module")
def rx(tmp_path_factory):
    root = tmp_path_factory.mktemp("router")
    with Receiver(root) as receiver:
        receiver.tmp_root = root
        yield receiver


@pytest.fixture(params=[True, False], ids=["h2", "http1"])
def http(request, rx):
    with client(http2=request.param) as c:
        yield c


@pytest.mark.parametrize("method,path,status,allow", [
    ("GET", "/v1/items", 401, None),           # signed path: the signature check answers first
    ("PATCH", "/v1/items/abc", 401, None),
    ("PATCH", "/v1/health", 405, "GET,HEAD"),
    ("GET", CONFIRM, 405, "POST"),
    ("GET", "/v1/health/", 404, None),
    ("GET", "/v1/nowhere", 404, None),
    ("DELETE", "/v1/devices/", 404, None),
])
def test_unserved_requests(rx, http, method, path, status, allow):
    answer = http.request(method, rx.url(path))
    assert answer.status_code == status
    assert answer.headers.get("allow") == allow
    assert answer.content == b""


def test_head_answers_like_get_without_a_body(rx, http):
    answer = http.head(rx.url("/v1/health"))
    assert answer.status_code == 200
    assert answer.headers["content-type"] == "application/json"
    assert answer.content == b""


# The 413 for a body over 2 MiB is covered in-process and by test_transport.py, whose raw
# clients keep reading while the server refuses the rest of the body.
@pytest.mark.parametrize("headers,body,status,text", [
    ({"content-type": "text/plain"}, b"{}", 415,
     "Expected request with `Content-Type: application/json`"),
    (JSON, b"{", 400,
     "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 1"),
    (JSON, b"{}", 422, "Failed to deserialize the JSON body into the target type: "
                       "missing field `pairing_id` at line 1 column 2"),
    ({"content-type": "application/json; charset=utf-8"}, b'{"pairing_id":"p"}', 422,
     "Failed to deserialize the JSON body into the target type: "
     "missing field `one_time_secret` at line 1 column 18"),
], ids=["type", "syntax", "missing", "missing-with-charset"])
def test_json_refusals_on_confirm(rx, http, headers, body, status, text):
    answer = http.post(rx.url(CONFIRM), content=body, headers=headers)
    assert answer.status_code == status
    assert answer.text == text
    assert answer.headers["content-type"] == "text/plain; charset=utf-8"


@pytest.mark.parametrize("http2", [True, False], ids=["h2", "http1"])
def test_undecodable_path_parameter_after_signature(rx, http2):
    with Phone(rx.url(), http2=http2) as phone:
        assert phone.pair(*new_invitation(rx.tmp_root)).status_code == 200
        assert phone.http.get(rx.url("/v1/items/%FF")).status_code == 401
        answer = phone.signed("GET", "/v1/items/%FF")
        assert answer.status_code == 400
        assert answer.text == "Invalid URL: Invalid UTF-8 in `item_id`"
