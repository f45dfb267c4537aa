"""`serve` start-up as processes: listen text, receive directory, TLS identity, binding."""

import base64
import hashlib
import os
import socket
import sqlite3
import stat

import httpx
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

from receiver_proc import Receiver, run_receiver

INCOMPLETE = "incomplete TLS identity; restore the missing certificate/key"


def failed_start(tmp_path, env=None, prepare=None):
    """Starts `serve`, expects it to stop; returns (status, stdout, stderr)."""
    rx = Receiver(tmp_path, env=env, start=False)
    if prepare:
        prepare(rx)
    rx.start(wait=False)
    status = rx.wait_exit()
    return status, rx.stdout_text(), rx.stderr_text()


@pytest.mark.parametrize("listen", ["", "localhost:8080", "127.0.0.1", "127.0.0.1:", "::1:80",
                                    "127.0.0.1:65536", "1.2.3:80", "127.0.0.01:80",
                                    " 127.0.0.1:80", "[::1]"])
def test_listen_text_that_is_no_socket_address(tmp_path, listen):
    status, out, err = failed_start(tmp_path, env={"OSTREVO_LISTEN": listen})
    assert status == 1
    assert out == f"listening on https://{listen}\n"
    assert err == "receiver service failed: invalid socket address syntax\n"


def test_ipv6_listen_text(tmp_path):
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    with Receiver(tmp_path, host="::1") as rx:
        assert rx.stdout_text() == f"listening on https://[::1]:{rx.port}\n"
        assert httpx.get(rx.url("/v1/health"), verify=False).status_code == 200


def test_port_in_use(tmp_path):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        status, out, err = failed_start(tmp_path, env={"OSTREVO_LISTEN": f"127.0.0.1:{port}"})
    assert status == 1
    assert out == f"listening on https://127.0.0.1:{port}\n"
    assert err == "receiver service failed: Address already in use (os error 98)\n"


def test_address_not_local(tmp_path):
    # Binding fails locally; nothing is sent anywhere.
    status, out, err = failed_start(tmp_path, env={"OSTREVO_LISTEN": "192.0.2.1:8443"})
    assert status == 1
    assert out == "listening on https://192.0.2.1:8443\n"
    assert err == "receiver service failed: Cannot assign requested address (os error 99)\n"


def test_default_receive_directory_is_created(tmp_path):
    with Receiver(tmp_path, env={"OSTREVO_RECEIVE_ROOT": None}) as rx:
        assert (rx.state_dir / "received").is_dir()


@pytest.mark.parametrize("content", [b"{not json", b"42", b"null", b'"a" "b"', b"\xff"])
def test_invalid_receive_root_file_uses_default_without_creating_it(tmp_path, content):
    def prepare(rx):
        rx.state_dir.mkdir()
        (rx.state_dir / "receive-root.json").write_bytes(content)

    status, _, err = failed_start(tmp_path, env={"OSTREVO_RECEIVE_ROOT": None}, prepare=prepare)
    default = tmp_path / "state" / "received"
    assert status == 1
    assert err == f"receiver service failed: receive directory unavailable: {default}\n"
    assert not default.exists()


def test_invalid_receive_root_file_with_existing_default_starts(tmp_path):
    rx = Receiver(tmp_path, env={"OSTREVO_RECEIVE_ROOT": None}, start=False)
    (rx.state_dir / "received").mkdir(parents=True)
    (rx.state_dir / "receive-root.json").write_text("null")
    with rx:
        rx.start()
        assert rx.alive()


def test_receive_root_file_names_a_missing_directory(tmp_path):
    missing = tmp_path / "gone"

    def prepare(rx):
        rx.state_dir.mkdir()
        (rx.state_dir / "receive-root.json").write_text(f' "{missing}"\n')

    status, _, err = failed_start(tmp_path, env={"OSTREVO_RECEIVE_ROOT": None}, prepare=prepare)
    assert status == 1
    assert err == f"receiver service failed: receive directory unavailable: {missing}\n"
    assert not missing.exists()


def bound_root(rx):
    return sqlite3.connect(rx.state_dir / "managed.sqlite").execute(
        "SELECT receive_root FROM batch_roots WHERE batch_id = 'legacy'").fetchone()[0]


def legacy_batch(tmp_path):
    """A batch recorded without a root before the start; the service binds it to its root."""
    assert run_receiver(["init"], tmp_path).returncode == 0
    with sqlite3.connect(tmp_path / "state" / "managed.sqlite") as db:
        db.execute("INSERT INTO batches VALUES ('legacy', 'd', 's', 'dir', 1)")


def test_symlinked_receive_root_is_bound_canonical(tmp_path):
    target = tmp_path / "photos"
    target.mkdir()
    (tmp_path / "link").symlink_to(target)
    legacy_batch(tmp_path)
    with Receiver(tmp_path, env={"OSTREVO_RECEIVE_ROOT": str(tmp_path / "link")}) as rx:
        assert bound_root(rx) == str(target)


def test_relative_receive_root_from_file_is_made_absolute(tmp_path):
    (tmp_path / "rel" / "dir").mkdir(parents=True)
    legacy_batch(tmp_path)
    (tmp_path / "state" / "receive-root.json").write_text('"rel/../rel/dir"')
    # Relative paths start at the process's working directory.
    with Receiver(tmp_path, env={"OSTREVO_RECEIVE_ROOT": None}, cwd=tmp_path) as rx:
        assert bound_root(rx) == str(tmp_path / "rel" / "dir")


@pytest.mark.parametrize("kind", ["empty", "file"])
def test_env_receive_root_unusable(tmp_path, kind):
    path = ""
    if kind == "file":
        path = str(tmp_path / "plain")
        (tmp_path / "plain").write_text("x")
    status, out, err = failed_start(tmp_path, env={"OSTREVO_RECEIVE_ROOT": path})
    assert status == 1
    assert err == f"receiver service failed: receive directory unavailable: {path}\n"
    assert out == ""  # the listen line comes after the receive directory


def test_first_start_makes_identity_and_reuses_it(tmp_path):
    with Receiver(tmp_path) as rx:
        key_mode = stat.S_IMODE(os.stat(rx.key_path).st_mode)
        cert_pem = rx.cert_path.read_bytes()
        first = httpx.get(rx.url("/v1/receiver/certificate"), verify=False).json()["sha256"]
    assert key_mode & 0o077 == 0
    assert rx.key_path.read_bytes().count(b"-----BEGIN PRIVATE KEY-----") == 1
    assert cert_pem.count(b"-----BEGIN CERTIFICATE-----") == 1
    assert all(len(line) <= 64 for line in cert_pem.splitlines())

    cert = x509.load_pem_x509_certificate(cert_pem)
    der = cert.public_bytes(serialization.Encoding.DER)
    assert first == "SHA256:" + base64.b64encode(hashlib.sha256(der).digest()).decode()
    assert cert.version == x509.Version.v3
    assert cert.issuer == cert.subject
    assert isinstance(cert.public_key(), ec.EllipticCurvePublicKey)
    assert cert.public_key().curve.name == "secp256r1"
    assert isinstance(cert.signature_hash_algorithm, hashes.SHA256)
    assert cert.not_valid_before.year == 1975 and cert.not_valid_after.year == 4096
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert san.get_values_for_type(x509.DNSName) == ["localhost"]
    assert len(cert.extensions) == 1
    point = cert.public_key().public_bytes(serialization.Encoding.X962,
                                           serialization.PublicFormat.UncompressedPoint)
    serial = bytearray(hashlib.sha256(point).digest()[:20])
    serial[0] &= 0x7F
    assert cert.serial_number == int.from_bytes(serial, "big")
    # The key on disk is the certificate's key.
    key = serialization.load_pem_private_key(rx.key_path.read_bytes(), None)
    assert key.public_key().public_numbers() == cert.public_key().public_numbers()

    with Receiver(tmp_path) as again:
        assert again.cert_path.read_bytes() == cert_pem
        second = httpx.get(again.url("/v1/receiver/certificate"), verify=False).json()["sha256"]
    assert second == first


@pytest.mark.parametrize("present", ["receiver-key.pem", "receiver-cert.pem"])
def test_half_identity_is_refused(tmp_path, present):
    def prepare(rx):
        rx.state_dir.mkdir()
        (rx.state_dir / present).write_text("kept as it is")

    status, out, err = failed_start(tmp_path, prepare=prepare)
    assert status == 1
    assert err == f"receiver service failed: {INCOMPLETE}\n"
    assert out == ""
    state = tmp_path / "state"
    assert sorted(p.name for p in state.iterdir() if p.name.endswith(".pem")) == [present]
    assert (state / present).read_text() == "kept as it is"


def make_identity(tmp_path, name):
    """Starts a receiver once in its own state directory and returns its (cert, key) PEM."""
    root = tmp_path / name
    with Receiver(root) as rx:
        pass
    return rx.cert_path.read_bytes(), rx.key_path.read_bytes()


def test_certificate_of_another_key_is_refused(tmp_path):
    cert_a, _ = make_identity(tmp_path, "a")
    _, key_b = make_identity(tmp_path, "b")

    def prepare(rx):
        rx.state_dir.mkdir()
        rx.cert_path.write_bytes(cert_a)
        rx.key_path.write_bytes(key_b)

    status, out, err = failed_start(tmp_path / "c", prepare=prepare)
    assert status == 1
    assert err.startswith("receiver service failed: ")
    assert "mismatch" in err
    assert out == ""


def test_key_file_variants(tmp_path):
    cert, key = make_identity(tmp_path, "a")
    _, other_key = make_identity(tmp_path, "b")
    public = serialization.load_pem_private_key(key, None).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    sec1 = serialization.load_pem_private_key(key, None).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption())
    cases = [
        (key + other_key, "private key format not supported"),
        (public, "private key format not supported"),
        (b"-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n" + key, None),
        (sec1, None),
    ]
    for index, (key_text, error) in enumerate(cases):
        root = tmp_path / f"case{index}"
        rx = Receiver(root, start=False)
        rx.state_dir.mkdir()
        rx.cert_path.write_bytes(cert)
        rx.key_path.write_bytes(key_text)
        if error is None:
            with rx:
                rx.start()
                assert httpx.get(rx.url("/v1/health"), verify=False).status_code == 200
        else:
            rx.start(wait=False)
            assert rx.wait_exit() == 1
            assert rx.stderr_text() == f"receiver service failed: {error}\n"


def test_unreadable_certificate_file(tmp_path):
    def prepare(rx):
        rx.state_dir.mkdir()
        rx.cert_path.mkdir()  # a directory counts as present but cannot be read
        rx.key_path.write_text("x")

    status, _, err = failed_start(tmp_path, prepare=prepare)
    assert status == 1
    assert err == (f"receiver service failed: failed to read from file "
                   f"`{tmp_path / 'state' / 'receiver-cert.pem'}`: Is a directory (os error 21)\n")
