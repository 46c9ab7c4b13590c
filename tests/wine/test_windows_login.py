"""vexlo-ssh.exe under Wine logs in to a real sshd on 127.0.0.1 and runs a command. Standard
error holds exactly the program's own lines: nothing the cryptographic library might say
while it gathers entropy on Windows reaches the console."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import servers  # noqa: E402


@pytest.fixture(scope="module")
def sshd():
    s = servers.Sshd(host_keys=("ed25519",)).start()
    yield s
    s.stop()


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def unknown_host_dialogue(server, address):
    pub = server.host_keys["ed25519"] + ".pub"
    fingerprint = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", pub], check=True,
                                 capture_output=True, text=True).stdout.split()[1]
    return "Unknown host %s\nKey type: ssh-ed25519\nFingerprint: %s\n" % (address, fingerprint)


def test_login_runs_command_with_clean_standard_error(wine, sshd, tmp_path):
    kh = windows_path(tmp_path / "kh")
    address = "127.0.0.1:%d" % sshd.port
    args = ["-known-hosts", kh, "-accept-new", "-password", servers.TEST_PASSWORD,
            "-command", "echo ok; exit 0", "%s@%s" % (servers.TEST_USER, address)]

    first = wine(args)
    assert (first.returncode, first.out) == (0, unknown_host_dialogue(sshd, address) + "ok\n"), \
        first.err
    assert first.err == "Connecting to %s...\nSaved host key to %s\n" % (address, kh)
    saved = (tmp_path / "kh").read_text()
    assert saved.split()[1:] == sshd.host_pub("ed25519").split()[:2]

    # Known now: a second connection (fresh entropy gathering in a new process) says only
    # where it connects.
    second = wine(args)
    assert (second.returncode, second.out, second.err) == (0, "ok\n",
                                                           "Connecting to %s...\n" % address)


def test_remote_exit_status_with_verification_off(wine, sshd):
    address = "127.0.0.1:%d" % sshd.port
    res = wine(["-insecure", "-password", servers.TEST_PASSWORD, "-command", "exit 3",
                "%s@%s" % (servers.TEST_USER, address)])
    assert (res.returncode, res.out) == (1, "")
    assert res.err == ("WARNING: host key verification is disabled.\nConnecting to %s...\n"
                       "Error: remote command failed: Process exited with status 3\n" % address)
