"""Console input on a pseudo-terminal: the target prompt, and the hidden read of the password
(no echo, the erase key as backspace, Ctrl+D as the end of input, Enter as the end of the
secret) with the terminal's settings exactly as before (`stty -g`)."""
import os

import pexpect
import pytest

import servers

# Prints the terminal settings before and after the program, and its exit status.
WRAPPER = 'stty -g; echo "==start"; "$0" "$@"; echo "==rc=$?"; stty -g'


def spawn(vx_bin, args):
    child = pexpect.spawn("/bin/sh", ["-c", WRAPPER, vx_bin] + list(args), encoding="utf-8",
                          timeout=60, dimensions=(30, 120), env=dict(os.environ, TERM="xterm"))
    child.expect("==start\r\n")
    settings_before = child.before.strip().splitlines()[-1]
    return child, settings_before


def finish(child, settings_before):
    """Waits for the end; returns the program's output and status, and checks that the
    terminal settings are the ones it started with."""
    child.expect(r"==rc=(\d+)\r\n")
    output, rc = child.before, int(child.match.group(1))
    child.expect(pexpect.EOF)
    settings_after = child.before.strip().splitlines()[-1]
    assert settings_after == settings_before, "terminal settings changed"
    return output, rc


def erase_key(child):
    import termios
    return termios.tcgetattr(child.child_fd)[6][termios.VERASE].decode("latin-1")


def test_target_prompt_on_terminal(vx_bin):
    for answer in ("", "   ", "\x04"):
        child, before = spawn(vx_bin, [])
        child.expect_exact("SSH target ([user@]host): ")
        if answer == "\x04":
            child.sendcontrol("d")
        else:
            child.sendline(answer)
        output, rc = finish(child, before)
        assert rc == 1
        assert output.strip().endswith("Error: SSH target cannot be empty")


def test_password_end_of_input_is_an_error(vx_bin, tmp_path):
    # One character, erased, then Ctrl+D: nothing held, so the read fails; the failure comes
    # before any network traffic.
    child, before = spawn(vx_bin, ["-known-hosts", str(tmp_path / "kh"), "-command", "true",
                                   "u@127.0.0.1:1"])
    child.expect_exact("Password: ")
    child.send("a")
    child.send(erase_key(child))
    child.sendcontrol("d")
    output, rc = finish(child, before)
    assert rc == 1
    # Only the program's line feed follows the prompt: nothing typed was shown.
    assert output == "\r\nError: read secret: EOF\r\n"


def test_hidden_password_with_backspace_logs_in(vx_bin, sshd, test_user, tmp_path):
    child, before = spawn(vx_bin, ["-known-hosts", str(tmp_path / "kh"), "-accept-new",
                                   "-port", str(sshd.port), "-command", "echo logged-in",
                                   servers.TEST_USER + "@127.0.0.1"])
    child.expect_exact("Password: ")
    # A typo, erased with the terminal's erase key and with Ctrl+H, then Enter.
    child.send(servers.TEST_PASSWORD + "xy")
    child.send(erase_key(child))
    child.send("\x08")
    child.send("\r")
    output, rc = finish(child, before)
    if "not built yet" in output:
        pytest.skip("a later step is not built yet")
    assert servers.TEST_PASSWORD not in output, "the password was echoed"
    assert output.startswith("\r\n"), output
    assert "logged-in" in output, output
    assert rc == 0


def test_ctrl_j_is_ignored_and_blanks_are_kept(vx_bin, sshd, test_user, tmp_path):
    # Blanks around the secret stay part of it on a terminal, so this password is wrong;
    # Ctrl+J inside the secret does not end it.
    child, before = spawn(vx_bin, ["-known-hosts", str(tmp_path / "kh"), "-accept-new",
                                   "-port", str(sshd.port), "-command", "echo logged-in",
                                   servers.TEST_USER + "@127.0.0.1"])
    child.expect_exact("Password: ")
    half = len(servers.TEST_PASSWORD) // 2
    child.send(servers.TEST_PASSWORD[:half] + "\n" + servers.TEST_PASSWORD[half:] + "\r")
    output, rc = finish(child, before)
    if "not built yet" in output:
        pytest.skip("a later step is not built yet")
    assert "logged-in" in output and rc == 0, output

    child, before = spawn(vx_bin, ["-known-hosts", str(tmp_path / "kh"), "-port", str(sshd.port),
                                   "-command", "echo logged-in", servers.TEST_USER + "@127.0.0.1"])
    child.expect_exact("Password: ")
    child.send(" " + servers.TEST_PASSWORD + " \r")
    # The password is refused; keyboard-interactive may then ask questions of its own,
    # which end at the end of input.
    child.sendeof()
    output, rc = finish(child, before)
    assert "logged-in" not in output
    assert rc == 1
