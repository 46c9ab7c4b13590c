"""Secrets leave no copies behind: a client that sent its keyboard-interactive answers, or
logged in with a password, is held still and its whole readable memory (/proc/PID/mem) is
searched for the secret. A marker that the client must still hold proves that the search
sees its memory at all."""
import os
import subprocess
import threading
import time

import paramiko
import pytest

import paramiko_server as ps
from test_auth import AuthScript, ScriptedServer

MARKER = "marker-7Hq2vLx9"  # part of the command line, so in the client's memory throughout


def readable_regions(pid):
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            # Kernel pages and the sanitizer's reserved terabytes are not the program's data.
            if fields[1][0] != "r" or name in ("[vvar]", "[vsyscall]") or end - start > 1 << 30:
                continue
            yield start, end, name


def memory_copies(pid, secret):
    """Where the bytes of `secret` occur in the process's readable memory."""
    found = []
    with open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for start, end, name in readable_regions(pid):
            at = start
            tail = b""
            while at < end:
                size = min(end - at, 16 << 20)
                try:
                    mem.seek(at)
                    chunk = mem.read(size)
                except (OSError, ValueError, OverflowError):
                    break
                data = tail + chunk
                if secret in data:
                    found.append("%x %s" % (at, name))
                    break
                tail = data[-len(secret):]
                at += size
    return found


class Client:
    """The client on pipes, answered step by step as a person would."""

    def __init__(self, vx_bin, args):
        self.p = subprocess.Popen([vx_bin] + args, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = bytearray()
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            b = self.p.stdout.read1(4096)
            with self.cond:
                self.out.extend(b)
                self.cond.notify_all()
            if not b:
                return

    def wait_for(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while text.encode() not in self.out:
                assert self.p.poll() is None, "client ended: %r %r" % (
                    bytes(self.out), self.p.stderr.read())
                assert time.monotonic() < deadline, "never shown: %r in %r" % (text, bytes(self.out))
                self.cond.wait(0.1)

    def type_line(self, text):
        self.p.stdin.write(text.encode() + b"\n")
        self.p.stdin.flush()

    def stop(self):
        self.p.kill()
        self.p.wait()


class StallAfterAnswers(AuthScript):
    """Asks its rounds; once the last response came, it answers nothing more while the
    connection stays open, until `release` is set."""

    def __init__(self, **kwargs):
        super().__init__(allowed=["keyboard-interactive"], **kwargs)
        self.stalled = threading.Event()
        self.release = threading.Event()

    def check_auth_interactive_response(self, responses):
        self.responses.append(list(responses))
        if len(self.responses) < len(self.rounds):
            return self._query(len(self.responses))
        self.stalled.set()
        self.release.wait(60)
        return paramiko.AUTH_FAILED


@pytest.fixture
def root_only():
    if os.geteuid() != 0:
        pytest.skip("reading another process's memory needs root here")


def test_keyboard_interactive_answers_are_gone_once_sent(vx_bin, root_only):
    echoed, hidden = "echoed-4Rk8sWq1", "hidden-Zp3mY6tC"
    # The second round shows a text only after the first answers were sent and the client
    # went on: the order of events is explicit, no waiting on time.
    script = StallAfterAnswers(rounds=[("", "", [("Code: ", True), ("Secret: ", False)]),
                                       ("", "second round", [])])
    server = ScriptedServer(script)
    client = Client(vx_bin, ["-insecure", "-password", "unused", "-command", MARKER,
                             "someone@127.0.0.1:%d" % server.port])
    try:
        client.wait_for("Code: ")
        client.type_line(echoed)
        client.wait_for("Secret: ")
        client.type_line(hidden)
        client.wait_for("second round\n")
        assert script.stalled.wait(60)
        assert script.responses == [[echoed, hidden], []]
        pid = client.p.pid
        assert memory_copies(pid, MARKER.encode()), "the search does not see the client's memory"
        assert memory_copies(pid, echoed.encode()) == []
        assert memory_copies(pid, hidden.encode()) == []
    finally:
        script.release.set()
        client.stop()
        server.stop()


def test_password_is_gone_once_logged_in(vx_bin, root_only):
    # The password is typed at the prompt (a command-line value would stay in the process's
    # arguments); after the login nothing needs it any more.
    with ps.ScriptServer() as server:
        client = Client(vx_bin, ["-insecure", "-command", "cat " + MARKER,
                                 "someone@127.0.0.1:%d" % server.port])
        try:
            client.wait_for("Password: ")
            client.type_line(ps.PASSWORD)
            # Once the command runs, input goes to the remote "cat", which echoes it.
            deadline = time.monotonic() + 60
            while "exec" not in server.record.requests:
                assert client.p.poll() is None and time.monotonic() < deadline
                time.sleep(0.05)
            client.type_line("ping")
            client.wait_for("ping\n")
            pid = client.p.pid
            assert memory_copies(pid, MARKER.encode()), "the search does not see the client's memory"
            assert memory_copies(pid, ps.PASSWORD.encode()) == []
        finally:
            client.stop()
