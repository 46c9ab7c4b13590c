"""A scriptable SSH server on 127.0.0.1 (paramiko) for what real servers won't do on demand.

An "exec" request picks its behaviour by the command text (see ScriptServer._run_command);
"pty-req" and "shell" by the server's options. Everything the client sends on the session
channel is recorded for the test to inspect: requests, the pty-req fields, window changes,
input bytes and whether EOF came, and the client's answers to our requests.

The server runs in threads of the test process, accepts one password for any user, and is
stopped by the test (or the fixture) that started it.
"""
import os
import socket
import subprocess
import tempfile
import threading
import time

import paramiko
from paramiko.common import (MSG_CHANNEL_DATA, MSG_CHANNEL_FAILURE, MSG_CHANNEL_OPEN,
                             MSG_CHANNEL_REQUEST, MSG_CHANNEL_SUCCESS, cMSG_CHANNEL_OPEN_FAILURE,
                             cMSG_CHANNEL_REQUEST)

PASSWORD = "script-pw"
RUN_LIMIT = 120.0  # seconds a server lives at most


class Record:
    """What the client did on its session channel."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []        # request names in arrival order
        self.pty = None           # (term, columns, rows, width_px, height_px, modes)
        self.window_changes = []  # (monotonic time, columns, rows, width_px, height_px)
        self.stdin = bytearray()
        self.stdin_grew = threading.Condition(self.lock)
        self.eof = threading.Event()
        self.replies = []         # "success" / "failure" answers to our channel requests
        self.reply_event = threading.Event()
        self.closed = threading.Event()

    def add(self, attr, value):
        with self.lock:
            getattr(self, attr).append(value)


def _send_request(chan, name, want_reply, build=None):
    m = paramiko.Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(chan.remote_chanid)
    m.add_string(name)
    m.add_boolean(want_reply)
    if build:
        build(m)
    chan.transport._send_user_message(m)


def send_exit_status(chan, status):
    _send_request(chan, "exit-status", False, lambda m: m.add_int(status))


def send_exit_signal(chan, signal, message="", core=False):
    def build(m):
        m.add_string(signal)
        m.add_boolean(core)
        m.add_string(message)
        m.add_string("en")
    _send_request(chan, "exit-signal", False, build)


class _Interface(paramiko.ServerInterface):
    def __init__(self, server):
        self.server = server

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        if password == PASSWORD:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session" and not self.server.refuse_session:
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_pty_request(self, channel, term, width, height, pw, ph, modes):
        rec = self.server.record
        rec.add("requests", "pty-req")
        with rec.lock:
            rec.pty = (term.decode() if isinstance(term, bytes) else term, width, height, pw, ph,
                       bytes(modes))
        return not self.server.refuse_pty

    def check_channel_shell_request(self, channel):
        self.server.record.add("requests", "shell")
        if self.server.refuse_shell:
            return False
        channel.vx_after_reply = lambda: self.server._start(self.server._run_shell, channel)
        return True

    def check_channel_exec_request(self, channel, command):
        self.server.record.add("requests", "exec")
        command = command.decode("utf-8", "replace")
        if command == "refuse":
            return False
        channel.vx_after_reply = lambda: self.server._start(self.server._run_command, channel,
                                                              command)
        return True

    def check_channel_window_change_request(self, channel, width, height, pw, ph):
        self.server.record.add("window_changes", (time.monotonic(), width, height, pw, ph))
        return True


class ScriptServer:
    """ScriptServer(refuse_session=False, refuse_pty=False, refuse_shell=False,
    shell_status=0, window=None, hold_input=False).start(); .port, .record, .stop().

    window: the channel window offered to the client (paramiko's default when None).
    hold_input: input data is recorded as it arrives and never handed to paramiko, so the
    window is never opened again: the client can send one window of input and no more.
    refuse_session may be a text (bytes): every channel open is then refused with reason 1
    and that text as its description."""

    def __init__(self, refuse_session=False, refuse_pty=False, refuse_shell=False, shell_status=0,
                 window=None, hold_input=False):
        self.window = window
        self.hold_input = hold_input
        self.refuse_session = refuse_session
        self.refuse_pty = refuse_pty
        self.refuse_shell = refuse_shell
        self.shell_status = shell_status
        self.record = Record()
        self.dir = tempfile.mkdtemp(prefix="vx-paramiko-")
        key_path = os.path.join(self.dir, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key_path, "-C", ""],
                       check=True, stdin=subprocess.DEVNULL)
        self.host_key = paramiko.Ed25519Key.from_private_key_file(key_path)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.transports = []
        self.threads = []
        self.deadline = time.monotonic() + RUN_LIMIT

    # --- life cycle
    def start(self):
        self._start(self._accept_loop)
        return self

    def stop(self):
        self.stopping.set()
        for t in list(self.transports):
            t.close()
        for th in list(self.threads):
            th.join(5)
        self.sock.close()
        subprocess.run(["rm", "-rf", self.dir], check=False)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _start(self, fn, *args):
        th = threading.Thread(target=fn, args=args, daemon=True)
        self.threads.append(th)
        th.start()

    def _stopped(self):
        return self.stopping.is_set() or time.monotonic() > self.deadline

    def _accept_loop(self):
        while not self._stopped():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = (paramiko.Transport(conn, default_window_size=self.window) if self.window
                 else paramiko.Transport(conn))
            t.add_server_key(self.host_key)
            self._watch_channel_messages(t)
            if isinstance(self.refuse_session, bytes):
                self._refuse_opens_with(t, self.refuse_session)
            self.transports.append(t)
            try:
                t.start_server(server=_Interface(self))
            except (paramiko.SSHException, EOFError, OSError):
                continue
            self._start(self._serve, t)

    def _watch_channel_messages(self, t):
        # Per transport: answers to our channel requests are recorded instead of closing the
        # channel (paramiko's own reaction to a failure), and a request's script starts only
        # after its answer went out.
        table = dict(paramiko.Transport._channel_handler_table)
        rec = self.record

        def reply(kind):
            def handler(chan, m):
                rec.add("replies", kind)
                rec.reply_event.set()
            return handler

        def request(chan, m):
            paramiko.Channel._handle_request(chan, m)
            after = getattr(chan, "vx_after_reply", None)
            if after:
                chan.vx_after_reply = None
                after()

        table[MSG_CHANNEL_SUCCESS] = reply("success")
        table[MSG_CHANNEL_FAILURE] = reply("failure")
        table[MSG_CHANNEL_REQUEST] = request
        if self.hold_input:
            def data(chan, m):
                with rec.stdin_grew:
                    rec.stdin.extend(m.get_binary())
                    rec.stdin_grew.notify_all()
            table[MSG_CHANNEL_DATA] = data
        t._channel_handler_table = table

    def _refuse_opens_with(self, t, description):
        def refuse(transport, m):
            m.get_text()  # channel type
            sender = m.get_int()
            reply = paramiko.Message()
            reply.add_byte(cMSG_CHANNEL_OPEN_FAILURE)
            reply.add_int(sender)
            reply.add_int(1)  # administratively prohibited
            reply.add_string(description)
            reply.add_string("en")
            transport._send_user_message(reply)

        table = dict(paramiko.Transport._handler_table)
        table[MSG_CHANNEL_OPEN] = refuse
        t._handler_table = table

    def _serve(self, t):
        chan = t.accept(30)
        if chan is None:
            return
        while not self._stopped() and t.is_active() and not chan.closed:
            time.sleep(0.05)
        self.record.closed.set()

    # --- behaviours
    def _read_input(self, chan):
        """Records input until EOF (or the channel's end)."""
        while not self._stopped():
            data = chan.recv(65536)
            if not data:
                self.record.eof.set()
                return
            with self.record.lock:
                self.record.stdin.extend(data)

    def _run_command(self, chan, command):
        words = command.split()
        name, args = words[0], words[1:]
        if name == "exit-signal":           # exit-signal NAME [status N] [message TEXT...]
            if "status" in args:
                send_exit_status(chan, int(args[args.index("status") + 1]))
            message = " ".join(args[args.index("message") + 1:]) if "message" in args else ""
            send_exit_signal(chan, args[0], message)
        elif name == "status":              # status N
            send_exit_status(chan, int(args[0]))
        elif name == "no-exit":             # close without any exit report
            pass
        elif name == "drop":                # some output, then the connection is gone
            chan.sendall(b"partial\n")
            time.sleep(0.2)
            chan.transport.close()
            return
        elif name == "keepalive":           # ask for a reply, then finish once it came
            _send_request(chan, "keepalive@openssh.com", True)
            self.record.reply_event.wait(10)
            chan.sendall(b"still here\n")
            send_exit_status(chan, 0)
        elif name == "burst":               # burst N: N bytes out and N/2 err, then close at once
            n = int(args[0])
            chan.sendall(pattern(n))
            chan.sendall_stderr(pattern(n // 2))
            send_exit_status(chan, 0)
        elif name == "cat":                 # echo input until EOF, then status 0
            while True:
                data = chan.recv(65536)
                if not data:
                    self.record.eof.set()
                    break
                with self.record.lock:
                    self.record.stdin.extend(data)
                chan.sendall(data)
            send_exit_status(chan, 0)
        elif name == "ignore-input":        # leave input unread, answer, finish
            chan.sendall(b"done\n")
            send_exit_status(chan, 0)
        elif name == "take-input":          # take-input N: once N bytes came, status 0, close
            n = int(args[0])
            with self.record.stdin_grew:
                self.record.stdin_grew.wait_for(
                    lambda: len(self.record.stdin) >= n or self._stopped(), RUN_LIMIT)
            send_exit_status(chan, 0)
        else:
            chan.sendall_stderr(("unknown script command: %s\n" % command).encode())
            send_exit_status(chan, 127)
        chan.close()

    def _run_shell(self, chan):
        """A tiny line shell: echoes keys, reports Ctrl+C, answers lines; "exit" ends it with the
    shell status, "drop" by dropping the connection."""
        chan.sendall(b"$ ")
        line = bytearray()
        while not self._stopped():
            data = chan.recv(4096)
            if not data:
                self.record.eof.set()
                break
            with self.record.lock:
                self.record.stdin.extend(data)
            for b in data:
                if b == 3:
                    chan.sendall(b"^C\r\n$ ")
                    line.clear()
                elif b in (13, 10):
                    text = bytes(line).decode("utf-8", "replace")
                    line.clear()
                    if text == "exit":
                        send_exit_status(chan, self.shell_status)
                        chan.close()
                        return
                    if text == "drop":
                        chan.transport.close()
                        return
                    if text:
                        chan.sendall(("\r\nyou said: %s\r\n$ " % text).encode())
                else:
                    line.append(b)
                    chan.sendall(bytes([b]))
        send_exit_status(chan, self.shell_status)
        chan.close()


def pattern(n):
    """n bytes that differ from position to position (catches lost or reordered chunks)."""
    block = bytes((i * 31 + i // 251) & 0xFF for i in range(65521))
    reps = n // len(block) + 1
    return (block * reps)[:n]


if __name__ == "__main__":
    with ScriptServer() as s:
        print("listening on 127.0.0.1:%d, password %s" % (s.port, PASSWORD), flush=True)
        try:
            while not s._stopped():
                time.sleep(0.5)
        except KeyboardInterrupt:
            pass
