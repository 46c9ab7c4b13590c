"""vexlo-ssh.exe under Wine logs in to a real sshd on 127.0.0.1 and runs one command: with
the password from the command line, and with an encrypted key whose passphrase comes through
a pipe. Standard error holds exactly the program's own lines: nothing the cryptographic
library might say while it gathers entropy on Windows reaches the console."""
import pytest

import servers
from conftest import (KEY_PASSPHRASE, connecting, host_key_line, target, unknown_host_dialogue,
                      windows_path)

STATUS_3 = "Error: remote command failed: Process exited with status 3\n"


@pytest.mark.parametrize("login, command, status, out, err_tail", [
    ("password", "echo logged-in; exit 0", 0, "logged-in\n", ""),
    ("key", "echo logged-in; exit 3", 1, "Private key passphrase: logged-in\n", STATUS_3),
])
def test_login_runs_a_command(wine, sshd, known_hosts, login, command, status, out, err_tail):
    if login == "password":
        args, stdin = ["-password", servers.TEST_PASSWORD], b""
    else:
        args, stdin = ["-key", windows_path(sshd.client_key)], (KEY_PASSPHRASE + "\r\n").encode()
    res = wine(["-known-hosts", known_hosts] + args + ["-command", command, target(sshd)],
               input=stdin)
    assert (res.out, res.err) == (out, connecting(sshd) + err_tail)
    assert res.returncode == status


def test_login_runs_command_with_clean_standard_error(wine, sshd, tmp_path):
    kh = windows_path(tmp_path / "kh")
    args = ["-known-hosts", kh, "-accept-new", "-password", servers.TEST_PASSWORD,
            "-command", "echo ok; exit 0", target(sshd)]

    first = wine(args)
    assert (first.returncode, first.out) == (0, unknown_host_dialogue(sshd) + "ok\n"), first.err
    assert first.err == connecting(sshd) + "Saved host key to %s\n" % kh
    assert (tmp_path / "kh").read_text() == host_key_line(sshd)

    # Known now: a second connection (fresh entropy gathering in a new process) says only
    # where it connects.
    second = wine(args)
    assert (second.returncode, second.out, second.err) == (0, "ok\n", connecting(sshd))


def test_remote_exit_status_with_verification_off(wine, sshd):
    res = wine(["-insecure", "-password", servers.TEST_PASSWORD, "-command", "exit 3",
                target(sshd)])
    assert (res.returncode, res.out) == (1, "")
    assert res.err == "WARNING: host key verification is disabled.\n" + connecting(sshd) + STATUS_3
