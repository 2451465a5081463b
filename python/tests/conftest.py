# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""What the tests of the Python module share: the rylutils tool, simulated lines and pty pairs."""

import os
import pathlib
import shutil
import subprocess
import threading

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("RYLUTILS_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


@pytest.fixture(scope="session")
def tool():
    """The rylutils tool of this build."""
    path = os.environ.get("RYLUTILS_TOOL") or shutil.which("rylutils")
    if not path:
        pytest.skip("no rylutils tool (RYLUTILS_TOOL)")
    return path


@pytest.fixture(scope="session")
def capture():
    return (SOURCE_DIR / "samples" / "capture.bin").read_bytes()


class Simulator:
    """`rylutils simulate`: a pseudo-terminal carrying a generated stream, captured to a file."""

    def __init__(self, tool, directory, *args):
        self.capture_path = directory / f"simulated-{len(list(directory.glob('simulated-*')))}.bin"
        self.process = subprocess.Popen([tool, "simulate", "--capture", str(self.capture_path), *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.path = self.process.stdout.readline().strip()
        assert self.path.startswith("/dev/pts/"), self.process.stderr.read()

    def wait(self):
        self.process.wait(timeout=60)
        return self.capture_path.read_bytes()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


@pytest.fixture
def simulate(tool, tmp_path):
    started = []

    def start(*args):
        started.append(Simulator(tool, tmp_path, *args))
        return started[-1]

    yield start
    for simulator in started:
        simulator.stop()


def lock_file(device):
    """The lock file the library's SerialLine takes for @p device."""
    return "/var/lock/LCK.." + os.path.relpath(os.path.realpath(device), "/dev").replace("/", "_")


def holds_lock(path):
    """Whether this process holds the lock file @p path. Once a pseudo-terminal is gone, another
    test may get its number and lock it: only a lock file naming us is ours."""
    try:
        with open(path) as lock:
            return lock.read().split()[:1] == [str(os.getpid())]
    except FileNotFoundError:
        return False


class PtyRelay:
    """Two pseudo-terminals joined: what is written to `a` comes out of `b`, copied by a thread."""

    def __init__(self):
        self._master_a, slave_a = os.openpty()
        self._master_b, slave_b = os.openpty()
        self.a, self.b = os.ttyname(slave_a), os.ttyname(slave_b)
        for fd in (slave_a, slave_b):
            import tty
            tty.setraw(fd)
            os.close(fd)
        self._thread = threading.Thread(target=self._copy, daemon=True)
        self._thread.start()

    def _copy(self):
        while True:
            try:
                data = os.read(self._master_a, 65536)
            except OSError:  # no one has `a` open (yet, or any more)
                if self._master_a < 0:
                    return
                threading.Event().wait(0.01)
                continue
            if not data:
                return
            os.write(self._master_b, data)

    def close(self):
        fd, self._master_a = self._master_a, -1
        os.close(fd)
        os.close(self._master_b)


@pytest.fixture
def pty_relay():
    relay = PtyRelay()
    yield relay
    relay.close()
