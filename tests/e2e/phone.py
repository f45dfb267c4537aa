"""A small phone client for black-box tests of the receiver.

A phone holds an RSA key, pairs once through POST "/v1/pair/confirm" and then signs every
request: the signed string is the method, the path without its query, the decimal timestamp,
the nonce and the lowercase hex SHA-256 of the body, joined by "\\n"; ``x-signature`` is the
padded standard Base64 of its RSASSA-PKCS1-v1_5 SHA-256 signature.

Typical use with ``receiver_proc``::

    from receiver_proc import Receiver
    from phone import Phone, new_invitation

    with Receiver(tmp_path) as rx, Phone(rx.url()) as phone:   # HTTP/2 by default
        pairing_id, secret = new_invitation(tmp_path)          # `ostrevo-receiver pair`
        assert phone.pair(pairing_id, secret).status_code == 200
        r = phone.signed("POST", "/v1/batches", json_body={...})
        r = phone.signed("PUT", "/v1/items/a/content", body=b"...",
                         headers={"content-range": "bytes 0-2/3"})

``Phone(url, http2=False)`` speaks HTTP/1.1. ``phone.signed_headers(...)`` gives just the four
headers, for tests that send requests in their own way; ``timestamp=``, ``nonce=`` and
``sign_method=`` / ``sign_path=`` / ``sign_body=`` let a test sign something other than what it
sends. Every Phone makes its own key unless given ``key=`` (``cached_key(i)`` reuses keys across
receivers, which saves time where many phones are needed; the receiver refuses one key for two
device ids).
"""

from __future__ import annotations

import base64
import hashlib
import json as jsonlib
import pathlib
import re
import secrets
import time

import httpx
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

_KEYS: dict[int, list[rsa.RSAPrivateKey]] = {}


def generate_key(bits: int = 2048) -> rsa.RSAPrivateKey:
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def cached_key(index: int = 0, bits: int = 2048) -> rsa.RSAPrivateKey:
    """The index-th key of this size made in this process (distinct indexes, distinct keys)."""
    keys = _KEYS.setdefault(bits, [])
    while len(keys) <= index:
        keys.append(generate_key(bits))
    return keys[index]


def public_key_b64(key: rsa.RSAPrivateKey) -> str:
    """Padded standard Base64 of the DER SubjectPublicKeyInfo, as a phone sends it."""
    der = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(der).decode("ascii")


def signed_string(method: str, path: str, timestamp: int, nonce: str, body: bytes) -> bytes:
    path = path.split("?", 1)[0] or "/"
    digest = hashlib.sha256(body).hexdigest()
    return "\n".join([method, path, str(int(timestamp)), nonce, digest]).encode("utf-8")


def sign(key: rsa.RSAPrivateKey, message: bytes) -> str:
    signature = key.sign(message, padding.PKCS1v15(), hashes.SHA256())
    return base64.b64encode(signature).decode("ascii")


def new_invitation(root: pathlib.Path, env=None) -> tuple[str, str]:
    """Runs `ostrevo-receiver pair` under root (see receiver_proc.run_receiver); returns the
    pairing id and the one-time secret it printed."""
    from receiver_proc import run_receiver

    done = run_receiver(["pair"], root, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"pair failed ({done.returncode}): {done.stderr!r}")
    return parse_invitation(done.stdout.decode())


def parse_invitation(text: str) -> tuple[str, str]:
    pairing_id = re.search(r"^pairing_id=([0-9a-f]{64})$", text, re.M)
    secret = re.search(r"^one_time_secret=([0-9a-f]{64})$", text, re.M)
    if not pairing_id or not secret:
        raise ValueError(f"no invitation in {text!r}")
    return pairing_id.group(1), secret.group(1)


def client(http2: bool = True, verify=False, timeout: float = 30.0) -> httpx.Client:
    """An httpx client for the receiver: HTTP/2 (ALPN "h2") or HTTP/1.1 only.

    verify=False accepts the self-signed certificate; pass Receiver.ssl_context() to pin it."""
    return httpx.Client(http2=http2, http1=not http2, verify=verify, timeout=timeout)


class Phone:
    def __init__(self, base_url: str, device_id: str | None = None, key=None,
                 http2: bool = True, verify=False, device_name: str = "Test Phone",
                 platform: str = "android"):
        self.base_url = base_url.rstrip("/")
        self.device_id = device_id if device_id is not None else "phone-" + secrets.token_hex(6)
        self.key = key if key is not None else generate_key()
        self.device_name = device_name
        self.platform = platform
        self.http2 = http2
        self.http = client(http2=http2, verify=verify)

    @property
    def public_key(self) -> str:
        return public_key_b64(self.key)

    def url(self, path: str) -> str:
        return self.base_url + path

    def confirm_body(self, pairing_id: str, secret: str, **overrides) -> dict:
        body = {
            "pairing_id": pairing_id,
            "one_time_secret": secret,
            "device_id": self.device_id,
            "device_name": self.device_name,
            "platform": self.platform,
            "device_public_key": self.public_key,
        }
        body.update(overrides)
        return body

    def pair(self, pairing_id: str, secret: str, **overrides) -> httpx.Response:
        """POST /v1/pair/confirm with this phone's identity (fields overridable)."""
        return self.http.post(self.url("/v1/pair/confirm"),
                              json=self.confirm_body(pairing_id, secret, **overrides))

    def signed_headers(self, method: str, path: str, body: bytes = b"",
                       timestamp: int | None = None, nonce: str | None = None,
                       device_id: str | None = None) -> dict[str, str]:
        timestamp = int(time.time()) if timestamp is None else timestamp
        nonce = secrets.token_hex(16) if nonce is None else nonce
        return {
            "x-device-id": self.device_id if device_id is None else device_id,
            "x-timestamp": str(timestamp),
            "x-nonce": nonce,
            "x-signature": sign(self.key, signed_string(method, path, timestamp, nonce, body)),
        }

    def signed(self, method: str, path: str, body: bytes = b"", json_body=None,
               headers: dict[str, str] | None = None, timestamp: int | None = None,
               nonce: str | None = None, sign_method: str | None = None,
               sign_path: str | None = None, sign_body: bytes | None = None) -> httpx.Response:
        """Sends a signed request; `path` may carry a query (it is not signed).

        json_body is sent compactly with content-type application/json; `headers` are added
        after the signature headers (and may replace them)."""
        extra = {}
        if json_body is not None:
            body = jsonlib.dumps(json_body, separators=(",", ":")).encode()
            extra["content-type"] = "application/json"
        if sign_path is None:
            # Sign the target exactly as httpx will send it (it escapes some characters).
            sign_path = httpx.URL(self.url(path)).raw_path.decode("ascii")
        sig = self.signed_headers(sign_method or method, sign_path,
                                  body if sign_body is None else sign_body, timestamp, nonce)
        all_headers = extra | sig | (headers or {})
        return self.http.request(method, self.url(path), content=body, headers=all_headers)

    def close(self) -> None:
        self.http.close()

    def __enter__(self) -> "Phone":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
