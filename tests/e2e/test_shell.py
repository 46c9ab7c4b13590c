"""The interactive shell on a pseudo-terminal: raw keys (Ctrl+C included) reach the server,
the terminal's settings come back unchanged, and size changes reach the server once."""
import os
import shlex
import tempfile
import time

import pexpect
import pytest

import paramiko_server as ps
import servers


def shell_in_terminal(vx_bin, args, rows, cols, workdir):
    """Runs the program on a pseudo-terminal between two `stty -g` snapshots."""
    script = ("stty -g > before; %s; echo \"exit=$?\"; stty -g > after"
              % " ".join(shlex.quote(a) for a in [vx_bin] + args))
    return pexpect.spawn("/bin/sh", ["-c", script], cwd=workdir, dimensions=(rows, cols),
                         timeout=20, env=dict(os.environ, TERM="xterm"))


def snapshots(workdir):
    with open(os.path.join(workdir, "before")) as b, open(os.path.join(workdir, "after")) as a:
        return b.read(), a.read()


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def test_shell_keys_and_sizes_reach_the_server(vx_bin):
    with ps.ScriptServer() as server, tempfile.TemporaryDirectory() as work:
        args = ["-insecure", "-password", ps.PASSWORD, "someone@127.0.0.1:%d" % server.port]
        child = shell_in_terminal(vx_bin, args, rows=30, cols=100, workdir=work)
        rec = server.record
        try:
            child.expect_exact("$ ")
            term, cols, rows, wpx, hpx, _ = rec.pty
            assert (term, cols, rows, wpx, hpx) == ("xterm-256color", 100, 30, 800, 240)

            # Raw input: keys arrive one by one, Enter as CR, and Ctrl+C as a byte.
            child.send("hello\r")
            child.expect_exact("you said: hello")
            child.send("\x03")
            child.expect_exact("^C")
            assert b"\x03" in bytes(rec.stdin)
            child.send("still\r")
            child.expect_exact("you said: still")
            assert child.isalive()

            # Unchanged size: nothing goes out over a few polling periods.
            time.sleep(1.3)
            assert rec.window_changes == []

            child.setwinsize(40, 120)
            assert wait_for(lambda: rec.window_changes, 3), "no window-change after a resize"
            time.sleep(1.3)
            assert [c[1:] for c in rec.window_changes] == [(120, 40, 960, 320)]

            child.send("exit\r")
            child.expect_exact("exit=0")
            child.expect(pexpect.EOF)
        finally:
            child.close(force=True)
        before, after = snapshots(work)
        assert before == after


def test_real_shell_interrupt_and_exit_status(vx_bin, sshd):
    with tempfile.TemporaryDirectory() as work:
        args = ["-insecure", "-password", servers.TEST_PASSWORD,
                "%s@127.0.0.1:%d" % (servers.TEST_USER, sshd.port)]
        child = shell_in_terminal(vx_bin, args, rows=24, cols=80, workdir=work)
        try:
            child.send("echo $((6*7))x\r")
            child.expect_exact("42x")
            # Ctrl+C interrupts the remote command through the remote terminal; the
            # program goes on.
            child.send("sleep 30; echo not-interrupted\r")
            time.sleep(0.5)
            child.send("\x03")
            child.send("echo after-$((1+1))\r")
            child.expect_exact("after-2", timeout=10)  # well before the sleep would end
            child.send("exit 3\r")
            child.expect_exact("Error: remote shell ended: Process exited with status 3")
            child.expect_exact("exit=1")
            child.expect(pexpect.EOF)
        finally:
            child.close(force=True)
        before, after = snapshots(work)
        assert before == after


@pytest.mark.parametrize("options,typed,error", [
    ({"refuse_shell": True}, "", "Error: start remote shell: ssh: could not start shell"),
    ({"shell_status": 3}, "exit\r", "Error: remote shell ended: Process exited with status 3"),
    ({}, "drop\r", "Error: remote shell ended: wait: remote command exited without exit status "
                   "or exit signal"),
])
def test_terminal_is_restored_on_every_way_out(vx_bin, options, typed, error):
    with ps.ScriptServer(**options) as server, tempfile.TemporaryDirectory() as work:
        args = ["-insecure", "-password", ps.PASSWORD, "someone@127.0.0.1:%d" % server.port]
        child = shell_in_terminal(vx_bin, args, rows=24, cols=80, workdir=work)
        try:
            if typed:
                child.expect_exact("$ ")
                child.send(typed)
            child.expect_exact(error)
            child.expect_exact("exit=1")
            child.expect(pexpect.EOF)
        finally:
            child.close(force=True)
        before, after = snapshots(work)
        assert before == after
