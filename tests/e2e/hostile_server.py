"""A scripted SSH-2 server on 127.0.0.1 that can misbehave at any chosen point.

It speaks just enough of the protocol to carry a client through a real session: the
identification exchange, one key exchange (curve25519-sha256, ecdh-sha2-nistp256 or
diffie-hellman-group14-sha256, host key ssh-ed25519), aes128-ctr with hmac-sha2-256 in both
directions, "none" authentication that always succeeds, and one session channel whose "exec"
is accepted. Each step is a method of Peer, and a test's script calls them in order, so a case
misbehaves exactly where it wants to: by sending something else in place of a step, by
tampering with one packet's framing, key exchange value or signature, or by stopping.

The server accepts one connection, runs the script on a thread, then waits for the client to
close (so that the client's error is its own and never our hang-up), and is stopped by the
test. Every socket operation is bounded by LIMIT seconds.
"""
import hashlib
import hmac
import os
import socket
import struct
import threading

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

LIMIT = 60.0

# Message numbers (RFC 4250 section 4.1).
DISCONNECT, IGNORE, UNIMPLEMENTED = 1, 2, 3
SERVICE_REQUEST, SERVICE_ACCEPT, EXT_INFO = 5, 6, 7
KEXINIT, NEWKEYS, KEX_INIT, KEX_REPLY = 20, 21, 30, 31
USERAUTH_REQUEST, USERAUTH_FAILURE, USERAUTH_SUCCESS, USERAUTH_BANNER = 50, 51, 52, 53
USERAUTH_INFO_REQUEST = 60
GLOBAL_REQUEST = 80
CHANNEL_OPEN, CHANNEL_OPEN_CONFIRMATION = 90, 91
CHANNEL_WINDOW_ADJUST, CHANNEL_DATA, CHANNEL_EXTENDED_DATA = 93, 94, 95
CHANNEL_EOF, CHANNEL_CLOSE, CHANNEL_REQUEST, CHANNEL_SUCCESS = 96, 97, 98, 99

CURVE25519 = "curve25519-sha256"
NISTP256 = "ecdh-sha2-nistp256"
GROUP14 = "diffie-hellman-group14-sha256"
STRICT_KEX = "kex-strict-s-v00@openssh.com"
SERVER_ID = b"SSH-2.0-Hostile_1.0"

# RFC 3526 section 3, generator 2.
GROUP14_P = int(
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74"
    "020bbea63b139b22514a08798e3404ddef9519b3cd3a431b302b0a6df25f1437"
    "4fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
    "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf05"
    "98da48361c55d39a69163fa8fd24cf5f83655d23dca3ad961c62f356208552bb"
    "9ed529077096966d670c354e4abc9804f1746c08ca18217c32905e462e36ce3b"
    "e39e772c180e86039b2783a2ec07a28fb5c55df06f4c52c9de2bcbf695581718"
    "3995497cea956ae515d2261898fa051015728e5a8aacaa68ffffffffffffffff", 16)

MAX_DATA = 32768  # bytes of channel data per packet we send


class ProtocolError(Exception):
    """The client sent something this server did not expect."""


class Closed(Exception):
    """The client closed the connection."""


# --- wire encoding (RFC 4251 section 5) -----------------------------------------------------

def u32(n):
    return struct.pack(">I", n)


def string(data):
    if isinstance(data, str):
        data = data.encode()
    return u32(len(data)) + data


def boolean(v):
    return b"\1" if v else b"\0"


def mpint(n):
    if n == 0:
        return u32(0)
    data = n.to_bytes(n.bit_length() // 8 + 1, "big", signed=True)
    # A leading byte that only repeats the sign of the next one goes.
    while len(data) > 1 and data[0] in (0, 0xff) and (data[0] == 0xff) == (data[1] >= 0x80):
        data = data[1:]
    return string(data)


def name_list(names):
    return string(",".join(names))


def disconnect(reason, description):
    return bytes([DISCONNECT]) + u32(reason) + string(description) + string("")


class Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ProtocolError("short message: %r" % self.data[:64])
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def byte(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())

    def boolean(self):
        return self.byte() != 0

    def mpint(self):
        return int.from_bytes(self.string(), "big", signed=True)


# --- packet protection ----------------------------------------------------------------------

def frame(payload, block):
    """Length, padding length, payload and zero padding, aligned to the block size."""
    pad = block - (5 + len(payload)) % block
    if pad < 4:
        pad += block
    return u32(1 + len(payload) + pad) + bytes([pad]) + payload + b"\0" * pad


class Direction:
    """One direction's protection: plain until NEWKEYS, then aes128-ctr + hmac-sha2-256."""

    def __init__(self):
        self.seq = 0
        self.ctr = None
        self.mac_key = None

    @property
    def block(self):
        return 16 if self.ctr else 8

    def start(self, key, iv, mac_key):
        self.ctr = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
        self.mac_key = mac_key

    def _next_seq(self):
        seq = self.seq
        self.seq = (seq + 1) & 0xffffffff
        return seq

    def seal(self, payload, length=None, padding=None, bad_mac=False):
        """The packet for payload; length and padding overwrite those fields as sent, and
        bad_mac spoils the MAC."""
        pkt = frame(payload, self.block)
        if length is not None:
            pkt = u32(length) + pkt[4:]
        if padding is not None:
            pkt = pkt[:4] + bytes([padding]) + pkt[5:]
        seq = self._next_seq()
        if not self.ctr:
            return pkt
        tag = hmac.digest(self.mac_key, u32(seq) + pkt, "sha256")
        if bad_mac:
            tag = bytes([tag[0] ^ 1]) + tag[1:]
        return self.ctr.update(pkt) + tag

    def seal_many(self, payload, count):
        """count packets of the same payload, sealed in one pass (floods)."""
        pkt = frame(payload, self.block)
        first = self.seq
        self.seq = (first + count) & 0xffffffff
        if not self.ctr:
            return pkt * count
        n = len(pkt)
        body = self.ctr.update(pkt * count)
        key = self.mac_key
        return b"".join(body[i * n:(i + 1) * n] +
                        hmac.digest(key, u32((first + i) & 0xffffffff) + pkt, "sha256")
                        for i in range(count))

    def open(self, recv_exact):
        first = recv_exact(self.block)
        if self.ctr:
            first = self.ctr.update(first)
        length = struct.unpack(">I", first[:4])[0]
        if length > 256 * 1024 or length < 12 or (length + 4) % self.block:
            raise ProtocolError("bad packet length %d" % length)
        rest = recv_exact(length + 4 - self.block)
        if self.ctr:
            rest = self.ctr.update(rest)
        pkt = first + rest
        seq = self._next_seq()
        if self.ctr:
            tag = recv_exact(32)
            if not hmac.compare_digest(tag, hmac.digest(self.mac_key, u32(seq) + pkt, "sha256")):
                raise ProtocolError("bad MAC from the client")
        pad = pkt[4]
        return pkt[5:4 + length - pad]


# --- key exchange ---------------------------------------------------------------------------

def _raw(public_key):
    return public_key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def _kex_curve25519(client_value, forced):
    """Returns (the value as it goes into the reply and the hash, K as an integer)."""
    ours = x25519.X25519PrivateKey.generate()
    if forced is not None:
        return string(forced), 0
    peer = x25519.X25519PublicKey.from_public_bytes(Reader(client_value).string())
    shared = ours.exchange(peer)
    return string(_raw(ours.public_key())), int.from_bytes(shared, "big")


def _kex_nistp256(client_value, forced):
    ours = ec.generate_private_key(ec.SECP256R1())
    if forced is not None:
        return string(forced), 0
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(),
                                                        Reader(client_value).string())
    point = ours.public_key().public_bytes(serialization.Encoding.X962,
                                           serialization.PublicFormat.UncompressedPoint)
    return string(point), int.from_bytes(ours.exchange(ec.ECDH(), peer), "big")


def _kex_group14(client_value, forced):
    y = int.from_bytes(os.urandom(64), "big") | 2
    f = pow(2, y, GROUP14_P) if forced is None else forced
    e = Reader(client_value).mpint()
    return mpint(f), pow(e, y, GROUP14_P)


KEX_METHODS = {CURVE25519: _kex_curve25519, NISTP256: _kex_nistp256, GROUP14: _kex_group14}


# --- the peer -------------------------------------------------------------------------------

class Channel:
    def __init__(self, client_id, window, max_packet):
        self.client_id = client_id
        self.window = window
        self.max_packet = max_packet


class Peer:
    """The server's side of one connection, step by step."""

    def __init__(self, sock):
        self.sock = sock
        self.out = Direction()
        self.inp = Direction()
        self.host_key = ed25519.Ed25519PrivateKey.generate()
        self.client_id = None
        self.client_kexinit = None
        self.server_kexinit = None
        self.session_id = None
        self.strict = False
        self.kex = CURVE25519
        self.skipped = []  # messages expect() passed over, in order
        self.hung_up = False

    # raw bytes

    def send_raw(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        return data

    def hang_up(self, reset=False):
        """Closes the TCP connection now; with reset, by a TCP reset."""
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()
        self.hung_up = True

    def drain(self):
        """Reads until the client closes the connection."""
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass

    # packets

    def send(self, payload, **tamper):
        self.send_raw(self.out.seal(payload, **tamper))

    def recv(self):
        return self.inp.open(self.recv_exact)

    def expect(self, *types):
        """The next message of one of the given types; others are kept in skipped."""
        while True:
            msg = self.recv()
            if msg and msg[0] in types:
                return msg
            self.skipped.append(msg)

    # transport

    def identify(self):
        self.send_raw(SERVER_ID + b"\r\n")
        line = b""
        while not line.endswith(b"\n"):
            line += self.recv_exact(1)
        self.client_id = line.rstrip(b"\r\n")

    def send_kexinit(self, kex=CURVE25519, strict=False):
        self.kex = kex
        self.strict = strict
        lists = [[kex] + ([STRICT_KEX] if strict else []), ["ssh-ed25519"], ["aes128-ctr"],
                 ["aes128-ctr"], ["hmac-sha2-256"], ["hmac-sha2-256"], ["none"], ["none"], [], []]
        self.server_kexinit = (bytes([KEXINIT]) + os.urandom(16) +
                               b"".join(name_list(n) for n in lists) + b"\0" + u32(0))
        self.send(self.server_kexinit)

    def recv_kexinit(self):
        self.client_kexinit = self.expect(KEXINIT)

    def kex_reply(self, value=None, bad_signature=False):
        """Reads the client's exchange value and sends the reply and NEWKEYS; value replaces
        our public value as sent, bad_signature signs something other than the hash."""
        msg = self.expect(KEX_INIT)
        client_value = msg[1:]
        ours, k = KEX_METHODS[self.kex](client_value, value)
        host_key = string("ssh-ed25519") + string(_raw(self.host_key.public_key()))
        k_wire = mpint(k)
        h = hashlib.sha256(string(self.client_id) + string(SERVER_ID) +
                           string(self.client_kexinit) + string(self.server_kexinit) +
                           string(host_key) + client_value + ours + k_wire).digest()
        signed = h if not bad_signature else bytes([h[0] ^ 1]) + h[1:]
        signature = string("ssh-ed25519") + string(self.host_key.sign(signed))
        self.send(bytes([KEX_REPLY]) + string(host_key) + ours + string(signature))
        if self.session_id is None:
            self.session_id = h
        self._k, self._h = k_wire, h

    def _derive(self, letter, size):
        out = hashlib.sha256(self._k + self._h + letter + self.session_id).digest()
        while len(out) < size:
            out += hashlib.sha256(self._k + self._h + out).digest()
        return out[:size]

    def newkeys(self):
        self.send(bytes([NEWKEYS]))
        self.out.start(self._derive(b"D", 16), self._derive(b"B", 16), self._derive(b"F", 32))
        if self.strict:
            self.out.seq = 0
        self.expect(NEWKEYS)
        self.inp.start(self._derive(b"C", 16), self._derive(b"A", 16), self._derive(b"E", 32))
        if self.strict:
            self.inp.seq = 0

    def handshake(self, kex=CURVE25519, strict=False):
        self.identify()
        self.send_kexinit(kex, strict)
        self.recv_kexinit()
        self.kex_reply()
        self.newkeys()

    # authentication: "none" succeeds

    def accept_service(self):
        self.expect(SERVICE_REQUEST)
        self.send(bytes([SERVICE_ACCEPT]) + string("ssh-userauth"))

    def accept_auth(self):
        self.accept_service()
        self.expect(USERAUTH_REQUEST)
        self.send(bytes([USERAUTH_SUCCESS]))

    # the session channel

    def recv_open(self):
        r = Reader(self.expect(CHANNEL_OPEN))
        r.byte()
        if r.string() != b"session":
            raise ProtocolError("not a session channel")
        return Channel(r.u32(), r.u32(), r.u32())

    def accept_session(self):
        """Confirms the session open and accepts its "exec"; returns the channel."""
        ch = self.recv_open()
        self.send(bytes([CHANNEL_OPEN_CONFIRMATION]) + u32(ch.client_id) + u32(0) +
                  u32(2 * 1024 * 1024) + u32(MAX_DATA))
        r = Reader(self.expect(CHANNEL_REQUEST))
        r.byte()
        r.u32()
        ch.request = r.string()
        if r.boolean():
            self.send(bytes([CHANNEL_SUCCESS]) + u32(ch.client_id))
        ch.command = r.string()
        return ch

    def session(self, **handshake):
        self.handshake(**handshake)
        self.accept_auth()
        return self.accept_session()

    def data(self, ch, data, recipient=None):
        recipient = ch.client_id if recipient is None else recipient
        for i in range(0, len(data), MAX_DATA):
            self.send(bytes([CHANNEL_DATA]) + u32(recipient) + string(data[i:i + MAX_DATA]))

    def channel_message(self, ch, msg_type, body=b""):
        self.send(bytes([msg_type]) + u32(ch.client_id) + body)

    def exit_status(self, ch, status):
        self.channel_message(ch, CHANNEL_REQUEST, string("exit-status") + boolean(False) +
                             u32(status))

    def finish(self, ch, status=0):
        """exit-status, EOF and CLOSE, then waits for the client's CLOSE."""
        self.exit_status(ch, status)
        self.channel_message(ch, CHANNEL_EOF)
        self.channel_message(ch, CHANNEL_CLOSE)
        self.expect(CHANNEL_CLOSE)

    def flood(self, payload, count, stall=3.0):
        """Sends count copies of payload without reading, about 1 MiB at a time, until the
        client stops taking them for stall seconds or goes away; returns how many went out."""
        self.sock.settimeout(stall)
        per_write = max(1, (1 << 20) // (len(payload) + 64))
        sent = 0
        try:
            while sent < count:
                n = min(per_write, count - sent)
                self.send_raw(self.out.seal_many(payload, n))
                sent += n
        except OSError:
            pass
        return sent


class HostileServer:
    """Listens on 127.0.0.1, runs script(peer) for the first connection on a thread.

    rcvbuf: a small receive buffer keeps what the client writes (and we do not read) in the
    client's own memory rather than in the kernel's.
    """

    def __init__(self, script, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(LIMIT)
        self.port = self.sock.getsockname()[1]
        self.script = script
        self.peer = None
        self.error = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.sock.accept()
        except OSError as e:
            self.error = e
            self.done.set()
            return
        conn.settimeout(LIMIT)
        self.peer = Peer(conn)
        try:
            self.script(self.peer)
            if not self.peer.hung_up:
                self.peer.drain()
        except (OSError, Closed, ProtocolError) as e:
            self.error = e
        finally:
            if not self.peer.hung_up:
                conn.close()
            self.done.set()

    def outcome(self):
        """Waits for the script to end; returns what stopped it early, if anything."""
        self.done.wait(LIMIT)
        return self.error

    def stop(self):
        self.sock.close()
        peer = self.peer
        if peer and not peer.hung_up:
            try:
                peer.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(LIMIT)
