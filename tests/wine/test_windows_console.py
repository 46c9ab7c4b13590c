"""vexlo-ssh.exe on a Wine console: Wine gives a program started on a pseudo-terminal a real
console, so ReadConsoleW, the console modes of the hidden read and the UTF-16 conversion run
as on Windows. The terminal's suspend key is switched off so that Ctrl+Z reaches the console
as a character, as it does on Windows."""
import os
import re
import sys

import pexpect
import pytest

from conftest import exe_path, wait_until_console_reads, wine_env

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import paramiko_server  # noqa: E402


def spawn(wine, args):
    env = wine_env()
    script = 'stty susp undef; exec wine "$0" "$@"'
    return pexpect.spawn("/bin/sh", ["-c", script, exe_path()] + list(args), env=env,
                         encoding="utf-8", timeout=60, dimensions=(30, 120))


def visible(text):
    """The text without the cursor and erase sequences of Wine's console renderer."""
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)


def error_line(child):
    child.expect(r"Error: [^\r\n]*")
    return child.after


def test_target_prompt_reads_the_console_as_utf8(wine):
    child = spawn(wine, [])
    child.expect_exact("SSH target ([user@]host):")
    wait_until_console_reads(child)
    child.send("  r\u00e9@[\u00e9\r")
    assert error_line(child) == \
        'Error: invalid target "r\u00e9@[\u00e9": address [\u00e9: missing port in address'
    child.expect(pexpect.EOF)


@pytest.mark.parametrize("typed, error", [
    ("a\x08\x1a", "Error: read secret: EOF"),  # nothing held at Ctrl+Z
    ("\x1a", "Error: read secret: EOF"),
    ("xyz\x1a", None),  # Ctrl+Z after three characters completes the read
    ("x\ny\r", None),  # Ctrl+J is ignored, Enter completes
])
def test_hidden_read_end_of_input(wine, typed, error):
    child = spawn(wine, ["-insecure", "-command", "true", "u@127.0.0.1:1"])
    child.expect_exact("Password:")
    wait_until_console_reads(child)
    child.send(typed)
    # Nothing typed is shown: the prompt's line ends with the program's own line feed.
    child.expect("\n")
    assert visible(child.before).strip() == ""
    line = error_line(child)
    if error:
        assert line == error
    else:
        assert line.startswith("Error: connect to 127.0.0.1:1: ")
    child.expect(pexpect.EOF)


def test_hidden_password_with_backspace_logs_in(wine, tmp_path):
    with paramiko_server.ScriptServer() as server:
        kh = "Z:" + str(tmp_path / "kh").replace("/", "\\")
        child = spawn(wine, ["-known-hosts", kh, "-accept-new", "-command", "status 0",
                             "u@127.0.0.1:%d" % server.port])
        child.expect_exact("Password:")
        wait_until_console_reads(child)
        child.send(paramiko_server.PASSWORD + "\u00e9!\x08\x08\x08\r")
        child.expect(pexpect.EOF)
        child.close()
        assert paramiko_server.PASSWORD not in child.before
        assert "Error" not in child.before, child.before
        assert child.exitstatus == 0
