"""Windows tests: vexlo-ssh.exe under Wine, in a Wine prefix in the build directory that the
first test run creates. VX_BIN names the executable (default build/windows/vexlo-ssh.exe).

Tests marked `fullflow` take the whole road a user takes (console prompts, trust question,
fallback known-hosts file, shell, bulk data); the unmarked ones are the quick checks that run
on every Windows executable."""
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import termios
import time

import pexpect
import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import servers  # noqa: E402

# Throwaway passphrase of the client key made for each test module.
KEY_PASSPHRASE = "stick passphrase"
KNOWN_HOSTS_NAME = "vexlo-ssh-known_hosts"


def pytest_configure(config):
    config.addinivalue_line("markers", "fullflow: whole user flow under Wine (slow; 64-bit only)")


def wine_env():
    exe = exe_path()
    env = dict(os.environ)
    env["WINEDEBUG"] = "-all"
    env["WINEPREFIX"] = os.path.join(os.path.dirname(exe), "wineprefix")
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="  # no Mono/Gecko installers on first start
    # Wine turns the Unix arguments and terminal text into UTF-16 by the locale's encoding.
    env["LANG"] = env["LC_ALL"] = "C.UTF-8"
    return env


def exe_path():
    return os.path.abspath(os.environ.get("VX_BIN", os.path.join(ROOT, "build", "windows",
                                                                  "vexlo-ssh.exe")))


def windows_path(path):
    """The Wine name of a Unix path (drive Z: is the Unix root)."""
    return "Z:" + str(path).replace("/", "\\")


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


@pytest.fixture(scope="session")
def wine():
    """wine(args, input=b"", timeout=120, exe=None) -> Run; exe: a copy of the executable."""
    exe = exe_path()
    if not os.path.exists(exe):
        pytest.fail("Windows executable not found: %s (set VX_BIN)" % exe)
    env = wine_env()
    # Create the prefix once, so its start-up messages stay out of the runs under test.
    subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=False)

    def _run(args, input=b"", timeout=120, exe=None):
        proc = subprocess.run(["wine", exe or exe_path()] + list(args), input=input,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                              env=env)
        return Run(proc)

    yield _run
    # Let the prefix's server end by itself once its last client is gone.
    subprocess.run(["wineserver", "-w"], env=env, timeout=60, check=False)


@pytest.fixture
def exe_copy(tmp_path):
    """A copy of the executable alone in a folder of its own, as on a stick."""
    folder = tmp_path / "stick"
    folder.mkdir()
    copy = folder / "vexlo-ssh.exe"
    shutil.copyfile(exe_path(), copy)
    return copy


@pytest.fixture(scope="module")
def sshd(tmp_path_factory):
    """One OpenSSH server on 127.0.0.1 per module, with one ed25519 host key. It takes the
    test user's password and the module's client key (.client_key, passphrase KEY_PASSPHRASE),
    and is stopped when the module ends."""
    keys = tmp_path_factory.mktemp("client-key")
    key = servers.keygen(keys / "id_ed25519", "ed25519", passphrase=KEY_PASSPHRASE)
    server = servers.Sshd(host_keys=("ed25519",), authorized_keys=[servers.read_pub(key)])
    server.client_key = key
    try:
        yield server.start()
    finally:
        server.stop()


def target(sshd):
    return "%s@127.0.0.1:%d" % (servers.TEST_USER, sshd.port)


def connecting(sshd):
    return "Connecting to 127.0.0.1:%d...\n" % sshd.port


def host_key_line(sshd):
    """The known-hosts line the program saves for the server (address with its port)."""
    key_type, blob = sshd.host_pub("ed25519").split()[:2]
    return "[127.0.0.1]:%d %s %s\n" % (sshd.port, key_type, blob)


def unknown_host_dialogue(sshd):
    """What the program writes to standard output about the server's unknown key."""
    key_type, blob = sshd.host_pub("ed25519").split()[:2]
    digest = hashlib.sha256(base64.b64decode(blob)).digest()
    fingerprint = "SHA256:" + base64.b64encode(digest).decode().rstrip("=")
    return "Unknown host 127.0.0.1:%d\nKey type: %s\nFingerprint: %s\n" % (
        sshd.port, key_type, fingerprint)


@pytest.fixture
def known_hosts(tmp_path, sshd):
    """A known-hosts file that already trusts the module's server; yields its Wine path."""
    path = tmp_path / "known_hosts"
    path.write_text(host_key_line(sshd))
    return windows_path(path)


def spawn_on_console(args, stderr_path, program=None, dimensions=(30, 120)):
    """Starts the executable (or `program`) under Wine on a pseudo-terminal, which Wine makes
    the program's console. Standard error goes to stderr_path, to be compared exactly. The
    terminal's suspend key is switched off so that Ctrl+Z reaches the console as a character,
    as it does on Windows."""
    env = wine_env()
    env["VX_STDERR"] = str(stderr_path)
    script = 'stty susp undef; exec wine "$0" "$@" 2>"$VX_STDERR"'
    return pexpect.spawn("/bin/sh", ["-c", script, program or exe_path()] + list(args),
                         env=env, encoding="utf-8", timeout=90, dimensions=dimensions)


def wait_for(predicate, what, seconds=60):
    """Waits for something the test has caused; the bound only guards against a hang."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


def wait_until_console_reads(child):
    """Waits until Wine's console is taking keys from the terminal. Wine leaves the Unix
    terminal as it found it (echoing, a line at a time, Enter sent as a line feed) until the
    program's first console read; keys typed before that would be echoed by the terminal and
    arrive changed, which no Windows console does."""
    wait_for(lambda: not termios.tcgetattr(child.child_fd)[3] & termios.ECHO,
             "the console to read from the terminal")
