"""The interactive shell of vexlo-ssh.exe on a Wine console.

The program runs under a small driver (console_driver.c, built here with the MinGW compiler)
that shares its console, reads the console input mode before and after the program, and
acts on the console as a Windows user would: a Ctrl+C key press into the console input, and
a change of the console window's size. Wine's Unix-terminal bridge cannot do either: it takes
a 0x03 byte from the terminal as the end of input whatever the console mode, and it does not
follow a terminal resize. Ordinary keys are typed on the terminal.

The scripted server records every byte of input, the pty-req and each window-change."""
import os
import shutil
import subprocess

import pexpect
import pytest

import paramiko_server as ps
import servers
from conftest import (connecting, exe_path, spawn_on_console, target, wait_for,
                      wait_until_console_reads, windows_path)

pytestmark = pytest.mark.fullflow

PROCESSED_LINE_ECHO = 0x0007   # ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT
VIRTUAL_TERMINAL_INPUT = 0x0200
# Exit codes of a process ended by Ctrl+C's default handling: Windows, Wine.
CONTROL_C_EXITS = (0xC000013A, 0)


@pytest.fixture(scope="module")
def driver(wine, tmp_path_factory):
    compiler = shutil.which("x86_64-w64-mingw32-gcc")
    assert compiler, "the MinGW C compiler is missing (scripts/setup installs it)"
    out = tmp_path_factory.mktemp("driver") / "console_driver.exe"
    source = os.path.join(os.path.dirname(__file__), "console_driver.c")
    subprocess.run([compiler, "-municode", "-O1", "-o", str(out), source], check=True,
                   timeout=300)
    return out


class Driven:
    """The program on a console under the driver; commands are carried out in order, and each
    call returns once the driver has done it."""

    def __init__(self, driver, args, tmp_path, rows=30, cols=120):
        self.control = tmp_path / "control"
        self.control.mkdir()
        self.log = tmp_path / "driver.log"
        self.stderr = tmp_path / "stderr"
        self.count = 0
        command_line = subprocess.list2cmdline([windows_path(exe_path())] + list(args))
        self.child = spawn_on_console([windows_path(self.log), windows_path(self.control),
                                       command_line], self.stderr, program=str(driver),
                                      dimensions=(rows, cols))

    def command(self, text):
        """Returns the driver's answer: "ok", or the mode's value for "mode"."""
        self.count += 1
        pending = self.control / ("%d.tmp" % self.count)
        pending.write_text(text)
        pending.rename(self.control / ("%d.cmd" % self.count))
        done = self.control / ("%d.done" % self.count)
        wait_for(done.exists, "the driver to carry out " + text)
        answer = done.read_text().strip()
        assert not answer.startswith("error"), (text, answer)
        return answer

    def finish(self):
        """Waits for the end; returns the driver's log as a dict."""
        self.child.expect(pexpect.EOF)
        self.child.close()
        return dict(line.split("=", 1) for line in self.log.read_text().split())


def test_shell_raw_keys_ctrl_c_window_change_and_exit_report(driver, tmp_path):
    with ps.ScriptServer(shell_status=3) as server:
        rec = server.record
        run = Driven(driver, ["-insecure", "-password", ps.PASSWORD,
                              "u@127.0.0.1:%d" % server.port], tmp_path)
        try:
            # The shell is asked for only once the console input is in raw mode.
            wait_for(lambda: "shell" in rec.requests, "the shell request")
            assert rec.pty[:5] == ("xterm-256color", 120, 30, 960, 240)
            wait_until_console_reads(run.child)
            during = int(run.command("mode").split("=")[1], 16)

            # Keys go out as they are typed, without waiting for Enter.
            run.child.send("ab")
            wait_for(lambda: bytes(rec.stdin) == b"ab", "the typed keys at the server")

            # Ctrl+C is a byte for the server, not the end of the program.
            run.command("ctrl-c")
            wait_for(lambda: bytes(rec.stdin) == b"ab\x03", "Ctrl+C at the server")
            run.child.send("c")
            wait_for(lambda: bytes(rec.stdin) == b"ab\x03c", "a key after Ctrl+C")
            assert run.child.isalive() and not rec.closed.is_set()

            # A new window size reaches the server as one window-change. The screen buffer
            # stays 120 by 30: what counts is the visible window.
            run.command("window 100 20")
            wait_for(lambda: rec.window_changes, "a window-change")

            run.child.send("\rexit\r")
            log = run.finish()
        finally:
            run.child.close(force=True)
        assert [change[1:] for change in rec.window_changes] == [(100, 20, 800, 160)]

    assert run.child.exitstatus == 1 and log["exit"] == "1"
    assert run.stderr.read_text() == (
        "WARNING: host key verification is disabled.\n"
        "Connecting to 127.0.0.1:%d...\n"
        "Error: remote shell ended: Process exited with status 3\n" % server.port)
    # Raw mode while the shell ran: processed input, line input and echo off, virtual-terminal
    # input on, every other bit as it was; afterwards the mode is back, bit for bit.
    before = int(log["mode-before"], 16)
    assert before & PROCESSED_LINE_ECHO == PROCESSED_LINE_ECHO
    assert during == (before & ~PROCESSED_LINE_ECHO) | VIRTUAL_TERMINAL_INPUT
    assert log["mode-after"] == log["mode-before"]


def test_real_shell_exits_cleanly(driver, sshd, tmp_path):
    kh = tmp_path / "kh"
    kh.write_text("")
    run = Driven(driver, ["-known-hosts", windows_path(kh), "-accept-new",
                          "-password", servers.TEST_PASSWORD, target(sshd)], tmp_path)
    try:
        run.child.expect_exact("Fingerprint:")
        wait_until_console_reads(run.child)
        run.child.send("echo $((6*7))x\r")
        run.child.expect_exact("42x")
        run.child.send("exit\r")
        log = run.finish()
    finally:
        run.child.close(force=True)
    assert (run.child.exitstatus, log["exit"]) == (0, "0")
    assert run.stderr.read_text() == connecting(sshd) + \
        "Saved host key to %s\n" % windows_path(kh)
    assert log["mode-after"] == log["mode-before"]


def test_ctrl_c_at_the_password_prompt_ends_the_program(driver, tmp_path):
    # Outside the shell the console keeps its processed input, so the same key press that the
    # shell forwards ends the program here, through the system's default handling.
    run = Driven(driver, ["-insecure", "-command", "true", "u@127.0.0.1:1"], tmp_path)
    try:
        run.child.expect_exact("Password:")
        wait_until_console_reads(run.child)
        run.command("ctrl-c")
        log = run.finish()
    finally:
        run.child.close(force=True)
    # Ended at once: neither an error line nor a connection attempt (which would fail with
    # exit code 1). A program that read the key as a byte would still be waiting here.
    assert int(log["exit"]) in CONTROL_C_EXITS
    assert run.stderr.read_text() == ""
