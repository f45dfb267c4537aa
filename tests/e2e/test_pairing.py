"""Pairing through `ostrevo-receiver pair` and POST /v1/pair/confirm, and self-revocation."""

import threading

import pytest

from phone import Phone, new_invitation
from receiver_proc import Receiver


@pytest.fixture(scope="module")
def rx(tmp_path_factory):
    root = tmp_path_factory.mktemp("pairing")
    with Receiver(root) as receiver:
        receiver.tmp_root = root
        yield receiver


@pytest.mark.parametrize("http2", [True, False], ids=["h2", "http1"])
def test_pair_then_revoke_itself(rx, http2):
    pairing_id, secret = new_invitation(rx.tmp_root)
    with Phone(rx.url(), http2=http2) as phone, Phone(rx.url(), http2=http2) as other:
        answer = phone.pair(pairing_id, secret)
        assert answer.status_code == 200
        assert answer.text == '{"device_id":"%s","pairing_state":"ACTIVE"}' % phone.device_id
        assert answer.headers["content-type"] == "application/json"
        # The session is used up, for this phone and any other.
        assert phone.pair(pairing_id, secret).status_code == 401
        assert other.pair(pairing_id, secret).status_code == 401

        assert other.pair(*new_invitation(rx.tmp_root)).status_code == 200
        assert phone.signed("DELETE", f"/v1/devices/{other.device_id}").status_code == 403
        assert phone.signed("DELETE", f"/v1/devices/{phone.device_id.upper()}").status_code == 403
        answer = phone.signed("DELETE", f"/v1/devices/{phone.device_id}")
        assert answer.status_code == 204
        assert answer.content == b""
        assert phone.signed("DELETE", f"/v1/devices/{phone.device_id}").status_code == 401
        # The other device was left alone.
        assert other.signed("DELETE", f"/v1/devices/{phone.device_id}").status_code == 403


def test_empty_identity_is_400_and_keeps_the_session(rx):
    pairing_id, secret = new_invitation(rx.tmp_root)
    with Phone(rx.url()) as phone:
        assert phone.pair(pairing_id, secret, device_name="").status_code == 400
        assert phone.pair("", secret).status_code == 401
        assert phone.pair(pairing_id, secret).status_code == 200


def test_extra_keys_and_array_form_are_accepted(rx):
    with Phone(rx.url()) as phone, Phone(rx.url()) as other:
        body = phone.confirm_body(*new_invitation(rx.tmp_root)) | {"app_version": "2.0"}
        assert phone.http.post(rx.url("/v1/pair/confirm"), json=body).status_code == 200
        values = list(other.confirm_body(*new_invitation(rx.tmp_root)).values())
        answer = other.http.post(rx.url("/v1/pair/confirm"), json=values)
        assert answer.status_code == 200
        assert answer.json() == {"device_id": other.device_id, "pairing_state": "ACTIVE"}


@pytest.mark.parametrize("http2", [True, False], ids=["h2", "http1"])
def test_two_confirmations_of_one_session_at_once(rx, http2):
    for _ in range(3):
        pairing_id, secret = new_invitation(rx.tmp_root)
        phones = [Phone(rx.url(), http2=http2) for _ in range(2)]
        barrier = threading.Barrier(len(phones))
        statuses = []

        def confirm(phone):
            barrier.wait()
            statuses.append(phone.pair(pairing_id, secret).status_code)

        threads = [threading.Thread(target=confirm, args=(p,)) for p in phones]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for p in phones:
            p.close()
        assert sorted(statuses)[0] == 200 and statuses.count(200) == 1, statuses
        assert all(s in (200, 401, 500) for s in statuses), statuses
