"""Shared end-to-end fixtures: the binary under test, a runner, and loopback servers."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import servers  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def binary():
    return os.environ.get("VX_BIN", os.path.join(ROOT, "build", "linux", "vexlo-ssh"))


@pytest.fixture(scope="session")
def vx_bin():
    path = binary()
    if not os.path.exists(path):
        pytest.fail("binary under test not found: %s (set VX_BIN)" % path)
    return path


class Run:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    @property
    def out(self):
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")


@pytest.fixture
def run_vx(vx_bin):
    """run_vx(args, input=b"", timeout=60, env=None, cwd=None) -> Run (stdout/stderr bytes)."""

    def _run(args, input=b"", timeout=60, env=None, cwd=None):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        proc = subprocess.run([vx_bin] + list(args), input=input, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, env=full_env, cwd=cwd)
        return Run(proc)

    return _run


@pytest.fixture(scope="session")
def test_user():
    return servers.ensure_test_user()


@pytest.fixture
def sshd_factory():
    """sshd_factory(options=None, host_keys=(...), authorized_keys=()) -> started Sshd."""
    started = []

    def _make(**kwargs):
        s = servers.Sshd(**kwargs).start()
        started.append(s)
        return s

    yield _make
    for s in started:
        s.stop()


@pytest.fixture(scope="module")
def sshd():
    """A default sshd for a whole test module (password logins for the test user)."""
    s = servers.Sshd().start()
    yield s
    s.stop()


@pytest.fixture
def dropbear_factory():
    started = []

    def _make(**kwargs):
        s = servers.Dropbear(**kwargs).start()
        started.append(s)
        return s

    yield _make
    for s in started:
        s.stop()
