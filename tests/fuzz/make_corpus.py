#!/usr/bin/python3
"""Makes the fuzz seed corpus (tests/fuzz/corpus/<target>/) from real tools and a real server.

Keys, certificates and known-hosts lines come from ssh-keygen and openssl; server messages
are what a throwaway OpenSSH sshd on 127.0.0.1 sends: the plain byte stream of the first key
exchange for each method (read with a minimal client below), and the decrypted messages of a
login with keyboard-interactive and two sessions (read with paramiko as the client). Run by
hand as root when the inputs should change; the files are committed so that fuzz runs need
neither network nor server. Every file is kept small: a seed shows one real shape, the fuzzer
finds the rest.
"""
import os
import secrets
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

import paramiko
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from servers import TEST_PASSWORD, TEST_USER, Sshd  # noqa: E402

OUT = os.path.join(HERE, "corpus")

# The fuzz target's method table order (kex_reply_fuzz.cpp picks the method by the first byte).
KEX_METHODS = ["mlkem768x25519-sha256", "curve25519-sha256", "curve25519-sha256@libssh.org",
               "ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
               "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"]
GROUP14_BITS = 2048


def put(target, name, data):
    os.makedirs(os.path.join(OUT, target), exist_ok=True)
    with open(os.path.join(OUT, target, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def sshstr(b):
    b = b if isinstance(b, bytes) else b.encode()
    return struct.pack(">I", len(b)) + b


def messages(payloads):
    """The multi-message input format of the message-sequence targets: SSH strings."""
    return b"".join(sshstr(p) for p in payloads)


def run(*cmd, **kw):
    return subprocess.run(list(cmd), check=True, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, **kw).stdout


def keygen(path, kt, bits=None, passphrase="", extra=()):
    cmd = ["ssh-keygen", "-q", "-t", kt, "-N", passphrase, "-C", "", "-f", path]
    if bits:
        cmd += ["-b", str(bits)]
    run(*cmd, *extra)
    return path


def pub_blob(path):
    with open(path) as f:
        import base64
        return base64.b64decode(f.read().split()[1])


def keys_and_files(tmp):
    keys = {}
    for kt, bits in [("ed25519", None), ("ecdsa", 256), ("ecdsa", 384), ("ecdsa", 521),
                     ("rsa", 1024), ("dsa", 1024)]:
        name = kt + (str(bits) if kt == "ecdsa" else "")
        keys[name] = keygen(os.path.join(tmp, "k_" + name), kt, bits)
        put("public_key", name, pub_blob(keys[name] + ".pub"))
    # Private key files in each container the reader knows, smallest key sizes that are real.
    for name in ["ed25519", "ecdsa256", "rsa", "dsa"]:
        shutil.copy(keys[name], os.path.join(OUT, "private_key", "openssh_" + name))
    enc = keygen(os.path.join(tmp, "enc"), "ed25519", passphrase="secret", extra=["-a", "2"])
    shutil.copy(enc, os.path.join(OUT, "private_key", "openssh_encrypted"))
    pem = keygen(os.path.join(tmp, "pem"), "rsa", 1024, extra=["-m", "PEM"])
    shutil.copy(pem, os.path.join(OUT, "private_key", "pem_rsa"))
    put("private_key", "pkcs8_ec",
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"))
    put("private_key", "sec1_ec",
        run("openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout"))
    put("private_key", "pkcs8_ed25519", run("openssl", "genpkey", "-algorithm", "ed25519"))
    # The same bodies without their PEM framing, for the body target (first byte: the label).
    labels = {"OPENSSH PRIVATE KEY": 0, "RSA PRIVATE KEY": 1, "PRIVATE KEY": 2,
              "EC PRIVATE KEY": 3, "DSA PRIVATE KEY": 4}
    import base64
    for f in sorted(os.listdir(os.path.join(OUT, "private_key"))):
        lines = open(os.path.join(OUT, "private_key", f)).read().strip().splitlines()
        label = lines[0].replace("-----BEGIN ", "").replace("-----", "")
        if label in labels:
            body = base64.b64decode("".join(lines[1:-1]))
            put("private_key_body", f, bytes([labels[label]]) + body)

    # Certificates signed by ssh-keygen: host and user, with principals, validity, options.
    ca = keys["ed25519"]
    run("ssh-keygen", "-q", "-s", ca, "-h", "-I", "host-id", "-n", "host.example,10.0.0.2",
        "-V", "20200101:20400101", "-z", "7", keys["ecdsa256"] + ".pub")
    run("ssh-keygen", "-q", "-s", keys["rsa"], "-I", "user-id", "-n", "alice,bob",
        "-O", "force-command=/bin/true", "-O", "source-address=10.0.0.0/8",
        "-O", "no-port-forwarding", keys["ed25519"] + ".pub")
    run("ssh-keygen", "-q", "-s", keys["ecdsa384"], "-h", "-I", "any-host", keys["rsa"] + ".pub")
    for name, path in [("host_ecdsa_by_ed25519", keys["ecdsa256"]),
                       ("user_ed25519_by_rsa", keys["ed25519"]),
                       ("host_rsa_by_ecdsa384", keys["rsa"])]:
        put("certificate", name, pub_blob(path + "-cert.pub"))
    put("public_key", "cert_host_ecdsa", pub_blob(keys["ecdsa256"] + "-cert.pub"))

    # Known-hosts lines: plain, hashed by ssh-keygen -H, markers, ports, patterns.
    kh = os.path.join(tmp, "known_hosts")
    with open(kh, "w") as f:
        for i, name in enumerate(["ed25519", "ecdsa256", "rsa"]):
            f.write("host%d.example,10.0.0.%d %s" % (i, i, open(keys[name] + ".pub").read()))
        f.write("[127.0.0.1]:2222 %s" % open(keys["ecdsa384"] + ".pub").read())
    put("known_hosts", "plain", open(kh).read())
    run("ssh-keygen", "-q", "-H", "-f", kh, stderr=subprocess.DEVNULL)
    put("known_hosts", "hashed", open(kh).read())
    put("known_hosts", "markers",
        "# comment\n@cert-authority *.example,!bad.example %s@revoked 10.0.0.* %s"
        % (open(keys["ed25519"] + ".pub").read(), open(keys["rsa"] + ".pub").read()))

    put("target", "plain", "alice@host.example:2222")
    put("target", "ipv6_flags", "-port\x000x16\x00-user=bob\x00[::1]:2200")
    put("target", "flags", "-i\x00key\x00-known-hosts\x00kh\x00-t\x00host\x00ls -l")
    return keys


# ---- the plain first key exchange, read by a minimal client

def plain_packet(payload):
    pad = 8 - (len(payload) + 5) % 8
    if pad < 4:
        pad += 8
    return struct.pack(">IB", len(payload) + pad + 1, pad) + payload + bytes(pad)


def name_list(names):
    return sshstr(",".join(names))


def kexinit(kex, hostkey):
    p = bytes([20]) + secrets.token_bytes(16) + name_list([kex]) + name_list([hostkey])
    for algs in (["aes128-ctr"], ["aes128-ctr"], ["hmac-sha2-256"], ["hmac-sha2-256"],
                 ["none"], ["none"], [], []):
        p += name_list(algs)
    return p + b"\x00" + bytes(4)


class Recorder:
    """A socket whose received bytes are all kept."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.seen = b""
        self.buf = b""

    def need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("server closed")
            self.seen += chunk
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def line(self):
        out = b""
        while not out.endswith(b"\n"):
            out += self.need(1)
        return out

    def packet(self):
        length, pad = struct.unpack(">IB", self.need(5))
        body = self.need(length - 1)
        return body[:length - 1 - pad]


def client_value(method):
    if method.startswith("curve25519"):
        return sshstr(x25519.X25519PrivateKey.generate().public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw))
    if method.startswith("ecdh"):
        curve = {"256": ec.SECP256R1(), "384": ec.SECP384R1(), "521": ec.SECP521R1()}[method[-3:]]
        return sshstr(ec.generate_private_key(curve).public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint))
    e = secrets.randbits(GROUP14_BITS - 8) | (1 << (GROUP14_BITS - 9))
    raw = e.to_bytes((e.bit_length() + 8) // 8, "big")  # mpint: a leading zero keeps it positive
    return sshstr(raw)


def capture_first_exchange(port, method, hostkey):
    r = Recorder(port)
    r.sock.sendall(b"SSH-2.0-SeedCapture_1.0\r\n")
    while not r.line().startswith(b"SSH-"):
        pass
    r.sock.sendall(plain_packet(kexinit(method, hostkey)))
    server_kexinit = r.packet()
    r.sock.sendall(plain_packet(bytes([30]) + client_value(method)))
    reply = r.packet()
    newkeys = r.packet()
    r.sock.close()
    assert server_kexinit[0] == 20 and reply[0] == 31 and newkeys == b"\x15", method
    return r.seen, reply


# ---- the encrypted part, read through paramiko as the client

def recording_client(port):
    """A started paramiko client transport and the list its incoming messages are recorded in."""
    seen = []
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    t = paramiko.Transport(sock)
    original = t.packetizer.read_message

    def recording():
        ptype, msg = original()
        seen.append(bytes([ptype]) + msg.asbytes())
        return ptype, msg

    t.packetizer.read_message = recording
    t.start_client(timeout=10)
    return t, seen


def capture_login(port, command):
    """Server messages of a keyboard-interactive login and one command: (type, payload)."""
    t, seen = recording_client(port)
    t.auth_interactive(TEST_USER, lambda title, instr, prompts: [TEST_PASSWORD] * len(prompts))
    ch = t.open_session()
    ch.exec_command(command)
    while not ch.exit_status_ready() or ch.recv_ready() or ch.recv_stderr_ready():
        ch.recv(65536)
        ch.recv_stderr(65536)
        if ch.closed:
            break
    ch.recv_exit_status()
    ch.close()
    t.close()
    return seen


def capture_failed_login(port):
    t, seen = recording_client(port)
    try:
        t.auth_interactive(TEST_USER, lambda title, instr, prompts: ["wrong"] * len(prompts))
    except paramiko.AuthenticationException:
        pass
    t.close()
    return seen


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(os.path.join(OUT, "private_key"))
    tmp = tempfile.mkdtemp(prefix="vx-corpus-")
    try:
        keys_and_files(tmp)
        with Sshd(options={"KbdInteractiveAuthentication": "yes",
                           "KexAlgorithms": ",".join(KEX_METHODS[1:]),
                           "MaxAuthTries": "2"}) as sshd:
            hostkeys = ["ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-256", "rsa-sha2-512"]
            for i, method in enumerate(KEX_METHODS[1:], start=1):
                hostkey = hostkeys[i % len(hostkeys)]
                stream, reply = capture_first_exchange(sshd.port, method, hostkey)
                put("kex_reply", method, bytes([i]) + reply)
                if method in ("curve25519-sha256", "ecdh-sha2-nistp521",
                              "diffie-hellman-group14-sha256"):
                    put("transport_stream", method, stream)
                    put("public_key", "signature_" + hostkey, sshstr_fields(reply)[2])

            ok = capture_login(sshd.port, "echo out; echo err >&2; exit 3")
            killed = capture_login(sshd.port, "kill -TERM $$")
            failed = capture_failed_login(sshd.port)
        by_type = lambda seq, t: [m for m in seq if m[0] == t]
        put("ext_info", "sshd", by_type(ok, 7)[0])
        auth = lambda seq: [m for m in seq if 50 <= m[0] <= 79 or m[0] == 7]
        put("kbd_interactive", "success", messages(auth(ok)))
        put("kbd_interactive", "failure", messages(auth(failed)))
        conn = lambda seq: [m for m in seq if 80 <= m[0] <= 127]
        put("channel", "exit_status", messages(conn(ok)))
        put("channel", "exit_signal", messages(conn(killed)))
        reqs = lambda seq: [m for m in conn(seq) if m[0] == 98]
        put("exit_report", "exit_status", messages(reqs(ok)))
        put("exit_report", "exit_signal", messages(reqs(killed)))
    finally:
        shutil.rmtree(tmp)
    for target in sorted(os.listdir(OUT)):
        files = os.listdir(os.path.join(OUT, target))
        size = sum(os.path.getsize(os.path.join(OUT, target, f)) for f in files)
        print("%-18s %2d files %6d bytes" % (target, len(files), size))


def sshstr_fields(reply):
    """The three strings of a key exchange reply after its message number."""
    out, pos = [], 1
    while pos < len(reply):
        (n,) = struct.unpack(">I", reply[pos:pos + 4])
        out.append(reply[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out


if __name__ == "__main__":
    main()
