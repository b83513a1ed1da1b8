"""telvane-channel record: every stream once, in order, bit-exact, however
often the recorder is killed while the sender runs."""

import json
import os
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import telvane
from conftest import program

h5py = pytest.importorskip("h5py")

STREAMS = 60000

# Values and texts of every shape a recording must keep: no values, texts
# of several lengths and none, numbers at the edges of float64.
SENDER = """
import sys, time, telvane
with telvane.Sender(sys.argv[1]) as sender:
    for i in range(int(sys.argv[2])):
        sender.send(i, [i * 0.5, -float(i), 1e300 / (i + 1)][: i % 4], text="t%d" % i * (i % 3),
                    value=i / 7)
        if i % 20 == 0:
            time.sleep(0.001)  # slow enough for the recorder to be killed at work
"""


def expected_stream(i):
    return [i * 0.5, -float(i), 1e300 / (i + 1)][: i % 4], ("t%d" % i * (i % 3)).encode(), i / 7


def recorder(channel, path):
    return subprocess.Popen(
        [program("CHANNEL_TOOL"), "record", channel, path],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )


def behind(channel):
    (reader,) = telvane.info(channel)["readers"]
    return reader["behind"]


def record_until_taken(channel, path):
    """Records the channel until its recorder took every stream, then stops it."""
    running = recorder(channel, path)
    deadline = time.monotonic() + 60
    while behind(channel) > 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    running.send_signal(signal.SIGINT)
    _, told = running.communicate(timeout=30)
    assert running.returncode == 0, told
    return told


def test_a_recorder_killed_at_random_loses_and_doubles_nothing(tmp_path, children):
    channel = str(tmp_path / "recorded")
    path = str(tmp_path / "run.h5")
    with telvane.Reader(channel, name="recorder"):
        pass  # registered before the first stream, as the recorder's reader
    sender = children([sys.executable, "-c", SENDER, channel, str(STREAMS)])
    rng = random.Random(35)
    for _ in range(20):
        killed = recorder(channel, path)
        time.sleep(rng.uniform(0.05, 0.25))
        killed.kill()
        killed.communicate(timeout=10)
    assert sender.process.wait(timeout=120) == 0
    assert "repairing it with h5clear -s" in record_until_taken(channel, path)

    with h5py.File(path, "r") as recording:
        (name,) = recording.keys()
        group = recording[name]
        assert name == channel.replace("/", "%2F")
        assert group.attrs["address"].decode() == channel
        sequence = group["sequence"][:]
        assert sequence.dtype == np.uint64
        assert np.array_equal(sequence, np.arange(1, STREAMS + 1)), "every stream once, in order"
        assert np.array_equal(group["id"][:], np.arange(STREAMS))
        times = group["time"][:]
        assert np.all(np.diff(times) >= 0)
        counts = group["count"][:]
        starts = np.concatenate([[0], np.cumsum(counts)])
        values = group["values"][:]
        text_starts = np.concatenate([[0], np.cumsum(group["text_length"][:])])
        text = group["text"][:].tobytes()
        value = group["value"][:]
        assert len(values) == starts[-1] and len(text) == text_starts[-1]
        for i in range(STREAMS):
            data, words, one = expected_stream(i)
            got = values[starts[i] : starts[i + 1]]
            assert got.view(np.uint64).tolist() == np.asarray(data).view(np.uint64).tolist(), i
            assert text[text_starts[i] : text_starts[i + 1]] == words, i
            assert value[i] == one, i


COLUMNS = ["id", "value", "count", "values", "text_length", "text"]


# Replayed as fast as the channel takes them into a fresh channel and
# recorded again, a recording gives the same streams, with new times and
# the fresh channel's own sequence; the replay describes its source.
def test_a_replay_recorded_again_gives_the_same_streams(tmp_path):
    paths = {name: str(tmp_path / name) for name in ("first", "again")}
    files = {name: str(tmp_path / (name + ".h5")) for name in paths}
    for channel in paths.values():
        with telvane.Reader(channel, name="recorder"):
            pass
    with telvane.Sender(paths["first"]) as sender:
        sender.describe({"rate": 100})
        for i in range(500):
            data, text, value = expected_stream(i)
            sender.send(i, data, text=text.decode(), value=value)
    record_until_taken(paths["first"], files["first"])
    replay = subprocess.run(
        [program("CHANNEL_TOOL"), "replay", files["first"], paths["again"], "--fast"],
        capture_output=True, text=True, timeout=60,
    )
    assert replay.returncode == 0, replay.stderr
    record_until_taken(paths["again"], files["again"])

    with h5py.File(files["first"], "r") as first, h5py.File(files["again"], "r") as again:
        (was,) = first.values()
        (now,) = again.values()
        for name in COLUMNS:
            assert np.array_equal(was[name][:], now[name][:]), name
        assert np.array_equal(now["sequence"][:], np.arange(1, 501))
        assert now["time"][0] > was["time"][-1], "new times"
        assert json.loads(now.attrs["description"]) == {
            "replayed_from": files["first"],
            "first_time": int(was["time"][0]),
            "recorded_description": {"rate": 100},
        }


# A file that is not HDF5 is refused with one line and left as it was, and
# the channel named beside it is neither made nor registered with.
def test_a_file_that_is_no_recording_is_left_alone(tmp_path):
    path = tmp_path / "notes.h5"
    path.write_bytes(b"my notes, not a recording")
    told = subprocess.run(
        [program("CHANNEL_TOOL"), "record", str(tmp_path / "ch"), str(path)],
        capture_output=True, text=True, timeout=30,
    )
    assert (told.returncode, told.stderr) == (
        1, f"telvane: recording {path}: is not an HDF5 file; not writing into it\n")
    assert path.read_bytes() == b"my notes, not a recording"
    assert not (tmp_path / "ch").exists()


def record_once(channel, path):
    """A recorder that is expected to refuse: its exit code and stderr."""
    told = subprocess.run(
        [program("CHANNEL_TOOL"), "record", channel, path],
        capture_output=True, text=True, timeout=30,
    )
    return told.returncode, told.stderr


# A recording that cannot be made leaves no keeping reader registered that
# nothing would ever read, and that would hold the sender.
def test_a_file_that_cannot_be_made_registers_no_reader(tmp_path):
    channel = str(tmp_path / "ch")
    with telvane.Sender(channel) as sender:
        sender.send(1, [1.0])
    code, told = record_once(channel, str(tmp_path / "no such folder" / "run.h5"))
    assert code == 1 and told.startswith("telvane: recording ") and told.count("\n") == 1, told
    assert telvane.info(channel)["readers"] == []


# A channel removed and made again counts from 1 again: its streams are not
# skipped as "already recorded" into the old channel's group (and so taken
# from the channel unstored); the recorder refuses, leaving them there.
def test_a_channel_made_again_is_refused_its_old_group(tmp_path):
    channel = str(tmp_path / "again")
    path = str(tmp_path / "run.h5")
    for streams in (5, 3):
        with telvane.Reader(channel, name="recorder"):
            pass
        with telvane.Sender(channel) as sender:
            for i in range(streams):
                sender.send(i, [float(i)])
        if streams == 5:
            record_until_taken(channel, path)
            removed = subprocess.run([program("CHANNEL_TOOL"), "remove", channel],
                                     capture_output=True, text=True, timeout=30)
            assert removed.returncode == 0, removed.stderr
    code, told = record_once(channel, path)
    assert code == 1 and "another channel at this address" in told, told
    assert behind(channel) == 3, "nothing taken from the channel"
    with h5py.File(path, "r") as recording:
        (group,) = recording.values()
        assert np.array_equal(group["sequence"][:], np.arange(1, 6))


# A second recorder on a file another one writes is refused with one line,
# never taken for a killed writer's file and cleared, so that both wrote.
def test_a_second_recorder_on_the_same_file_is_refused(tmp_path):
    channel = str(tmp_path / "twice")
    path = str(tmp_path / "run.h5")
    with telvane.Reader(channel, name="recorder"):
        pass
    with telvane.Sender(channel) as sender:
        sender.send(1, [1.0])
    first = recorder(channel, path)
    deadline = time.monotonic() + 30
    while behind(channel) > 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    try:
        code, told = record_once(str(tmp_path / "other"), path)
        assert (code, told) == (1, f"telvane: recording {path}: another recorder writes it\n")
    finally:
        first.send_signal(signal.SIGINT)
        _, said = first.communicate(timeout=30)
    assert first.returncode == 0 and "h5clear" not in said, said
    assert not (tmp_path / "other").exists(), "the refused recorder made no channel"


# A recorder killed mid-append leaves every column but `sequence` longer:
# replay sends only the streams `sequence` holds, as a recorder reopening
# the file keeps only those.
def test_replay_takes_only_what_sequence_holds(tmp_path):
    channel, again = str(tmp_path / "first"), str(tmp_path / "again")
    path = str(tmp_path / "run.h5")
    with telvane.Reader(channel, name="recorder"), telvane.Reader(again):
        pass
    with telvane.Sender(channel) as sender:
        for i in range(10):
            data, text, value = expected_stream(i)
            sender.send(i, data, text=text.decode(), value=value)
    record_until_taken(channel, path)
    with h5py.File(path, "a") as recording:
        (group,) = recording.values()
        for name in ["time", "id", "value", "count", "text_length", "values", "text"]:
            column = group[name]
            column.resize((len(column) + 2,))
            column[-2:] = 1
    replay = subprocess.run(
        [program("CHANNEL_TOOL"), "replay", path, again, "--fast"],
        capture_output=True, text=True, timeout=60,
    )
    assert replay.returncode == 0, replay.stderr
    assert replay.stdout.startswith("replayed 10 streams"), replay.stdout
    with telvane.Reader(again) as reader:
        ids = [reader.next(timeout=5).id for _ in range(10)]
        assert reader.next(timeout=0) is None, "nothing past what sequence holds"
    assert ids == list(range(10))
