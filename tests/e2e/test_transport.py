"""The SSH transport seen from outside: every algorithm of the offer that OpenSSH speaks,
forced one at a time on the server; Dropbear; and small raw TCP servers for what real
servers will not do on demand (odd identification lines, a foreign cipher list, a
disconnect in the middle of the handshake)."""
import os
import re
import socket
import struct
import threading
import time

import pytest

import servers

CLIENT_ID = b"SSH-2.0-VexloSSH_1.0.0\r\n"
OUR_CIPHERS = ("aes128-gcm@openssh.com aes256-gcm@openssh.com chacha20-poly1305@openssh.com "
               "aes128-ctr aes192-ctr aes256-ctr")


def login_args(port, command="echo ok"):
    return ["-insecure", "-password", servers.TEST_PASSWORD, "-command", command,
            "%s@127.0.0.1:%d" % (servers.TEST_USER, port)]


def error_line(run):
    lines = run.err.strip().splitlines()
    return lines[-1] if lines else ""


# --- every algorithm against OpenSSH ---------------------------------------------------------

KEX = ["curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
       "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256",
       "diffie-hellman-group14-sha1"]
CIPHERS = ["aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
           "aes128-ctr", "aes192-ctr", "aes256-ctr"]
MACS = ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
        "hmac-sha2-512", "hmac-sha1", "hmac-sha1-96"]


def sshd_log_has(server, *fragments):
    log = server.log_text()
    return all(f in log for f in fragments), log


@pytest.mark.parametrize("kex", KEX)
def test_key_exchange_method(sshd_factory, run_vx, kex):
    s = sshd_factory(host_keys=("ed25519",), options={"KexAlgorithms": kex, "LogLevel": "DEBUG1"})
    r = run_vx(login_args(s.port))
    assert (r.returncode, r.out) == (0, "ok\n"), r.err
    ok, log = sshd_log_has(s, "kex: algorithm: " + kex)
    assert ok, log


@pytest.mark.parametrize("cipher", CIPHERS)
def test_cipher(sshd_factory, run_vx, cipher):
    s = sshd_factory(host_keys=("ed25519",), options={"Ciphers": cipher, "LogLevel": "DEBUG1"})
    r = run_vx(login_args(s.port))
    assert (r.returncode, r.out) == (0, "ok\n"), r.err
    ok, log = sshd_log_has(s, "kex: client->server cipher: " + cipher,
                           "kex: server->client cipher: " + cipher)
    assert ok, log


@pytest.mark.parametrize("mac", MACS)
def test_mac(sshd_factory, run_vx, mac):
    s = sshd_factory(host_keys=("ed25519",),
                     options={"Ciphers": "aes128-ctr", "MACs": mac, "LogLevel": "DEBUG1"})
    r = run_vx(login_args(s.port))
    assert (r.returncode, r.out) == (0, "ok\n"), r.err
    ok, log = sshd_log_has(s, "client->server cipher: aes128-ctr MAC: " + mac,
                           "server->client cipher: aes128-ctr MAC: " + mac)
    assert ok, log


@pytest.fixture(scope="module")
def host_key_dir(tmp_path_factory):
    """Host keys of every kind, and host certificates for two of them."""
    d = tmp_path_factory.mktemp("hostkeys")
    os.chmod(d, 0o755)
    keys = {}
    for name, kt, bits in [("ed25519", "ed25519", None), ("ecdsa256", "ecdsa", 256),
                           ("ecdsa384", "ecdsa", 384), ("ecdsa521", "ecdsa", 521),
                           ("rsa", "rsa", 2048), ("dsa", "dsa", None), ("ca", "ed25519", None)]:
        keys[name] = servers.keygen(d / ("host_" + name), kt, bits)
    for name in ("ed25519", "rsa", "ecdsa256"):
        servers.subprocess.run(["ssh-keygen", "-q", "-s", keys["ca"], "-I", "host", "-h", "-n",
                                "127.0.0.1", keys[name] + ".pub"], check=True)
    return keys


HOST_KEYS = [
    ("ssh-ed25519", "ed25519", False),
    ("ecdsa-sha2-nistp256", "ecdsa256", False),
    ("ecdsa-sha2-nistp384", "ecdsa384", False),
    ("ecdsa-sha2-nistp521", "ecdsa521", False),
    ("rsa-sha2-256", "rsa", False),
    ("rsa-sha2-512", "rsa", False),
    ("ssh-rsa", "rsa", False),
    ("ssh-dss", "dsa", False),
    ("ssh-ed25519-cert-v01@openssh.com", "ed25519", True),
    ("ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa256", True),
    ("rsa-sha2-256-cert-v01@openssh.com", "rsa", True),
    ("rsa-sha2-512-cert-v01@openssh.com", "rsa", True),
    ("ssh-rsa-cert-v01@openssh.com", "rsa", True),
]


@pytest.mark.parametrize("algorithm,key,cert", HOST_KEYS, ids=[h[0] for h in HOST_KEYS])
def test_host_key_algorithm(sshd_factory, run_vx, host_key_dir, algorithm, key, cert):
    options = {"HostKey": host_key_dir[key], "HostKeyAlgorithms": algorithm, "LogLevel": "DEBUG1"}
    if cert:
        options["HostCertificate"] = host_key_dir[key] + "-cert.pub"
    s = sshd_factory(host_keys=(), options=options)
    r = run_vx(login_args(s.port))
    assert (r.returncode, r.out) == (0, "ok\n"), r.err
    ok, log = sshd_log_has(s, "kex: host key algorithm: " + algorithm)
    assert ok, log


def test_default_offer_picks_our_first_choices(sshd_factory, run_vx):
    s = sshd_factory(options={"LogLevel": "DEBUG1"})
    r = run_vx(login_args(s.port))
    assert r.returncode == 0, r.err
    # sshd 9.2 lacks the ML-KEM hybrid, so our second key exchange is the first common one;
    # its host keys are ed25519, ecdsa and rsa, of which ecdsa comes first in our list.
    ok, log = sshd_log_has(s, "kex: algorithm: curve25519-sha256 ",
                           "kex: host key algorithm: ecdsa-sha2-nistp256",
                           "kex: client->server cipher: aes128-gcm@openssh.com MAC: <implicit>")
    assert ok, log


def test_authentication_banner_is_not_shown(sshd_factory, run_vx, tmp_path):
    banner = tmp_path / "banner"
    banner.write_text("WELCOME TO THE MACHINE\n")
    os.chmod(tmp_path, 0o755)
    os.chmod(banner, 0o644)
    s = sshd_factory(options={"Banner": str(banner)})
    r = run_vx(login_args(s.port))
    assert (r.returncode, r.out) == (0, "ok\n"), r.err
    assert "WELCOME" not in r.out + r.err


def test_disconnect_during_authentication(sshd_factory, run_vx):
    # One wrong password reaches the limit; the server disconnects instead of answering.
    s = sshd_factory(options={"MaxAuthTries": "1"})
    args = login_args(s.port)
    args[2] = "not the password"
    r = run_vx(args)
    assert r.returncode == 1
    assert error_line(r) == ("Error: connect to 127.0.0.1:%d: ssh: handshake failed: ssh: "
                             "disconnect, reason 2: Too many authentication failures" % s.port)


def test_wrong_password(sshd_factory, run_vx):
    s = sshd_factory()
    args = login_args(s.port)
    args[2] = "not the password"
    r = run_vx(args)
    assert error_line(r) == ("Error: connect to 127.0.0.1:%d: ssh: handshake failed: ssh: unable "
                             "to authenticate, attempted methods [none password], no supported "
                             "methods remain" % s.port)


# --- Dropbear --------------------------------------------------------------------------------

# Dropbear 2022.83 with an Ed25519 key alone still lists rsa-sha2-256 and ssh-rsa, and fails
# an assertion when a client (like us, by our fixed preference) picks one; so Ed25519 cannot
# be chosen against it and is not a case here.
@pytest.mark.parametrize("key_types", [("ecdsa",), ("rsa",), ("ed25519", "ecdsa", "rsa")],
                         ids=["ecdsa", "rsa", "all"])
def test_dropbear(dropbear_factory, run_vx, key_types):
    s = dropbear_factory(host_keys=key_types)
    r = run_vx(login_args(s.port, "echo ok; echo err >&2"))
    assert (r.returncode, r.out) == (0, "ok\n"), r.err
    assert "err\n" in r.err


# --- raw TCP servers -------------------------------------------------------------------------

class RawServer:
    """Accepts one connection on 127.0.0.1 and runs handler(conn) on a thread; the
    connection is closed when the handler returns or at stop()."""

    def __init__(self, handler):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.sock.accept()
        except OSError as e:
            self.error = e
            return
        with conn:
            conn.settimeout(30)
            try:
                self.handler(conn)
            except OSError as e:
                self.error = e

    def stop(self):
        self.sock.close()
        self.thread.join(10)


@pytest.fixture
def raw_server():
    started = []

    def _make(handler):
        s = RawServer(handler)
        started.append(s)
        return s

    yield _make
    for s in started:
        s.stop()


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        b = conn.recv(1)
        if not b:
            break
        line += b
    return line


def drain(conn):
    """Reads until the client closes (so the client's error is its own, not our EOF)."""
    while conn.recv(65536):
        pass


def packet(payload):
    pad = 8 - (5 + len(payload)) % 8
    if pad < 4:
        pad += 8
    return struct.pack(">IB", 1 + len(payload) + pad, pad) + payload + b"\0" * pad


def name_list(names):
    data = ",".join(names).encode()
    return struct.pack(">I", len(data)) + data


def kexinit(ciphers):
    lists = [["curve25519-sha256", "kex-strict-s-v00@openssh.com"], ["ssh-ed25519"], ciphers,
             ciphers, ["hmac-sha2-256"], ["hmac-sha2-256"], ["none"], ["none"], [], []]
    return bytes([20]) + os.urandom(16) + b"".join(name_list(n) for n in lists) + b"\0" * 5


def test_client_identification_comes_first(raw_server, run_vx):
    seen = {}

    def handler(conn):
        seen["line"] = read_line(conn)  # nothing sent yet: the client must speak first
        conn.sendall(b"SSH-2.0-Raw\r\n")
        conn.shutdown(socket.SHUT_WR)
        drain(conn)

    s = raw_server(handler)
    r = run_vx(login_args(s.port))
    assert seen["line"] == CLIENT_ID
    # "SSH-2.0-", a version token without blanks or minus signs, CR LF, no comment.
    assert re.fullmatch(rb"SSH-2\.0-[!-,.-~]+\r\n", seen["line"])
    assert error_line(r) == "Error: connect to 127.0.0.1:%d: ssh: handshake failed: EOF" % s.port


@pytest.mark.parametrize("sent,error", [
    (b"x" * 255, "ssh: overflow reading version string"),
    (b"hello\r\n" * 40 + b"SSH-2.0-late\r\n", "ssh: overflow reading version string"),
    (b"y" * 250 + b"\nSSH-\n", "ssh: overflow reading version string"),
    (b"", "EOF"),
    (b"hello\r\n", "EOF"),
    (b"SSH-2.0-cut", "EOF"),
], ids=["255 bytes", "too many lines", "line feed at byte 256", "nothing", "no identification",
        "unterminated"])
def test_identification_failures(raw_server, run_vx, sent, error):
    def handler(conn):
        read_line(conn)
        conn.sendall(sent)
        if error == "EOF":
            conn.shutdown(socket.SHUT_WR)
        drain(conn)

    s = raw_server(handler)
    r = run_vx(login_args(s.port))
    assert r.returncode == 1
    assert error_line(r) == "Error: connect to 127.0.0.1:%d: ssh: handshake failed: %s" % (
        s.port, error)


def test_lines_before_identification_are_skipped(sshd, raw_server, run_vx):
    """A relay to a real sshd that puts text lines before the server's identification; the
    identification's line feed is still within the first 255 bytes."""
    prefix = b"Welcome!\r\n" + b"-" * 100 + b"\r\n\r\nSSH is not here: SSH-2.0-no\r\n"

    def handler(conn):
        upstream = socket.create_connection(("127.0.0.1", sshd.port))
        conn.sendall(prefix)

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            for sock in (src, dst):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
        back.start()
        pump(conn, upstream)
        back.join(10)
        upstream.close()

    s = raw_server(handler)
    r = run_vx(login_args(s.port))
    assert (r.returncode, r.out) == (0, "ok\n"), r.err


def test_server_offering_no_common_cipher(raw_server, run_vx):
    def handler(conn):
        read_line(conn)
        conn.sendall(b"SSH-2.0-Raw\r\n" + packet(kexinit(["aes128-cbc", "3des-cbc"])))
        drain(conn)

    s = raw_server(handler)
    r = run_vx(login_args(s.port))
    assert r.returncode == 1
    assert error_line(r) == (
        "Error: connect to 127.0.0.1:%d: ssh: handshake failed: ssh: no common algorithm for "
        "client to server cipher; we offered: [%s], peer offered: [aes128-cbc 3des-cbc]"
        % (s.port, OUR_CIPHERS))


@pytest.mark.parametrize("description,shown", [
    (b"no, thank you", b"no, thank you"),
    # Anyone on the path can send this before any key exchange: the terminal controls in it
    # (window title, screen clear, a lone CR hiding the text before it, a C1 CSI) are shown
    # as escapes, never acted upon.
    (b"\x1b]0;owned\x07\x1b[2J\x1b[Hbye\rPassword: \xc2\x9b2J\xff",
     b"\\x1b]0;owned\\x07\\x1b[2J\\x1b[Hbye\\x0dPassword: \\u009b2J\\xff"),
])
def test_disconnect_during_key_exchange(raw_server, run_vx, description, shown):
    def handler(conn):
        read_line(conn)
        reason = (struct.pack(">BI", 1, 2) + struct.pack(">I", len(description)) + description +
                  name_list([]))
        conn.sendall(b"SSH-2.0-Raw\r\n" + packet(reason))
        drain(conn)

    s = raw_server(handler)
    r = run_vx(login_args(s.port))
    assert r.returncode == 1
    assert r.stderr.endswith(b"Error: connect to 127.0.0.1:%d: ssh: handshake failed: ssh: "
                             b"disconnect, reason 2: %s\n" % (s.port, shown))


def test_silent_server_is_waited_for_beyond_the_timeout(raw_server, vx_bin):
    """The time limit bounds the TCP connection only."""
    release = threading.Event()

    def handler(conn):
        read_line(conn)
        release.wait(20)

    s = raw_server(handler)
    p = servers.subprocess.Popen([vx_bin, "-timeout", "1s"] + login_args(s.port),
                                 stdin=servers.subprocess.DEVNULL,
                                 stdout=servers.subprocess.PIPE, stderr=servers.subprocess.PIPE)
    try:
        time.sleep(3)
        assert p.poll() is None, p.stderr.read()
    finally:
        p.kill()
        p.wait()
        release.set()


# --- our own re-keying after 1 GiB -----------------------------------------------------------

ONE_GIB = 1 << 30


def kexinits_received(server):
    return server.log_text().count("SSH2_MSG_KEXINIT received")


@pytest.mark.skipif(bool(os.environ.get("VX_QUICK")), reason="2 GiB through a slow build")
def test_we_rekey_after_one_gib_each_way(sshd_factory, vx_bin):
    """OpenSSH's own limit for these ciphers lies far above 1 GiB, so every exchange after the
    first is ours; the streams stay byte-exact across them."""
    s = sshd_factory(host_keys=("ed25519",), options={"LogLevel": "DEBUG1"})
    n = ONE_GIB + (64 << 20)
    tgt = login_args(s.port)[-1]
    base = [vx_bin, "-insecure", "-password", servers.TEST_PASSWORD, "-command"]

    p = servers.subprocess.Popen(base + ["head -c %d /dev/zero" % n, tgt],
                                 stdout=servers.subprocess.PIPE, stderr=servers.subprocess.PIPE)
    total = 0
    for chunk in iter(lambda: p.stdout.read(1 << 20), b""):
        assert chunk.count(0) == len(chunk)
        total += len(chunk)
    assert p.wait(timeout=600) == 0, p.stderr.read()
    assert total == n
    assert kexinits_received(s) == 2, s.log_text()

    p = servers.subprocess.Popen(base + ["wc -c", tgt], stdin=servers.subprocess.PIPE,
                                 stdout=servers.subprocess.PIPE, stderr=servers.subprocess.PIPE)
    block = b"\x01" * (1 << 20)
    for _ in range(n >> 20):
        p.stdin.write(block)
    p.stdin.close()
    out = p.stdout.read()
    assert p.wait(timeout=600) == 0, p.stderr.read()
    assert int(out) == n
    assert kexinits_received(s) == 4, s.log_text()
