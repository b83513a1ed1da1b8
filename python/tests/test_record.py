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


def recorder(channels, path):
    """A recorder of one channel, or of each in a list, into one file."""
    channels = [channels] if isinstance(channels, str) else channels
    return subprocess.Popen(
        [program("CHANNEL_TOOL"), "record", *channels, path],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )


def behind(channel):
    (reader,) = telvane.info(channel)["readers"]
    return reader["behind"]


def catches(process, number):
    """Whether the process has set a handler of its own for signal `number`:
    before it has, the signal ends it, so a stop sent in its first moments
    would be told as a crash."""
    try:
        with open(f"/proc/{process.pid}/status") as status:
            for line in status:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) >> (number - 1) & 1 == 1
    except FileNotFoundError:
        pass
    return False


def record_until_taken(channel, path, at_least=0.0):
    """Records the channel (or each in a list) until its recorder took every
    stream, then stops it; at_least seconds after its start in any case (a
    network recorder that finds nothing behind is still connecting)."""
    channels = [channel] if isinstance(channel, str) else channel
    running = recorder(channels, path)
    started = time.monotonic()
    deadline = started + 60
    while not catches(running, signal.SIGINT) and running.poll() is None:
        assert time.monotonic() < deadline, "the recorder never took its stop signal"
        time.sleep(0.01)
    while (any(behind(c) > 0 for c in channels) or time.monotonic() < started + at_least) and (
        time.monotonic() < deadline
    ):
        time.sleep(0.05)
    running.send_signal(signal.SIGINT)
    _, told = running.communicate(timeout=30)
    assert running.returncode == 0, told
    return told


def send_killing_recorders(channel, path, children, streams, kills, pauses):
    """Sends streams into the channel (or into each in a list) while
    recorders of them all are started and killed `kills` times, each after a
    random pause within `pauses` seconds."""
    channels = [channel] if isinstance(channel, str) else channel
    for each in channels:
        with telvane.Reader(each, name="recorder"):
            pass  # registered before the first stream, as the recorder's reader
    senders = [children([sys.executable, "-c", SENDER, each, str(streams)]) for each in channels]
    rng = random.Random(35)
    for _ in range(kills):
        killed = recorder(channels, path)
        time.sleep(rng.uniform(*pauses))
        killed.kill()
        killed.communicate(timeout=10)
    for sender in senders:
        assert sender.process.wait(timeout=120) == 0


def assert_every_stream_once(group, streams):
    """The group holds the sender's streams 0 to streams - 1, each once, in
    order, bit-exact."""
    sequence = group["sequence"][:]
    assert sequence.dtype == np.uint64
    assert np.array_equal(sequence, np.arange(1, streams + 1)), "every stream once, in order"
    assert np.array_equal(group["id"][:], np.arange(streams))
    times = group["time"][:]
    assert np.all(np.diff(times) >= 0)
    counts = group["count"][:]
    starts = np.concatenate([[0], np.cumsum(counts)])
    values = group["values"][:]
    text_starts = np.concatenate([[0], np.cumsum(group["text_length"][:])])
    text = group["text"][:].tobytes()
    value = group["value"][:]
    assert len(values) == starts[-1] and len(text) == text_starts[-1]
    for i in range(streams):
        data, words, one = expected_stream(i)
        got = values[starts[i] : starts[i + 1]]
        assert got.view(np.uint64).tolist() == np.asarray(data).view(np.uint64).tolist(), i
        assert text[text_starts[i] : text_starts[i + 1]] == words, i
        assert value[i] == one, i


def test_a_recorder_killed_at_random_loses_and_doubles_nothing(tmp_path, children):
    channel = str(tmp_path / "recorded")
    path = str(tmp_path / "run.h5")
    send_killing_recorders(channel, path, children, STREAMS, 20, (0.05, 0.25))
    assert "repairing it with h5clear -s" in record_until_taken(channel, path)

    with h5py.File(path, "r") as recording:
        (name,) = recording.keys()
        group = recording[name]
        assert name == channel.replace("/", "%2F")
        assert group.attrs["address"].decode() == channel
        assert_every_stream_once(group, STREAMS)


# Two channels recorded into one file, each into a group of its own: two of
# shared memory, or one of shared memory and one on the network. Killed at
# random while both senders run, the recorder loses and doubles nothing of
# either; each stream keeps its sender's time, the common time line.
@pytest.mark.parametrize("second", ["shm", "nats"])
def test_two_channels_recorded_into_one_file_killed_or_not(tmp_path, children, request, second):
    channels = [str(tmp_path / "first")]
    if second == "nats":
        request.getfixturevalue("state_dir")
        channels.append(request.getfixturevalue("nats_server").address(f"two{os.getpid()}"))
    else:
        channels.append(str(tmp_path / "second"))
    path = str(tmp_path / "run.h5")
    streams = 20000
    start = time.time_ns()
    send_killing_recorders(channels, path, children, streams, 8, (0.2, 0.6))
    end = time.time_ns()
    told = record_until_taken(channels, path, at_least=2.0 if second == "nats" else 0.0)
    assert "carries no sequence" not in told

    with h5py.File(path, "r") as recording:
        groups = {group.attrs["address"].decode(): group for group in recording.values()}
        assert sorted(groups) == sorted(channels), "one group a channel"
        for channel in channels:
            group = groups[channel]
            assert_every_stream_once(group, streams)
            times = group["time"][:]
            assert start <= times[0] and times[-1] <= end, channel
    replay = subprocess.run(
        [program("CHANNEL_TOOL"), "replay", path, str(tmp_path / "again"), "--fast"],
        capture_output=True, text=True, timeout=60,
    )
    assert (replay.returncode, replay.stderr) == (
        1, f"telvane: recording {path}: holds 2 recorded channels; replay takes a recording of one "
        "(name one with --channel)\n")


# A network channel records as a shared-memory one does: its streams carry
# their sequence, so a recorder killed while the sender runs loses and
# doubles nothing there too; the group keeps the server-side stream's
# identity, and a stream made again under the name is refused it.
def test_a_network_channel_records_killed_or_not_and_keeps_its_identity(
    tmp_path, children, nats_server, state_dir
):
    channel = nats_server.address(f"rec{os.getpid()}")
    path = str(tmp_path / "run.h5")
    streams = 20000
    start = time.time_ns()
    send_killing_recorders(channel, path, children, streams, 8, (0.2, 0.6))
    end = time.time_ns()
    assert "carries no sequence" not in record_until_taken(channel, path, at_least=2.0)

    with h5py.File(path, "r") as recording:
        (group,) = recording.values()
        assert group.attrs["address"].decode() == channel
        assert group.attrs["channel_identity"] != 0
        assert np.array_equal(group["sequence"][:], np.arange(1, streams + 1))
        assert np.array_equal(group["id"][:streams], np.arange(streams))
        times = group["time"][:streams]
        assert start <= times[0] and np.all(np.diff(times) >= 0) and times[-1] <= end
        counts = group["count"][:streams]
        starts = np.concatenate([[0], np.cumsum(counts)])
        values = group["values"][: starts[-1]]
        for i in range(0, streams, 97):
            data, _, one = expected_stream(i)
            got = values[starts[i] : starts[i + 1]]
            assert got.view(np.uint64).tolist() == np.asarray(data).view(np.uint64).tolist(), i
            assert group["value"][i] == one, i

    removed = subprocess.run([program("CHANNEL_TOOL"), "remove", channel],
                             capture_output=True, text=True, timeout=60)
    assert removed.returncode == 0, removed.stderr
    with telvane.Sender(channel) as sender:
        sender.send(1, [1.0])
    code, told = record_once(channel, path)
    assert code == 1 and "another channel at this address" in told, told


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


# One channel named twice, spelt alike, with options, or with a user's name
# and password, would be recorded by two readers: refused as a usage error,
# before anything is made.
@pytest.mark.parametrize("first, again", [
    ("{dir}/once", "{dir}/once"),
    ("{dir}/once", "{dir}/once?size=1M"),
    ("{dir}/once", "{dir}/../{base}/./once"),
    ("nats://127.0.0.1:1/once", "nats://rec:secret@127.0.0.1:1/once?replicas=1"),
    ("nats://b:1,a:2/once", "nats://token@a:2,b:1/once"),
    ("nats://127.0.0.1:1/once", "tls://127.0.0.1:1/once"),
])
def test_a_channel_named_twice_is_refused(tmp_path, first, again):
    first, again = (each.format(dir=tmp_path, base=tmp_path.name) for each in (first, again))
    path = tmp_path / "run.h5"
    told = subprocess.run(
        [program("CHANNEL_TOOL"), "record", first, str(tmp_path / "other"), again, str(path)],
        capture_output=True, text=True, timeout=30,
    )
    shown = again.replace("rec:secret@", "rec:***@").replace("token@", "***@")
    assert (told.returncode, told.stderr) == (
        2, f'telvane: channel argument "{shown}" is given twice; each channel is recorded once\n')
    assert not path.exists() and not (tmp_path / "once").exists()


# A recorder whose second channel cannot be opened leaves the first as it
# found it: a keeping reader it registered there itself is dropped again,
# as nothing would read for it and it would hold the sender back for good;
# one registered before it started (by an earlier run, to resume) stays.
@pytest.mark.parametrize("registered_before", [False, True])
def test_a_recorder_that_fails_to_start_drops_only_the_readers_it_registered(
    tmp_path, registered_before
):
    channel = str(tmp_path / "first")
    with telvane.Sender(channel) as sender:
        if registered_before:
            with telvane.Reader(channel, name="recorder"):
                pass
        sender.send(1, [1.0])
    unopenable = str(tmp_path / "no such folder" / "second")
    told = subprocess.run(
        [program("CHANNEL_TOOL"), "record", channel, unopenable, str(tmp_path / "run.h5")],
        capture_output=True, text=True, timeout=30,
    )
    assert told.returncode == 1 and told.stderr.startswith("telvane: channel "), told.stderr
    readers = telvane.info(channel)["readers"]
    if registered_before:
        assert [(r["name"], r["behind"]) for r in readers] == [("recorder", 1)], readers
    else:
        assert readers == [], readers


def group_of(channel):
    """The name a recording gives the group of a channel at a path."""
    return channel.replace("/", "%2F")


def spellings_of(kind, tmp_path, request):
    """Spellings of one channel that reach it alike: with options, and on the
    network with a user's name and password or a token; and the name of
    its group."""
    if kind == "shm":
        channel = str(tmp_path / "spelt")
        return [channel, os.path.relpath(channel) + "?size=1M", channel + "?size=2M"], group_of(
            channel)
    request.getfixturevalue("state_dir")
    server = request.getfixturevalue("nats_server")
    name = f"spelt{os.getpid()}"
    plain = server.address(name)
    spelt = [plain, plain.replace("nats://", "nats://rec:secret@") + "?replicas=1",
             plain.replace("nats://", "nats://token@")]
    return spelt, group_of(f"nats://127.0.0.1:{server.port}/{name}")


# A recorder started again under another spelling of its channel (options,
# a user and password, a token) goes on in the channel's one group, named
# by the channel and never by a secret; killed at random meanwhile, it
# loses and doubles nothing.
@pytest.mark.parametrize("kind", ["shm", "nats"])
def test_a_channel_spelt_otherwise_is_recorded_into_its_one_group(tmp_path, children, request,
                                                                   kind):
    spelt, name = spellings_of(kind, tmp_path, request)
    path = str(tmp_path / "run.h5")
    streams = 6000
    with telvane.Reader(spelt[0], name="recorder"):
        pass
    sender = children([sys.executable, "-c", SENDER, spelt[0], str(streams)])
    rng = random.Random(35)
    for run in range(6):
        killed = recorder(spelt[run % len(spelt)], path)
        time.sleep(rng.uniform(0.3, 0.8))
        killed.kill()
        killed.communicate(timeout=10)
    assert sender.process.wait(timeout=120) == 0
    told = record_until_taken(spelt[1], path, at_least=2.0 if kind == "nats" else 0.0)
    assert "secret" not in told and "token" not in told, told

    with h5py.File(path, "r") as recording:
        assert list(recording.keys()) == [name]
        assert recording[name].attrs["address"].decode() == spelt[1].replace("secret", "***")
        assert_every_stream_once(recording[name], streams)


def record_streams(channel, path, streams):
    """Sends `streams` streams of the test's shape into the channel and
    records them; what the recorder said."""
    with telvane.Reader(channel, name="recorder"):
        pass
    with telvane.Sender(channel) as sender:
        for i in range(streams):
            data, text, value = expected_stream(i)
            sender.send(i, data, text=text.decode(), value=value)
    return record_until_taken(channel, path)


# A file an earlier recorder wrote names a channel's group after the
# address as spelt (with its options): a recorder finds it by the address
# it kept and goes on in it. A file holding one channel in two such groups
# is refused with one line, the channel's streams left in it.
def test_a_group_named_after_a_spelling_is_found_and_two_are_refused(tmp_path):
    channel = str(tmp_path / "kept")
    path = str(tmp_path / "run.h5")
    record_streams(channel, path, 30)
    spelt = channel + "?size=1M"
    with h5py.File(path, "a", libver="latest") as recording:
        recording.move(group_of(channel), group_of(spelt))
        recording[group_of(spelt)].attrs["address"] = np.bytes_(spelt)
        del recording[group_of(spelt)].attrs["channel"]  # as an earlier recorder left it
    with telvane.Sender(channel) as sender:
        for i in range(30, 50):
            data, text, value = expected_stream(i)
            sender.send(i, data, text=text.decode(), value=value)
    record_until_taken(channel, path)
    with h5py.File(path, "a", libver="latest") as recording:
        assert list(recording.keys()) == [group_of(spelt)]
        assert recording[group_of(spelt)].attrs["channel"].decode() == channel
        assert_every_stream_once(recording[group_of(spelt)], 50)
        recording.copy(group_of(spelt), group_of(channel + "?size=2M"))

    with telvane.Sender(channel) as sender:
        sender.send(50, [1.0])
    code, told = record_once(channel, path)
    assert (code, told) == (1, (
        f"telvane: recording {path}: holds channel {channel} in 2 groups ({group_of(spelt)}, "
        f"{group_of(channel + '?size=2M')}) that an earlier recorder made for its several "
        "spellings; record it into another file\n"))
    assert behind(channel) == 1


# A network channel reached with TLS is the channel reached without it: a
# group an earlier recorder made for it as "tls://..." is found and gone on
# in, not doubled by a second.
def test_a_group_kept_for_a_channel_reached_with_tls_is_gone_on_in(
    tmp_path, nats_server, state_dir
):
    channel = nats_server.address(f"tls{os.getpid()}")
    with_tls = channel.replace("nats://", "tls://", 1)
    path = str(tmp_path / "run.h5")
    record_streams(channel, path, 30)
    with h5py.File(path, "a", libver="latest") as recording:
        (name,) = recording.keys()
        recording.move(name, group_of(with_tls))
        recording[group_of(with_tls)].attrs["channel"] = np.bytes_(with_tls)
    with telvane.Sender(channel) as sender:
        for i in range(30, 50):
            data, text, value = expected_stream(i)
            sender.send(i, data, text=text.decode(), value=value)
    record_until_taken(channel, path)
    with h5py.File(path, "r") as recording:
        assert list(recording.keys()) == [group_of(with_tls)]
        assert_every_stream_once(recording[group_of(with_tls)], 50)


# A relative address names another channel from another folder: each is
# recorded into a group of its own, whether the first's group holds
# streams or none, and keeps the channel it reaches.
@pytest.mark.parametrize("first_streams", [30, 0])
def test_one_relative_address_from_two_folders_is_two_channels(tmp_path, monkeypatch,
                                                               first_streams):
    path = str(tmp_path / "run.h5")
    streams = {"a": first_streams, "b": 20}
    for folder, count in streams.items():
        (tmp_path / folder).mkdir()
        monkeypatch.chdir(tmp_path / folder)
        record_streams("./lab1", path, count)
    channels = {folder: os.path.realpath(tmp_path / folder / "lab1") for folder in streams}
    with h5py.File(path, "r") as recording:
        assert sorted(recording.keys()) == sorted(group_of(c) for c in channels.values())
        for folder, channel in channels.items():
            group = recording[group_of(channel)]
            assert group.attrs["channel"].decode() == channel
            assert_every_stream_once(group, streams[folder])


DTYPES = {"sequence": "<u8", "time": "<i8", "id": "<i4", "value": "<f8", "count": "<i4",
          "values": "<f8", "text_length": "<i4", "text": "u1"}


def held_in(path):
    """Every dataset of the file by its path, with what it holds."""
    held = {}
    with h5py.File(path, "r") as recording:
        recording.visititems(
            lambda name, item: held.update({name: item[()].tolist()})
            if isinstance(item, h5py.Dataset) else None)
    return held


def half_made(group, leave_out=(), fixed=(), attrs=None, held=0, mine=None):
    """Makes the group as a recorder killed while making it might leave it:
    without the datasets in leave_out, those in fixed not appendable, and
    `held` streams in every dataset made; with a user's dataset or group
    (holding one) when mine names it."""
    if mine:
        name, kind = mine
        (group if kind == "dataset" else group.create_group(name)).create_dataset(
            name if kind == "dataset" else "kept", data=[7.0, 8.0])
    for name, dtype in DTYPES.items():
        if name in leave_out:
            continue
        maxshape = (held,) if name in fixed else (None,)
        group.create_dataset(name, shape=(held,), maxshape=maxshape, dtype=dtype,
                             chunks=None if name in fixed else (4096,))
    if held:
        group["sequence"][:] = np.arange(1, held + 1)
    for key, value in (attrs or {}).items():
        group.attrs[key] = value


# A group a recorder killed while making it left without all its datasets,
# or with one that cannot grow, or with an identity of the wrong kind, is
# made again while it holds nothing but our datasets, all empty, and says
# so; one that holds streams, a user's dataset or group, or one of ours
# that does not open, is refused with one line, the file and the channel as
# they were.
@pytest.mark.parametrize("what, made", [
    ({}, "as is"),
    ({"leave_out": list(DTYPES)}, "again"),
    ({"leave_out": ["count", "values", "text_length", "text", "sequence"]}, "again"),
    ({"fixed": ["values"]}, "again"),
    ({"attrs": {"channel_identity": "half"}}, "as is"),
    ({"leave_out": ["text"], "held": 3}, "refused text"),
    ({"leave_out": ["text"], "mine": ("mine", "dataset")}, "refused text"),
    ({"leave_out": list(DTYPES), "mine": ("mine", "group")}, "refused time"),
    ({"leave_out": ["text", "values"], "mine": ("values", "group")}, "refused values"),
])
def test_a_group_left_half_made_is_made_again_or_refused(tmp_path, what, made):
    channel = str(tmp_path / "half")
    path = str(tmp_path / "run.h5")
    with h5py.File(path, "w", libver="latest") as recording:
        half_made(recording.create_group(group_of(channel)), **what)
    if made.startswith("refused"):
        before = held_in(path)
        with telvane.Reader(channel, name="recorder"):
            pass
        with telvane.Sender(channel) as sender:
            sender.send(1, [1.0])
        code, told = record_once(channel, path)
        assert (code, told) == (1, (
            f"telvane: recording {path}: group {group_of(channel)} is unfinished (dataset "
            f"{made.split()[1]} is missing or not appendable) yet holds recorded streams; not "
            "writing into it\n"))
        assert behind(channel) == 1
        assert held_in(path) == before
        return
    told = record_streams(channel, path, 40)
    remade = (f"telvane: recording {path}: group {group_of(channel)} was left unfinished by a "
              "recorder that stopped while making it; making it again\n")
    assert (remade in told) == (made == "again"), told
    with h5py.File(path, "r") as recording:
        assert list(recording.keys()) == [group_of(channel)]
        assert_every_stream_once(recording[group_of(channel)], 40)


# A recorder that cannot write its file (here: past the file size allowed)
# stops with our one line, never HDF5's own dump from the thread that
# wrote, nor a crash as it exits; every stream stays in the channel.
def test_a_recorder_that_cannot_write_says_one_line_and_keeps_the_streams(tmp_path):
    import resource

    channel = str(tmp_path / "full")
    path = str(tmp_path / "run.h5")
    with telvane.Reader(channel, name="recorder"):
        pass
    with telvane.Sender(channel) as sender:
        for i in range(5000):
            sender.send(i, [float(i)] * 10, text="x" * 20)

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))

    # HDF5 holds on to a file whose close failed; a tool built with the
    # leak checker would tell that as this process ends.
    quiet = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    told = subprocess.run(
        [program("CHANNEL_TOOL"), "record", channel, path],
        capture_output=True, text=True, timeout=60, preexec_fn=small_files, env=quiet,
    )
    assert told.returncode == 1, told
    assert told.stderr.startswith(f"telvane: recording {path}: "), told.stderr
    assert told.stderr.count("\n") == 1, told.stderr
    assert behind(channel) == 5000


# One channel of a recording of several is replayed by --channel: its
# group's name in the file, or an address of the channel as spelt any way;
# a channel the file does not hold is refused with one line.
def test_replay_takes_one_channel_of_several(tmp_path):
    first, second = str(tmp_path / "first"), str(tmp_path / "second")
    path = str(tmp_path / "run.h5")
    for channel, streams in ((first, 7), (second, 12)):
        with telvane.Reader(channel, name="recorder"):
            pass
        with telvane.Sender(channel) as sender:
            for i in range(streams):
                sender.send(100 * streams + i, [float(i)])
    record_until_taken([first, second], path)
    for chosen, streams in ((group_of(first), 7), (second + "?size=1M", 12)):
        again = str(tmp_path / f"again{streams}")
        with telvane.Reader(again):
            pass
        replay = subprocess.run(
            [program("CHANNEL_TOOL"), "replay", path, again, "--fast", "--channel", chosen],
            capture_output=True, text=True, timeout=60,
        )
        assert replay.returncode == 0, replay.stderr
        with telvane.Reader(again) as reader:
            ids = [reader.next(timeout=5).id for _ in range(streams)]
            assert reader.next(timeout=0) is None
        assert ids == [100 * streams + i for i in range(streams)]
    missing = str(tmp_path / "third")
    replay = subprocess.run(
        [program("CHANNEL_TOOL"), "replay", path, str(tmp_path / "x"), "--channel", missing],
        capture_output=True, text=True, timeout=60,
    )
    assert (replay.returncode, replay.stderr) == (
        1, f"telvane: recording {path}: holds no recorded channel {missing}\n")
    for unsound in (["--channel"], ["--fast", "--rate", "5"], ["--channel", "a", "--channel", "b"],
                    ["--channel", ""], ["--rate"]):
        told = subprocess.run(
            [program("CHANNEL_TOOL"), "replay", path, str(tmp_path / "x"), *unsound],
            capture_output=True, text=True, timeout=60,
        )
        assert (told.returncode, told.stderr.startswith("Usage: ")) == (2, True), unsound
