"""HTTPS transport as a black box: TLS 1.3 only, ALPN, HTTP/1.1 and HTTP/2 on one port."""

import asyncio
import re
import socket
import ssl
import subprocess
import time

import h2.errors
import h2.settings
import httpx
import pytest

from h2_client import H2Client
from receiver_proc import Receiver

HEALTH = b'{"protocol_version":1,"service":"ostrevo-receiver"}'


@pytest.fixture(scope="module")
def rx(tmp_path_factory):
    with Receiver(tmp_path_factory.mktemp("transport")) as receiver:
        yield receiver


def tls_socket(rx, alpn=None, max_version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    if max_version:
        ctx.maximum_version = max_version
    return ctx.wrap_socket(socket.create_connection((rx.host, rx.port), timeout=30))


def read_until_closed(sock, limit=1 << 20):
    data = b""
    while len(data) < limit:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.parametrize("http2", [True, False])
def test_health_on_both_protocols(rx, http2):
    with httpx.Client(http2=http2, http1=not http2, verify=str(rx.cert_path)) as client:
        # Trusting exactly the receiver's certificate; it names "localhost".
        r = client.get(f"https://localhost:{rx.port}/v1/health")
        assert r.http_version == ("HTTP/2" if http2 else "HTTP/1.1")
        assert r.status_code == 200
        assert r.headers["content-type"] == "application/json"
        assert r.content == HEALTH
        head = client.head(f"https://localhost:{rx.port}/v1/health")
        assert head.status_code == 200
        assert head.headers["content-type"] == "application/json"
        assert head.headers["content-length"] == str(len(HEALTH))
        assert head.content == b""


@pytest.mark.parametrize("offered,chosen", [
    (["http/1.1", "h2"], "h2"),
    (["h2", "http/1.1"], "h2"),
    (["http/1.1"], "http/1.1"),
    (["spdy/3"], None),
    (None, None),
])
def test_alpn_choice(rx, offered, chosen):
    with tls_socket(rx, alpn=offered) as sock:
        assert sock.version() == "TLSv1.3"
        assert sock.selected_alpn_protocol() == chosen


def test_tls12_client_fails_the_handshake(rx):
    with pytest.raises(ssl.SSLError):
        tls_socket(rx, max_version=ssl.TLSVersion.TLSv1_2)
    assert rx.alive()


def test_http2_by_prior_knowledge_without_alpn(rx):
    with H2Client(rx.host, rx.port, alpn=False) as client:
        stream = client.request("GET", "/v1/health")
        response = client.response(stream)
        assert response["headers"][":status"] == "200"
        assert response["body"] == HEALTH


def test_http1_keep_alive_and_pipelining(rx):
    request = b"GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n"
    with tls_socket(rx) as sock:
        sock.sendall(request + request + b"GET /v1/health HTTP/1.1\r\nHost: x\r\n"
                     b"Connection: close\r\n\r\n")
        data = read_until_closed(sock)
    assert data.count(b"HTTP/1.1 200 OK\r\n") == 3
    assert data.count(HEALTH) == 3


def test_http1_absolute_form_target(rx):
    with tls_socket(rx) as sock:
        sock.sendall(b"GET https://localhost/v1/health?x=1 HTTP/1.1\r\nHost: localhost\r\n"
                     b"Connection: close\r\n\r\n")
        data = read_until_closed(sock)
    assert data.startswith(b"HTTP/1.1 200 OK\r\n")
    assert data.endswith(HEALTH)


def test_http1_malformed_request_is_400_and_closed(rx):
    with tls_socket(rx) as sock:
        sock.sendall(b"GET /v1/health HTTP/1.1\r\nBad Header\r\n\r\n")
        data = read_until_closed(sock)
    assert data.startswith(b"HTTP/1.1 400 ")


def test_oversized_header_http1(rx):
    with tls_socket(rx) as sock:
        sock.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\nx-big: " + b"a" * 70000 +
                     b"\r\n\r\n")
        data = read_until_closed(sock)
    assert data.startswith(b"HTTP/1.1 431 ")


def test_oversized_header_http2_resets_only_that_stream(rx):
    with H2Client(rx.host, rx.port) as client:
        big = client.request("GET", "/v1/health", headers=[("x-big", "a" * 70000)])
        client.wait(lambda: big in client.resets)
        ok = client.request("GET", "/v1/health")
        assert client.response(ok)["body"] == HEALTH


def test_http2_advertises_its_limits(rx):
    with H2Client(rx.host, rx.port) as client:
        client.wait(lambda: client.remote_settings)
        assert client.remote_settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] == 100
        assert client.remote_settings[h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE] == 65536


def test_many_parallel_http2_requests_on_one_connection(rx):
    # One task per request on one connection; asyncio keeps the client single-threaded.
    async def run():
        async with httpx.AsyncClient(http2=True, verify=False) as client:
            return await asyncio.gather(*(client.get(rx.url("/v1/health")) for _ in range(300)))

    results = asyncio.run(run())
    assert all(r.status_code == 200 and r.content == HEALTH for r in results)
    assert {r.http_version for r in results} == {"HTTP/2"}


def test_http1_expect_continue(rx):
    body = b"{}"
    with tls_socket(rx) as sock:
        sock.sendall(b"POST /v1/pair/confirm HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Type: application/json\r\nExpect: 100-continue\r\n"
                     b"Content-Length: 2\r\n\r\n")
        interim = b""
        while b"\r\n\r\n" not in interim:
            interim += sock.recv(1)
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(body)
        sock.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = read_until_closed(sock)
    assert data.startswith(b"HTTP/1.1 422 ")
    assert data.endswith(HEALTH)


def test_http1_chunked_body(rx):
    with tls_socket(rx) as sock:
        sock.sendall(b"POST /v1/pair/confirm HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                     b"Connection: close\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n")
        data = read_until_closed(sock)
    assert data.startswith(b"HTTP/1.1 422 ")


SMUGGLED = b"GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


FRAMINGS = [
    # A body whose end the server cannot know is refused, and the request the client put in it
    # is never answered as a request of its own.
    ("1.1", [("Transfer-Encoding", "xchunked")], SMUGGLED, [400]),
    ("1.1", [("Transfer-Encoding", "identity")], SMUGGLED, [400]),
    ("1.1", [("Transfer-Encoding", "chunked, identity")], SMUGGLED, [400]),
    ("1.1", [("Transfer-Encoding", "gzip")], SMUGGLED, [400]),
    ("1.1", [("Transfer-Encoding", "chunked, chunked")], SMUGGLED, [400]),
    ("1.1", [("Transfer-Encoding", "identity"), ("Content-Length", "0")], SMUGGLED, [400]),
    ("1.1", [("Content-Length", str(len(SMUGGLED))), ("Transfer-Encoding", "chunked")],
     SMUGGLED, [400]),
    ("1.1", [("Transfer-Encoding", "chunked"), ("Content-Length", "0")],
     b"0\r\n\r\n" + SMUGGLED, [400]),
    # Chunked keeps the connection for the next request.
    ("1.1", [("Transfer-Encoding", "chunked")], b"0\r\n\r\n" + SMUGGLED, [200, 200]),
    # HTTP/1.0 has no transfer codings: the connection ends after the answer, keep-alive or not.
    ("1.0", [("Connection", "keep-alive"), ("Transfer-Encoding", "chunked")],
     b"0\r\n\r\n" + SMUGGLED, [200]),
]


@pytest.mark.parametrize("version,framing,body,answers", FRAMINGS, ids=[
    f"{version} " + "; ".join(f"{name}: {value}" for name, value in framing)
    for version, framing, _, _ in FRAMINGS])
def test_http1_transfer_encoding_framing(rx, version, framing, body, answers):
    head = f"GET /v1/health HTTP/{version}\r\nHost: x\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in framing) + "\r\n"
    with tls_socket(rx) as sock:
        sock.sendall(head.encode() + body)
        # Returns once the server closed; one that kept the connection would time the read out.
        data = read_until_closed(sock)
    assert [int(status) for status in re.findall(rb"HTTP/1\.1 (\d{3}) ", data)] == answers
    assert b"Connection: close\r\n" in data


def test_body_over_the_route_limit_http1(rx):
    big = b"[" + b" " * (3 * 1024 * 1024) + b"]"
    with httpx.Client(http2=False, verify=False) as client:
        r = client.post(rx.url("/v1/pair/confirm"), content=big,
                        headers={"content-type": "application/json"})
        assert r.status_code == 413
        assert r.text == "Failed to buffer the request body: length limit exceeded"
        assert client.get(rx.url("/v1/health")).status_code == 200


def send_body(client, stream, total, until):
    """Sends up to `total` bytes as the stream's window allows, stopping once until()."""
    sent = 0
    while sent < total and not until():
        room = min(client.conn.local_flow_control_window(stream),
                   client.conn.max_outbound_frame_size, total - sent)
        if room > 0:
            client.conn.send_data(stream, b" " * room)
            client.flush()
            sent += room
        else:
            client.pump()
    return sent


def test_body_over_the_route_limit_http2(rx):
    with H2Client(rx.host, rx.port) as client:
        stream = client.request("POST", "/v1/pair/confirm",
                                headers=[("content-type", "application/json")], end_stream=False)
        sent = send_body(client, stream, 16 << 20, lambda: stream in client.resets)
        response = client.response(stream)
        assert response["headers"][":status"] == "413"
        assert response["body"] == b"Failed to buffer the request body: length limit exceeded"
        # Reading stopped at the 2 MiB limit: the client got at most one more window in (1 MiB,
        # the window of a stream whose body is being collected).
        window = 1 << 20
        assert sent <= (2 << 20) + 2 * window
        client.wait(lambda: stream in client.resets)
        assert client.resets[stream] == h2.errors.ErrorCodes.NO_ERROR
        again = client.request("GET", "/v1/health")
        assert client.response(again)["body"] == HEALTH


def test_unsigned_upload_is_refused_without_reading_the_body(rx):
    with H2Client(rx.host, rx.port) as client:
        stream = client.request("PUT", "/v1/items/x/content",
                                headers=[("content-length", str(16 << 20))], end_stream=False)
        # Only the first window's worth is sent; the answer must not wait for the rest.
        client.conn.send_data(stream, b"\0" * 16384)
        client.flush()
        response = client.response(stream)
        assert response["headers"][":status"] == "401"
        # The server ends the stream it no longer reads.
        client.wait(lambda: stream in client.resets)
        assert client.resets[stream] == h2.errors.ErrorCodes.NO_ERROR


def test_silent_client_is_closed_after_the_handshake_time_limit(rx):
    with socket.create_connection((rx.host, rx.port)) as sock:
        sock.settimeout(25)  # bounded wait for the server's close, not a measurement
        started = time.monotonic()
        assert sock.recv(1) == b""
        assert time.monotonic() - started < 25
    assert rx.alive()


@pytest.mark.parametrize("options,version", [
    (["--http2"], "2"),
    (["--http1.1"], "1.1"),
    (["--http2-prior-knowledge", "--no-alpn"], "2"),
])
def test_curl_clients(rx, options, version):
    done = subprocess.run(["curl", "-sS", "--cacert", str(rx.cert_path), "--resolve",
                           f"localhost:{rx.port}:127.0.0.1", *options, "-w",
                           "\\n%{http_version} %{content_type}",
                           f"https://localhost:{rx.port}/v1/health"],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    body, meta = done.stdout.rsplit(b"\n", 1)
    assert body == HEALTH
    assert meta.decode() == f"{version} application/json"


def test_curl_tls12_only_fails(rx):
    done = subprocess.run(["curl", "-sk", "--tls-max", "1.2", rx.url("/v1/health")],
                          capture_output=True, timeout=60)
    assert done.returncode == 35  # SSL connect error
    assert done.stdout == b""
