"""Hostile servers: each case acts out one misbehaviour on the scripted server and asserts how
the client ends (its exact error line and status 1, or the session going on) and that its peak
memory stays within a few MiB of a normal run. Time limits here only guard against hangs."""
import os
import signal
import subprocess
import threading

import pytest

import hostile_server as hs
from hostile_server import HostileServer, string, u32

HANG = 60  # seconds: a client still running after this is hung
SLACK_KIB = 6 * 1024  # peak memory allowed above a normal run
WINDOW = 2 * 1024 * 1024  # the client's channel window


class Client:
    """The client under GNU time, against a server on 127.0.0.1; its output is read only when
    finish() is called."""

    def __init__(self, vx_bin, port, rss_path, stdin=subprocess.DEVNULL):
        self.rss_path = rss_path
        self.proc = subprocess.Popen(
            ["/usr/bin/time", "-f", "%M", "-o", str(rss_path), vx_bin, "-insecure", "-password",
             "pw", "-command", "run it", "user@127.0.0.1:%d" % port],
            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)  # a group of its own: a hung client goes with time

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.communicate()

    def finish(self, answer=None):
        try:
            out, err = self.proc.communicate(answer, timeout=HANG)
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail("the client hung")
        self.returncode = self.proc.returncode
        self.out = out
        self.err = err.decode("utf-8", "replace")
        with open(self.rss_path) as f:
            self.peak_kib = int(f.read().split()[-1])
        return self

    @property
    def error_line(self):
        lines = self.err.strip().splitlines()
        return lines[-1] if lines else ""


@pytest.fixture
def serve(vx_bin, tmp_path):
    """serve(script, rcvbuf=None) -> (server, Client) with the client started."""
    started = []

    def _serve(script, rcvbuf=None, stdin=subprocess.DEVNULL):
        server = HostileServer(script, rcvbuf)
        client = Client(vx_bin, server.port, tmp_path / ("rss%d" % len(started)), stdin)
        started.append((server, client))
        return server, client

    yield _serve
    for server, client in started:
        client.kill()
        server.stop()


def normal_session(p):
    ch = p.session()
    p.data(ch, b"ok\n")
    p.finish(ch)


@pytest.fixture(scope="module")
def normal_peak(vx_bin, tmp_path_factory):
    """The peak memory of a normal session, or None for a sanitizer build, whose shadow
    memory and quarantine of freed blocks make peaks say nothing about our own use."""
    server = HostileServer(normal_session)
    try:
        c = Client(vx_bin, server.port, tmp_path_factory.mktemp("normal") / "rss").finish()
    finally:
        server.stop()
    assert (c.returncode, c.out) == (0, b"ok\n"), c.err
    with open(vx_bin, "rb") as f:
        sanitized = b"__asan_init" in f.read()
    return None if sanitized else c.peak_kib


def check_memory(client, normal_peak):
    if normal_peak is None:
        return
    assert client.peak_kib <= normal_peak + SLACK_KIB, (
        "peak %d KiB, a normal run %d KiB" % (client.peak_kib, normal_peak))


def handshake_error(port, text):
    return "Error: connect to 127.0.0.1:%d: ssh: handshake failed: %s" % (port, text)


# --- transport and key exchange: the connection ends with the exact error --------------------

def ignore(size=0):
    return bytes([hs.IGNORE]) + string(b"\0" * size)


def after_newkeys(p):
    p.handshake()
    p.expect(hs.SERVICE_REQUEST)


def kex_value(kex, value):
    def script(p):
        p.identify()
        p.send_kexinit(kex)
        p.recv_kexinit()
        p.kex_reply(value=value)
    return script


# Low-order X25519 points: the shared result is all zero whatever our key.
X25519_ZERO = bytes(32)
X25519_ORDER_8 = bytes.fromhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")
P256_OFF_CURVE = b"\x04" + (1).to_bytes(32, "big") + (1).to_bytes(32, "big")
P = hs.GROUP14_P

TRANSPORT_CASES = [
    ("plain packet too large", lambda p: (p.identify(), p.send(ignore(), length=256 * 1024 + 8)),
     "ssh: packet too large (262152 bytes)"),
    ("encrypted packet too large",
     lambda p: (after_newkeys(p), p.send(ignore(), length=256 * 1024 + 12)),
     "ssh: packet too large (262156 bytes)"),
    ("plain padding 3", lambda p: (p.identify(), p.send(ignore(10), padding=3)),
     "ssh: invalid padding length 3"),
    ("encrypted padding 3", lambda p: (after_newkeys(p), p.send(ignore(10), padding=3)),
     "ssh: invalid padding length 3"),
    ("padding beyond the packet", lambda p: (after_newkeys(p), p.send(ignore(10), padding=200)),
     "ssh: invalid padding length 200"),
    ("bad MAC", lambda p: (after_newkeys(p), p.send(bytes([hs.SERVICE_ACCEPT]) +
                                                    string("ssh-userauth"), bad_mac=True)),
     "ssh: MAC failure"),
    ("bad host key signature",
     lambda p: (p.identify(), p.send_kexinit(), p.recv_kexinit(), p.kex_reply(bad_signature=True)),
     "ssh: signature did not verify"),
    ("ecdh point off the curve", kex_value(hs.NISTP256, P256_OFF_CURVE),
     "ssh: ecdh key exchange: ecdh: invalid public point"),
    ("x25519 zero point", kex_value(hs.CURVE25519, X25519_ZERO),
     "ssh: curve25519 key exchange: x25519: shared secret is zero"),
    ("x25519 order-8 point", kex_value(hs.CURVE25519, X25519_ORDER_8),
     "ssh: curve25519 key exchange: x25519: shared secret is zero"),
    ("dh 0", kex_value(hs.GROUP14, 0), "ssh: dh key exchange: dh: public value out of range"),
    ("dh 1", kex_value(hs.GROUP14, 1), "ssh: dh key exchange: dh: public value out of range"),
    ("dh p-1", kex_value(hs.GROUP14, P - 1),
     "ssh: dh key exchange: dh: public value out of range"),
    ("dh p", kex_value(hs.GROUP14, P), "ssh: dh key exchange: dh: public value out of range"),
    ("dh negative", kex_value(hs.GROUP14, -5), "ssh: malformed key exchange reply"),
    ("strict kex, a packet before KEXINIT",
     lambda p: (p.identify(), p.send(ignore()), p.send_kexinit(strict=True)),
     "ssh: strict key exchange: KEXINIT was not the first packet"),
]


@pytest.mark.parametrize("script,error", [c[1:] for c in TRANSPORT_CASES],
                         ids=[c[0] for c in TRANSPORT_CASES])
def test_transport_violation_ends_the_connection(serve, normal_peak, script, error):
    server, client = serve(script)
    c = client.finish()
    assert (c.returncode, c.out) == (1, b"")
    assert c.error_line == handshake_error(server.port, error)
    check_memory(c, normal_peak)


def test_largest_packet_is_taken(serve, normal_peak):
    """The largest packet the client takes (its limit, aligned) goes through, on both sides
    of NEWKEYS."""
    def script(p):
        p.identify()
        p.send(ignore(256 * 1024 - 4 - 10))  # packet length 262140 (block 8)
        p.send_kexinit()
        p.recv_kexinit()
        p.kex_reply()
        p.newkeys()
        p.send(ignore(256 * 1024 - 4 - 10))  # 262140 again, now in 16-byte blocks
        p.accept_auth()
        ch = p.accept_session()
        p.data(ch, b"ok\n")
        p.finish(ch)

    server, client = serve(script)
    c = client.finish()
    assert (c.returncode, c.out) == (0, b"ok\n"), c.err
    assert server.outcome() is None
    check_memory(c, normal_peak)


# --- disconnects at every stage --------------------------------------------------------------

def stage_before_kexinit(p):
    p.identify()


def stage_during_kex(p):
    p.identify()
    p.send_kexinit()
    p.recv_kexinit()
    p.expect(hs.KEX_INIT)


def stage_during_auth(p):
    p.handshake()
    p.accept_service()
    p.expect(hs.USERAUTH_REQUEST)


def stage_session_open(p):
    p.handshake()
    p.accept_auth()
    p.recv_open()


def stage_session(p):
    ch = p.session()
    p.data(ch, b"partial output\n")


MISSING_EXIT = ("Error: remote command failed: wait: remote command exited without exit status "
                "or exit signal")
STAGES = [
    ("before KEXINIT", stage_before_kexinit, "handshake", b""),
    ("during kex", stage_during_kex, "handshake", b""),
    ("after NEWKEYS", after_newkeys, "handshake", b""),
    ("during auth", stage_during_auth, "handshake", b""),
    ("session open", stage_session_open, "open", b""),
    ("session", stage_session, "session", b"partial output\n"),
]


@pytest.mark.parametrize("how", ["message", "tcp close"])
@pytest.mark.parametrize("stage,where,out", [s[1:] for s in STAGES], ids=[s[0] for s in STAGES])
def test_disconnect(serve, normal_peak, stage, where, out, how):
    """The server's description is shown with its terminal controls (here: clear the screen,
    then retitle the window) escaped, at whatever stage it comes."""
    def script(p):
        stage(p)
        if how == "message":
            p.send(hs.disconnect(11, "going\x1b[2J down\x1b]0;owned\x07"))
        else:
            p.sock.shutdown(hs.socket.SHUT_WR)

    server, client = serve(script)
    c = client.finish()
    assert (c.returncode, c.out) == (1, out)
    assert "\x1b" not in c.err and "\x07" not in c.err
    cause = ("ssh: disconnect, reason 11: going\\x1b[2J down\\x1b]0;owned\\x07"
             if how == "message" else "EOF")
    expected = {
        "handshake": handshake_error(server.port, cause),
        "open": "Error: create SSH session: " + cause,
        "session": MISSING_EXIT,
    }[where]
    assert c.error_line == expected
    check_memory(c, normal_peak)


def test_tcp_reset_mid_transfer(serve, normal_peak):
    """The server resets the connection once the client has taken more than half its window
    (it says so by giving that much back); what was shown until then stays shown."""
    block = bytes(range(256)) * 128

    def script(p):
        ch = p.session()
        for _ in range(WINDOW * 3 // 4 // len(block)):
            p.data(ch, block)
        p.expect(hs.CHANNEL_WINDOW_ADJUST)
        p.data(ch, block)
        p.hang_up(reset=True)

    server, client = serve(script)
    c = client.finish()
    assert c.returncode == 1
    assert c.error_line == MISSING_EXIT
    assert len(c.out) >= WINDOW // 2 and c.out == (block * (len(c.out) // len(block) + 1))[:len(c.out)]
    check_memory(c, normal_peak)


# --- channel messages out of place: the session goes on ---------------------------------------

def unknown_channel(p, ch):
    for msg_type, body in [(hs.CHANNEL_DATA, string("lost")), (hs.CHANNEL_WINDOW_ADJUST, u32(99)),
                           (hs.CHANNEL_REQUEST, string("keepalive@example") + b"\1"),
                           (hs.CHANNEL_EOF, b""), (hs.CHANNEL_CLOSE, b"")]:
        p.send(bytes([msg_type]) + u32(ch.client_id + 77) + body)
    p.data(ch, b"ok\n")
    p.finish(ch)


def data_after_eof(p, ch):
    p.data(ch, b"ok\n")
    p.channel_message(ch, hs.CHANNEL_EOF)
    p.data(ch, b"after EOF\n")
    p.channel_message(ch, hs.CHANNEL_EXTENDED_DATA, u32(1) + string("after EOF\n"))
    p.finish(ch)


def data_after_close(p, ch):
    p.data(ch, b"ok\n")
    p.exit_status(ch, 0)
    p.channel_message(ch, hs.CHANNEL_CLOSE)
    p.data(ch, b"after CLOSE\n")
    p.channel_message(ch, hs.CHANNEL_EXTENDED_DATA, u32(1) + string("after CLOSE\n"))
    p.expect(hs.CHANNEL_CLOSE)


@pytest.mark.parametrize("act", [unknown_channel, data_after_eof, data_after_close],
                         ids=["unknown channel", "data after EOF", "data after CLOSE"])
def test_stray_channel_messages_are_dropped(serve, normal_peak, act):
    server, client = serve(lambda p: act(p, p.session()))
    c = client.finish()
    assert (c.returncode, c.out) == (0, b"ok\n"), c.err
    assert "after" not in c.err
    assert server.outcome() is None
    check_memory(c, normal_peak)


def test_data_beyond_the_window(serve, normal_peak):
    """The client's output is a pipe nobody reads, so it gives no window back: the byte past
    the window is the server's fault. The client closes the channel (which the server waits
    for before the pipe is read), shows all it had taken, and fails."""
    closed = threading.Event()
    block = bytes(range(256)) * 128

    def script(p):
        ch = p.session()
        for _ in range(ch.window // len(block)):
            p.data(ch, block)
        p.data(ch, b"!")
        p.expect(hs.CHANNEL_CLOSE)
        closed.set()

    server, client = serve(script)
    assert closed.wait(hs.LIMIT), server.error
    c = client.finish()
    assert c.returncode == 1
    assert c.error_line == "Error: remote command failed: ssh: remote side wrote too much"
    assert c.out == block * (WINDOW // len(block))
    check_memory(c, normal_peak)


# --- floods: whatever the server sends without reading, the client's memory stays bounded ----

def flood_before_kex(payload, count):
    def script(p):
        p.identify()
        p.flood(payload, count)
        p.hang_up()
    return script


def flood_after_auth(payload, count):
    def script(p):
        p.handshake()
        p.accept_auth()
        p.flood(payload, count)
        p.hang_up()
    return script


# A bounded client ends the flood early, so its size only matters to one that is not.
FLOODS = [
    # Each small packet of an unknown type asks for an UNIMPLEMENTED answer.
    ("unknown type before kex", flood_before_kex(b"\x08", 1000000),
     "handshake", "ssh: too many messages during key exchange"),
    # Each refusal echoes the channel type.
    ("channel opens", flood_after_auth(bytes([hs.CHANNEL_OPEN]) + string(b"t" * 65536) +
                                       u32(1) + u32(WINDOW) + u32(32768), 512),
     "open", "ssh: send queue full: peer is not reading"),
    ("global requests", flood_after_auth(bytes([hs.GLOBAL_REQUEST]) + string("x") + b"\1",
                                         300000),
     "open", "ssh: send queue full: peer is not reading"),
    ("unknown types after auth", flood_after_auth(b"\xc8", 300000),
     "open", "ssh: send queue full: peer is not reading"),
]


@pytest.mark.parametrize("script,where,error", [f[1:] for f in FLOODS], ids=[f[0] for f in FLOODS])
def test_flood_ends_the_connection_with_memory_bounded(serve, normal_peak, script, where, error):
    """The server floods without reading (its small receive buffer keeps the answers in the
    client); the client ends the connection once its bounded queue is full."""
    server, client = serve(script, rcvbuf=16384)
    c = client.finish()
    assert c.returncode == 1
    assert c.error_line == {"handshake": handshake_error(server.port, error),
                            "open": "Error: create SSH session: " + error}[where]
    check_memory(c, normal_peak)


def test_banner_flood_while_a_question_waits(serve, normal_peak):
    """While the user has not answered a keyboard-interactive question, the server's further
    authentication messages wait in a bounded queue: a flood of banners ends the connection."""
    banner = bytes([hs.USERAUTH_BANNER]) + string(b"b" * 1000) + string("")

    def script(p):
        p.handshake()
        p.accept_service()
        p.expect(hs.USERAUTH_REQUEST)
        p.send(bytes([hs.USERAUTH_FAILURE]) + hs.name_list(["keyboard-interactive"]) + b"\0")
        p.expect(hs.USERAUTH_REQUEST)
        p.send(bytes([hs.USERAUTH_INFO_REQUEST]) + string("") + string("") + string("") +
               u32(1) + string("Code: ") + hs.boolean(True))
        p.flood(banner, 100000)

    server, client = serve(script, stdin=subprocess.PIPE)
    # The flood ends when the client goes away; only then does the answer arrive.
    assert server.outcome() is None
    assert not server.peer.hung_up
    c = client.finish(b"answer\n")
    assert (c.returncode, c.out) == (1, b"Code: ")
    assert c.error_line == handshake_error(server.port,
                                           "ssh: too many authentication messages queued")
    check_memory(c, normal_peak)


# --- protocol order ----------------------------------------------------------------------------

def test_close_in_answer_to_the_session_open(serve, normal_peak):
    """A CLOSE for a channel still opening ends the wait for it; the connection then ends."""
    def script(p):
        p.handshake()
        p.accept_auth()
        ch = p.recv_open()
        p.channel_message(ch, hs.CHANNEL_CLOSE)
        p.sock.shutdown(hs.socket.SHUT_WR)

    server, client = serve(script)
    c = client.finish()
    assert (c.returncode, c.out) == (1, b"")
    assert c.error_line == ("Error: create SSH session: ssh: unexpected response to channel "
                            "open: SSH_MSG_CHANNEL_CLOSE (4 bytes) 00000000")
    check_memory(c, normal_peak)


EXT_INFO = bytes([hs.EXT_INFO]) + u32(1) + string("server-sig-algs") + string("ssh-ed25519")


def ext_info_before_kexinit(p):
    p.identify()
    p.send(EXT_INFO)
    p.send_kexinit()


def ext_info_after_kexinit(p):
    p.identify()
    p.send_kexinit()
    p.send(EXT_INFO)


@pytest.mark.parametrize("start,expected", [(ext_info_before_kexinit, 20),
                                            (ext_info_after_kexinit, 31)],
                         ids=["before KEXINIT", "after KEXINIT"])
def test_extension_information_before_newkeys(serve, normal_peak, start, expected):
    """Extension information counts only once encrypted; in plaintext it is out of place, not
    the first answer of authentication."""
    def script(p):
        start(p)
        p.recv_kexinit()
        p.kex_reply()
        p.newkeys()
        p.accept_auth()
        ch = p.accept_session()
        p.finish(ch)

    server, client = serve(script)
    c = client.finish()
    assert c.returncode == 1
    assert c.error_line == handshake_error(
        server.port, "ssh: unexpected message type 7 (expected %d)" % expected)
    check_memory(c, normal_peak)

