"""The road a user takes with vexlo-ssh.exe under Wine, against a real sshd on 127.0.0.1:
secrets typed at the console with echo off, the known-hosts file next to the executable and
its fallback in the temporary folder, the trust question, how a remote command ended, and
binary data both ways. Standard error is compared whole in every case."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

import pexpect
import pytest

import servers
from conftest import (KEY_PASSPHRASE, KNOWN_HOSTS_NAME, connecting, exe_path, host_key_line,
                      spawn_on_console, target, unknown_host_dialogue, wait_until_console_reads,
                      wine_env, windows_path)

pytestmark = pytest.mark.fullflow


def visible(text):
    """The text without the cursor and erase sequences of Wine's console renderer."""
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)


@pytest.mark.parametrize("login", ["password", "key"])
def test_secret_typed_at_the_console_is_not_shown(wine, sshd, known_hosts, tmp_path, login):
    if login == "password":
        args, prompt, secret = [], "Password: ", servers.TEST_PASSWORD
    else:
        args = ["-key", windows_path(sshd.client_key)]
        prompt, secret = "Private key passphrase: ", KEY_PASSPHRASE
    err = tmp_path / "stderr"
    child = spawn_on_console(["-known-hosts", known_hosts] + args +
                             ["-command", "echo logged-in", target(sshd)], err)
    try:
        child.expect_exact(prompt.rstrip())
        wait_until_console_reads(child)
        child.send(secret + "\r")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    shown = visible(child.before)
    assert secret not in shown and secret.split()[0] not in shown
    assert "logged-in" in shown
    assert child.exitstatus == 0
    assert err.read_text() == connecting(sshd)


def test_accept_new_saves_the_key_next_to_the_executable(wine, sshd, exe_copy):
    args = ["-password", servers.TEST_PASSWORD, "-command", "echo ok", target(sshd)]
    saved = exe_copy.parent / KNOWN_HOSTS_NAME
    res = wine(["-accept-new"] + args, exe=exe_copy)
    assert res.returncode == 0, res.err
    assert res.out == unknown_host_dialogue(sshd) + "ok\n"
    assert res.err == connecting(sshd) + "Saved host key to %s\n" % windows_path(saved)
    assert saved.read_text() == host_key_line(sshd)

    # The next run finds the key there and says nothing about it.
    res = wine(args, exe=exe_copy)
    assert (res.returncode, res.out, res.err) == (0, "ok\n", connecting(sshd))
    assert saved.read_text() == host_key_line(sshd)


@pytest.mark.parametrize("answer, trusted", [("yes", True), ("no", False)])
def test_trust_question_answered_on_the_console(wine, sshd, tmp_path, answer, trusted):
    kh = tmp_path / "kh"
    err = tmp_path / "stderr"
    child = spawn_on_console(["-known-hosts", windows_path(kh), "-password", servers.TEST_PASSWORD,
                              "-command", "echo ok", target(sshd)], err)
    try:
        child.expect_exact("Trust this host and save the key? (yes/no):")
        dialogue = visible(child.before)
        wait_until_console_reads(child)
        child.send(answer + "\r")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    for line in unknown_host_dialogue(sshd).splitlines():
        assert line in dialogue
    if trusted:
        assert child.exitstatus == 0
        assert "ok" in visible(child.before)
        assert kh.read_text() == host_key_line(sshd)
        assert err.read_text() == connecting(sshd) + "Saved host key to %s\n" % windows_path(kh)
    else:
        assert child.exitstatus == 1
        assert kh.read_text() == ""
        assert err.read_text() == connecting(sshd) + (
            "Error: connect to 127.0.0.1:%d: ssh: handshake failed: host key was not trusted\n"
            % sshd.port)


@pytest.fixture(scope="module")
def wine_temp_dir(wine):
    """The temporary folder that Windows programs get in the prefix, as Wine's own command
    interpreter reports it (TMP before TEMP), and where it lies on the Unix side."""
    proc = subprocess.run(["wine", "cmd", "/c", "echo", "%TMP%#%TEMP%"], env=wine_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=True)
    tmp, temp = proc.stdout.decode().strip().split("#")
    folder = tmp if tmp != "%TMP%" else temp
    assert re.fullmatch(r"C:\\.+", folder), folder
    unix = os.path.join(wine_env()["WINEPREFIX"], "drive_c", *folder[3:].split("\\"))
    assert os.path.isdir(unix), unix
    return folder, unix


def _run_quietly(*cmd):
    return subprocess.run(list(cmd), capture_output=True).returncode == 0


@pytest.fixture
def read_only_folder(exe_copy):
    """The executable's folder, where no file can be created any more, as on a read-only
    medium. Root ignores permission bits, so as root the folder is made immutable, or else
    mounted read-only over itself."""
    folder = str(exe_copy.parent)
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        undo = [lambda: os.chmod(folder, 0o755)]
    elif _run_quietly("chattr", "+i", folder):
        undo = [lambda: _run_quietly("chattr", "-i", folder)]
    elif _run_quietly("mount", "--bind", folder, folder):
        undo = [lambda: _run_quietly("umount", folder)]
        if not _run_quietly("mount", "-o", "remount,bind,ro", folder):
            undo[0]()
            pytest.skip("cannot make a folder read-only here (chattr +i, read-only bind mount)")
    else:
        pytest.skip("cannot make a folder read-only here (chattr +i, read-only bind mount)")
    try:
        yield exe_copy.parent
    finally:
        for step in undo:
            step()


def test_read_only_folder_falls_back_to_the_temporary_folder(wine, sshd, exe_copy, read_only_folder,
                                                             wine_temp_dir):
    temp, temp_unix = wine_temp_dir
    fallback = temp + "\\" + KNOWN_HOSTS_NAME
    fallback_unix = os.path.join(temp_unix, KNOWN_HOSTS_NAME)
    if os.path.exists(fallback_unix):
        os.unlink(fallback_unix)
    try:
        res = wine(["-accept-new", "-password", servers.TEST_PASSWORD, "-command", "echo ok",
                    target(sshd)], exe=exe_copy)
        default = windows_path(read_only_folder / KNOWN_HOSTS_NAME)
        assert res.returncode == 0, res.err
        assert res.out == unknown_host_dialogue(sshd) + "ok\n"
        assert res.err == (
            "WARNING: cannot write %s; using %s for host keys.\n" % (default, fallback) +
            connecting(sshd) + "Saved host key to %s\n" % fallback)
        with open(fallback_unix) as f:
            assert f.read() == host_key_line(sshd)
        assert os.listdir(read_only_folder) == ["vexlo-ssh.exe"]
    finally:
        if os.path.exists(fallback_unix):
            os.unlink(fallback_unix)


def test_remote_error_output_then_signal(wine, sshd, known_hosts):
    # The remote error stream comes out on standard error, ahead of the program's own line.
    res = wine(["-known-hosts", known_hosts, "-password", servers.TEST_PASSWORD, "-command",
                "echo remote-out; echo remote-err >&2; kill -TERM $$", target(sshd)])
    assert res.returncode == 1
    assert res.out == "remote-out\n"
    assert res.err == connecting(sshd) + "remote-err\n" + \
        "Error: remote command failed: Process exited with status 143 from signal TERM\n"


def binary_payload():
    """A few MiB that a text-mode layer would damage: LF, CR LF, lone CR, and Ctrl+Z (the
    console's end of input) scattered through random bytes and at both ends."""
    tricky = b"\n\r\n\r\x1a\x1a\r\n\x00\xff"
    return tricky + os.urandom(3 * 1024 * 1024) + tricky * 1000 + b"\x1a"


def test_binary_data_both_ways(wine, sshd, known_hosts):
    data = binary_payload()
    base = ["-known-hosts", known_hosts, "-password", servers.TEST_PASSWORD]

    # Up: the remote side sees exactly the bytes of standard input.
    res = wine(base + ["-command", "sha256sum", target(sshd)], input=data, timeout=300)
    assert (res.returncode, res.err) == (0, connecting(sshd))
    assert res.out == hashlib.sha256(data).hexdigest() + "  -\n"

    # Down: standard output gets exactly the bytes of a file that the test user can read.
    folder = tempfile.mkdtemp(prefix="vx-wine-download-")
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "data.bin")
        with open(path, "wb") as f:
            f.write(data)
        res = wine(base + ["-command", "cat " + path, target(sshd)], timeout=300)
    finally:
        shutil.rmtree(folder)
    assert (res.returncode, res.err) == (0, connecting(sshd))
    assert len(res.stdout) == len(data)
    assert res.stdout == data


def test_binary_data_from_file_to_file(wine, sshd, known_hosts, tmp_path):
    # Standard input and output are disk files: the forwarder reads the input itself and the
    # connection's reader writes the output, with no copier between them.
    data = binary_payload()
    source, sink = tmp_path / "in.bin", tmp_path / "out.bin"
    source.write_bytes(data)
    with open(source, "rb") as stdin, open(sink, "wb") as stdout:
        proc = subprocess.run(["wine", str(exe_path()), "-known-hosts", known_hosts, "-password",
                               servers.TEST_PASSWORD, "-command", "cat", target(sshd)],
                              stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=wine_env(),
                              timeout=300)
    assert (proc.returncode, proc.stderr.decode()) == (0, connecting(sshd))
    assert sink.read_bytes() == data
