"""The receiver's command line as a black box: words, output streams and exit statuses."""

import re
import sqlite3

import pytest

from receiver_proc import run_receiver

USAGE = (
    b"Ostrevo Linux receiver\n"
    b"\n"
    b"Usage: ostrevo-receiver <command>\n"
    b"\n"
    b"Commands:\n"
    b"  init    prepare the Linux receiver state directory\n"
    b"  pair    create a local one-time pairing invitation (TLS/QR not yet available)\n"
    b"  serve   start the HTTPS receiver\n"
    b"  status  show persisted receiver status\n"
    b"  verify  verify received items (not implemented yet)\n"
    b"\n"
    b"Protocol model version: 1\n"
)


@pytest.mark.parametrize("args", [[], ["help"], ["-h"], ["--help"], ["help", "extra"]])
def test_help_prints_usage_byte_for_byte(tmp_path, args):
    done = run_receiver(args, tmp_path)
    assert done.returncode == 0
    assert done.stdout == USAGE
    assert done.stderr == b""


@pytest.mark.parametrize("word", ["HELP", "Init", "-help", "serve ", "", "stat", "--init"])
def test_refused_words_exit_2_with_usage(tmp_path, word):
    done = run_receiver([word], tmp_path)
    assert done.returncode == 2
    assert done.stderr == f"unknown command: {word}\n".encode()
    assert done.stdout == USAGE
    assert not (tmp_path / "state").exists()


def test_command_word_not_utf8_stops_with_101(tmp_path):
    done = run_receiver([b"\xff"], tmp_path)
    assert done.returncode == 101
    assert done.stdout == b""


def test_init_twice_keeps_the_stored_name(tmp_path):
    state = tmp_path / "state"
    first = run_receiver(["init"], tmp_path)
    assert first.returncode == 0, first.stderr
    assert first.stdout == f"initialized {state / 'managed.sqlite'}\n".encode()
    with sqlite3.connect(state / "managed.sqlite") as db:
        db.execute("UPDATE receiver_profile SET display_name = 'Kitchen PC'")
    second = run_receiver(["init"], tmp_path)
    assert second.returncode == 0
    assert second.stdout == first.stdout
    status = run_receiver(["status"], tmp_path)
    assert status.stdout.decode().splitlines()[1] == "display_name=Kitchen PC"


def test_status_on_fresh_state_creates_database(tmp_path):
    done = run_receiver(["status", "ignored", "words"], tmp_path)
    assert done.returncode == 0, done.stderr
    state = tmp_path / "state"
    assert done.stdout == (f"database={state / 'managed.sqlite'}\n"
                           "display_name=(not configured)\n").encode()
    assert (state / "managed.sqlite").is_file()


def test_init_then_status_shows_default_name(tmp_path):
    assert run_receiver(["init"], tmp_path).returncode == 0
    done = run_receiver(["status"], tmp_path)
    assert done.stdout.decode().splitlines()[1] == "display_name=Ostrevo Linux Receiver"


def test_pair_prints_a_fresh_invitation(tmp_path):
    outputs = []
    for _ in range(2):
        done = run_receiver(["pair"], tmp_path)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.decode().splitlines()
        assert lines[:2] == [
            "Local development invitation; no network endpoint or QR pairing yet.",
            "Keep this one-time secret private; it expires in five minutes.",
        ]
        assert re.fullmatch(r"pairing_id=[0-9a-f]{64}", lines[2])
        assert re.fullmatch(r"one_time_secret=[0-9a-f]{64}", lines[3])
        assert re.fullmatch(r"expires_at=\d+", lines[4])
        outputs.append(lines)
    assert outputs[0][2] != outputs[1][2]
    with sqlite3.connect(tmp_path / "state" / "managed.sqlite") as db:
        assert db.execute("SELECT count(*) FROM pairing_sessions").fetchone()[0] == 2


def test_verify_needs_no_home(tmp_path):
    done = run_receiver(["verify"], tmp_path, env={"HOME": None}, state_dir=False)
    assert done.returncode == 1
    assert done.stderr == b"verify is part of the Linux receiver skeleton and is not implemented yet.\n"
    assert done.stdout == b""


@pytest.mark.parametrize("command", ["init", "pair", "status", "serve"])
def test_home_is_required(tmp_path, command):
    done = run_receiver([command], tmp_path, env={"HOME": None}, state_dir=False)
    assert done.returncode == 101
    assert b"HOME is required" in done.stderr
    assert done.stdout == b""


@pytest.mark.parametrize("command,step", [
    ("init", b"initialize receiver state"),
    ("pair", b"open receiver state"),
    ("status", b"open receiver state"),
    ("serve", b"open receiver state"),
])
def test_unopenable_state_names_the_step(tmp_path, command, step):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    done = run_receiver([command], tmp_path, env={"OSTREVO_STATE_DIR": str(blocker / "state")})
    assert done.returncode == 101
    assert step in done.stderr
    assert done.stdout == b""
