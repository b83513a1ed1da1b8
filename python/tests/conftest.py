"""What the tests of the telvane package share: channels of both kinds, a
real nats-server, the C++ programs, and child processes that always end."""

import itertools
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import telvane

# Each channel gets a name of its own, so that tests never meet.
_names = itertools.count()


def program(variable):
    """The C++ program whose path the build puts in `variable`."""
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"{variable} does not name a built program (run through ctest)")
    return path


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class NatsServer:
    """A nats-server with JetStream on loopback: a free port, a store folder
    of its own, stopped by its process id."""

    def __init__(self):
        self.store = tempfile.mkdtemp(prefix="telvane-nats-")
        self.port = free_port()
        self.process = None
        self.start()

    def start(self):
        # A port found free may be taken by another test's server before
        # this one binds it: such a server ends at once, and the next try
        # takes another port.
        for _ in range(3):
            if self._started():
                return
            if self.process.poll() is None:
                break
            self.port = free_port()
        self.stop()
        raise RuntimeError("nats-server did not start")

    def _started(self):
        self.process = subprocess.Popen(
            ["nats-server", "-a", "127.0.0.1", "-p", str(self.port), "-js", "-sd", self.store],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    def address(self, name):
        return f"nats://127.0.0.1:{self.port}/{name}"

    def pause(self):
        """Stops the server, returning once every thread of it has stopped:
        SIGSTOP alone may leave it answering for a moment on a busy machine."""
        os.kill(self.process.pid, signal.SIGSTOP)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and not self._all_threads_stopped():
            time.sleep(0.001)

    def _all_threads_stopped(self):
        tasks = f"/proc/{self.process.pid}/task"
        try:
            for task in os.listdir(tasks):
                with open(f"{tasks}/{task}/stat") as stat:
                    line = stat.read()
                # "PID (COMMAND) STATE ...": the state follows the last ')'.
                if line[line.rindex(")") + 2] not in "Tt":
                    return False
        except (OSError, ValueError, IndexError):
            return False
        return True

    def resume(self):
        os.kill(self.process.pid, signal.SIGCONT)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGCONT)
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=10)
        self.process = None


@pytest.fixture(scope="session")
def nats_server():
    if shutil.which("nats-server") is None:
        pytest.skip("nats-server is not installed")
    server = NatsServer()
    yield server
    server.stop()
    shutil.rmtree(server.store, ignore_errors=True)


@pytest.fixture
def state_dir(tmp_path, monkeypatch):
    """A state folder of the test's own for network senders and readers,
    this process's and its children's."""
    folder = tmp_path / "state"
    folder.mkdir(mode=0o700)
    monkeypatch.setenv("TELVANE_STATE_DIR", str(folder))
    return folder


@pytest.fixture(params=["shm", "nats"])
def channel(request, tmp_path):
    """The address of a fresh channel of each kind."""
    if request.param == "shm":
        return str(tmp_path / f"channel{next(_names)}")
    request.getfixturevalue("state_dir")
    server = request.getfixturevalue("nats_server")
    return server.address(f"py{os.getpid()}x{next(_names)}")


class Child:
    """A process whose standard output is read line by line within a bound,
    and which is killed at the end of the test whatever happened."""

    def __init__(self, command, env=None, stdin=subprocess.DEVNULL):
        self.process = subprocess.Popen(
            command,
            env={**os.environ, **(env or {})},
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        # A thread of its own reads the lines, so that a wait for one is
        # bounded whatever the pipe's buffering holds back.
        self.lines = queue.Queue()
        self.reading = threading.Thread(target=self._read, daemon=True)
        self.reading.start()

    def _read(self):
        for text in self.process.stdout:
            self.lines.put(text.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout=30):
        """The next line it prints, without its line feed; fails after timeout
        seconds or at its end."""
        try:
            text = self.lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"{self.process.args[0]} printed nothing for {timeout} s")
        if text is None:
            self.lines.put(None)
            pytest.fail(f"{self.process.args[0]} ended: {self.process.stderr.read()}")
        return text

    def rest(self):
        """Every line it printed until it ended, which it must have."""
        self.reading.join(timeout=30)
        lines = []
        while (text := self.lines.get(timeout=1)) is not None:
            lines.append(text)
        self.lines.put(None)
        return lines

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)

    def close(self):
        self.kill()
        self.reading.join(timeout=10)
        for stream in (self.process.stdout, self.process.stderr, self.process.stdin):
            if stream is not None:
                stream.close()


@pytest.fixture
def children():
    """Starts Child processes; every one is killed when the test ends."""
    started = []

    def start(command, env=None, stdin=subprocess.DEVNULL):
        child = Child(command, env, stdin)
        started.append(child)
        return child

    yield start
    for child in started:
        child.close()


def python_child(code):
    """The command that runs code in a python3 that imports this telvane."""
    return [sys.executable, "-c", code]
