"""Authentication end to end: every key file format and type logs in to a real OpenSSH sshd
(authorized_keys from the same files), keyboard-interactive through sshd's PAM, and a
scriptable paramiko server for the order of attempts, partial success, refusals, banners and
the method loop's error texts."""
import base64
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import paramiko
import pytest

import paramiko_server as ps
import servers

PASS = "pass phrase"
PROMPT = "Private key passphrase: "


def address(port):
    return "127.0.0.1:%d" % port


def handshake_error(port, text):
    return "Error: connect to %s: ssh: handshake failed: %s" % (address(port), text)


def last_line(run):
    return run.err.rstrip("\n").split("\n")[-1]


# --- key files made by the tools ------------------------------------------------------------

def sh(cmd):
    subprocess.run(["sh", "-c", cmd], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ssh_string(b):
    return struct.pack(">I", len(b)) + b


def public_line(path, passphrase):
    """The authorized_keys line for a key file, as ssh-keygen reads it; for an Ed25519 key in a
    PKCS#8 file (which ssh-keygen cannot read) it is built from openssl's public key."""
    res = subprocess.run(["ssh-keygen", "-y", "-P", passphrase, "-f", path], capture_output=True,
                         text=True)
    if res.returncode == 0:
        return res.stdout.strip()
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    blob = ssh_string(b"ssh-ed25519") + ssh_string(der[-32:])
    return "ssh-ed25519 " + base64.b64encode(blob).decode()


KEYGEN = "ssh-keygen -q -C '' -f {k} "
KEYGEN_ENC = KEYGEN + "-a 4 -N '%s' " % PASS
OPENSSL_PASS = " -passout pass:'%s' " % PASS

# name: (command, encrypted)
KEYS = {
    "openssh-ed25519": (KEYGEN + "-N '' -t ed25519", False),
    "openssh-ed25519-enc": (KEYGEN_ENC + "-t ed25519", True),
    "openssh-rsa": (KEYGEN + "-N '' -t rsa -b 2048", False),
    "openssh-rsa-cbc": (KEYGEN_ENC + "-t rsa -b 2048 -Z aes256-cbc", True),
    "openssh-ecdsa256": (KEYGEN + "-N '' -t ecdsa -b 256", False),
    "openssh-ecdsa384-enc": (KEYGEN_ENC + "-t ecdsa -b 384", True),
    "openssh-ecdsa521": (KEYGEN + "-N '' -t ecdsa -b 521", False),
    "pem-rsa-aes128": (KEYGEN_ENC + "-m PEM -t rsa -b 2048", True),
    "pem-ecdsa256": (KEYGEN + "-N '' -m PEM -t ecdsa -b 256", False),
    "pem-dsa": (KEYGEN + "-N '' -m PEM -t dsa", False),
    "pkcs8-ecdsa384": (KEYGEN + "-N '' -m PKCS8 -t ecdsa -b 384", False),
    "pkcs8-rsa": (KEYGEN + "-N '' -m PKCS8 -t rsa -b 2048", False),
    "openssl-rsa-des3": ("openssl genrsa -traditional -des3" + OPENSSL_PASS + "-out {k} 2048",
                         True),
    "openssl-ec521-aes256": ("openssl ecparam -genkey -name secp521r1 -noout | openssl ec -aes256" +
                             OPENSSL_PASS + "-out {k}", True),
    "openssl-ed25519": ("openssl genpkey -algorithm ed25519 -out {k}", False),
}


@pytest.fixture(scope="module")
def keys():
    d = tempfile.mkdtemp(prefix="vx-authkeys-")
    paths = {}
    for name, (cmd, _) in KEYS.items():
        path = os.path.join(d, name)
        sh(cmd.format(k="'%s'" % path))
        paths[name] = path
    yield paths
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def key_sshd(keys):
    """sshd that accepts every key above (ssh-dss enabled again) and nothing else."""
    lines = [public_line(p, PASS if KEYS[n][1] else "") for n, p in keys.items()]
    s = servers.Sshd(options={"PasswordAuthentication": "no",
                              "PubkeyAcceptedAlgorithms": "+ssh-dss"},
                     authorized_keys=lines).start()
    yield s
    s.stop()


def key_args(port, key, command="echo ok"):
    return ["-insecure", "-key", key, "-command", command,
            "%s@127.0.0.1:%d" % (servers.TEST_USER, port)]


@pytest.mark.parametrize("name", list(KEYS))
def test_every_key_file_logs_in(key_sshd, keys, run_vx, name):
    encrypted = KEYS[name][1]
    # Only the passphrase is typed: `echo ok` reads no input, and input still being forwarded
    # when the channel closes would rightly fail the run.
    r = run_vx(key_args(key_sshd.port, keys[name]),
               input=(PASS + "\n").encode() if encrypted else b"")
    assert r.returncode == 0, r.err
    assert r.out == (PROMPT if encrypted else "") + "ok\n"


def test_rsa_signs_with_the_first_of_its_algorithms_the_server_names(keys, sshd_factory, run_vx):
    # OpenSSH's server-sig-algs names all three RSA algorithms: ours come in our order.
    s = sshd_factory(options={"PasswordAuthentication": "no", "LogLevel": "DEBUG1"},
                     authorized_keys=[public_line(keys["openssh-rsa"], "")])
    r = run_vx(key_args(s.port, keys["openssh-rsa"]))
    assert r.returncode == 0, r.err
    time.sleep(0.2)
    assert "publickey test pkalg rsa-sha2-256 " in s.log_text()


def test_key_not_authorized(keys, sshd_factory, run_vx):
    s = sshd_factory(options={"PasswordAuthentication": "no"},
                     authorized_keys=[public_line(keys["openssh-rsa"], "")])
    r = run_vx(key_args(s.port, keys["openssh-ed25519"]))
    assert r.returncode == 1
    assert last_line(r) == handshake_error(
        s.port, "ssh: unable to authenticate, attempted methods [none publickey], "
                "no supported methods remain")


@pytest.mark.parametrize("name,answer,error", [
    ("openssh-ed25519-enc", "wrong\n", "unlock private key: x509: decryption password incorrect"),
    ("pem-rsa-aes128", "wrong\n", "unlock private key: x509: decryption password incorrect"),
    ("openssh-ed25519-enc", "", "unlock private key: bcrypt_pbkdf: empty password"),
])
def test_passphrase_failures_end_before_connecting(keys, run_vx, name, answer, error):
    # Port 9 on loopback: nothing may be dialled, so the port does not matter.
    r = run_vx(key_args(9, keys[name]), input=answer.encode())
    assert r.returncode == 1
    assert r.out == PROMPT
    assert r.err == "Error: %s\n" % error


def test_unreadable_and_unparseable_key_files(run_vx, tmp_path):
    missing = str(tmp_path / "missing")
    r = run_vx(key_args(9, missing))
    assert r.err == "Error: read private key: open %s: No such file or directory\n" % missing
    junk = tmp_path / "junk"
    junk.write_text("not a key\n")
    r = run_vx(key_args(9, str(junk)))
    assert r.err == "Error: parse private key: ssh: no key found\n"
    assert r.out == ""


# --- keyboard-interactive through sshd's PAM -------------------------------------------------

@pytest.fixture(scope="module")
def pam_sshd():
    s = servers.Sshd(options={"PasswordAuthentication": "no",
                              "KbdInteractiveAuthentication": "yes"}).start()
    yield s
    s.stop()


def password_args(port, password, command="echo ok"):
    return ["-insecure", "-password", password, "-command", command,
            "%s@127.0.0.1:%d" % (servers.TEST_USER, port)]


def test_keyboard_interactive_through_pam(pam_sshd, run_vx):
    # The server lists only keyboard-interactive: the password method is skipped and PAM's
    # hidden question is answered from standard input, even though -password was given.
    r = run_vx(password_args(pam_sshd.port, "not-this-one"),
               input=(servers.TEST_PASSWORD + "\n").encode())
    assert r.returncode == 0, r.err
    assert r.out.endswith("ok\n")
    assert "Password:" in r.out[:-len("ok\n")]


def test_wrong_password_then_wrong_answer(sshd_factory, run_vx):
    s = sshd_factory(options={"PasswordAuthentication": "yes",
                              "KbdInteractiveAuthentication": "yes"})
    r = run_vx(password_args(s.port, "wrong-password"), input=b"wrong-answer\n")
    assert r.returncode == 1
    assert last_line(r) == handshake_error(
        s.port, "ssh: unable to authenticate, attempted methods [none password "
                "keyboard-interactive], no supported methods remain")


# --- scripted server -------------------------------------------------------------------------

class AuthScript(paramiko.ServerInterface):
    """Authentication behaviour of the scripted server; records every attempt.

    allowed: the methods listed to the client ("none" accepted when it is in the list).
    rounds: keyboard-interactive information requests, each (name, instruction, [(q, echo)]);
    the attempt succeeds when the answers equal `answers` (one list per round).
    """

    def __init__(self, allowed, password=None, rounds=None, answers=None, key=None,
                 partial_after=None, refuse_ki=False, banner=None):
        self.allowed = allowed
        self.password = password
        self.rounds = rounds or []
        self.answers = answers or []
        self.key = key
        self.partial_after = partial_after  # method whose success is only partial
        self.refuse_ki = refuse_ki
        self.banner = banner
        self.attempts = []
        self.responses = []
        self.partial_done = False

    def get_allowed_auths(self, username):
        if self.partial_done:
            return ",".join(self.after_partial)
        return ",".join(self.allowed)

    def get_banner(self):
        return (self.banner, "en") if self.banner else (None, None)

    def check_auth_none(self, username):
        self.attempts.append("none")
        return paramiko.AUTH_SUCCESSFUL if "none" in self.allowed else paramiko.AUTH_FAILED

    def check_auth_password(self, username, password):
        self.attempts.append("password:" + password)
        return paramiko.AUTH_SUCCESSFUL if password == self.password else paramiko.AUTH_FAILED

    def check_auth_publickey(self, username, key):
        self.attempts.append("publickey")
        if self.key is None or key.asbytes() != self.key:
            return paramiko.AUTH_FAILED
        if self.partial_after == "publickey":
            self.partial_done = True
            return paramiko.AUTH_PARTIALLY_SUCCESSFUL
        return paramiko.AUTH_SUCCESSFUL

    def _query(self, i):
        name, instruction, questions = self.rounds[i]
        q = paramiko.InteractiveQuery(name, instruction)
        for text, echo in questions:
            q.add_prompt(text, echo)
        return q

    def check_auth_interactive(self, username, submethods):
        self.attempts.append("keyboard-interactive")
        if self.refuse_ki or not self.rounds:
            return paramiko.AUTH_FAILED
        self.round = 0
        return self._query(0)

    def check_auth_interactive_response(self, responses):
        self.responses.append(list(responses))
        if list(responses) != self.answers[self.round]:
            return paramiko.AUTH_FAILED
        self.round += 1
        if self.round < len(self.rounds):
            return self._query(self.round)
        return paramiko.AUTH_SUCCESSFUL

    # The session after a successful login: "status 0" ends with exit status 0.
    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else \
            paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_exec_request(self, channel, command):
        def finish():
            time.sleep(0.1)
            ps.send_exit_status(channel, 0)
            channel.close()
        threading.Thread(target=finish, daemon=True).start()
        return True


class ScriptedServer:
    """One connection on 127.0.0.1, authenticated by an AuthScript; bounded in time.
    (This paramiko version sends no extension information, so no "server-sig-algs".)"""

    def __init__(self, script, disabled_algorithms=None):
        self.script = script
        self.disabled_algorithms = disabled_algorithms
        self.dir = tempfile.mkdtemp(prefix="vx-authscript-")
        key_path = os.path.join(self.dir, "host")
        sh("ssh-keygen -q -t ed25519 -N '' -C '' -f '%s'" % key_path)
        self.host_key = paramiko.Ed25519Key.from_private_key_file(key_path)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]
        self.transport = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        self.transport = paramiko.Transport(conn, disabled_algorithms=self.disabled_algorithms)
        self.transport.add_server_key(self.host_key)
        try:
            self.transport.start_server(server=self.script)
            chan = self.transport.accept(30)
            if chan is not None:
                deadline = time.monotonic() + 30
                while not chan.closed and time.monotonic() < deadline:
                    time.sleep(0.05)
        except (paramiko.SSHException, EOFError, OSError):
            pass

    def stop(self):
        self.sock.close()
        if self.transport:
            self.transport.close()
        self.thread.join(10)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def scripted():
    started = []

    def _make(disabled_algorithms=None, **kwargs):
        script = AuthScript(**kwargs)
        server = ScriptedServer(script, disabled_algorithms)
        started.append(server)
        return server, script

    yield _make
    for s in started:
        s.stop()


def script_args(port, *extra):
    return ["-insecure", "-command", "status 0"] + list(extra) + ["someone@127.0.0.1:%d" % port]


def test_none_accepted_uses_no_password(scripted, run_vx):
    server, script = scripted(allowed=["none"])
    r = run_vx(script_args(server.port), input=b"typed but unused\n")
    assert r.returncode == 0, r.err
    assert r.out == "Password: "  # asked before connecting all the same
    assert script.attempts == ["none"]


def converse(vx_bin, args, steps, timeout=30):
    """Runs the client on pipes and answers as a person would: for each (text, answer) step,
    waits until standard output has shown `text`, then writes the answer line. Returns
    (exit status, stdout text, stderr text)."""
    p = subprocess.Popen([vx_bin] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    out = bytearray()
    seen = threading.Condition()

    def pump():
        while True:
            b = p.stdout.read1(4096)
            if not b:
                break
            with seen:
                out.extend(b)
                seen.notify_all()
        with seen:
            seen.notify_all()

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    deadline = time.monotonic() + timeout
    shown = 0
    for text, answer in steps:
        with seen:
            while text.encode() not in out[shown:]:
                if p.poll() is not None or time.monotonic() > deadline:
                    break
                seen.wait(0.1)
            at = out.find(text.encode(), shown)
            shown = at + len(text) if at >= 0 else shown
        try:
            p.stdin.write(answer.encode() + b"\n")
            p.stdin.flush()
        except BrokenPipeError:
            break
    try:
        p.stdin.close()
    except BrokenPipeError:
        pass
    try:
        p.wait(max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    reader.join(5)
    err = p.stderr.read().decode("utf-8", "replace")
    return p.returncode, out.decode("utf-8", "replace"), err


def test_keyboard_interactive_rounds_and_banner(scripted, vx_bin):
    rounds = [("Login", "Answer these.", [("Code: ", True), ("Secret: ", False)]),
              ("", "Nothing to ask this time.", []),
              ("", "", [("Again: ", True)])]
    server, script = scripted(allowed=["keyboard-interactive"], rounds=rounds,
                              answers=[["1234", "s3cret"], [], ["yes"]],
                              banner="Authorised users only.\n")
    rc, out, err = converse(vx_bin, script_args(server.port, "-password", "unused"),
                            [("Code: ", "  1234  "), ("Secret: ", " s3cret"), ("Again: ", "yes")])
    assert rc == 0, err
    # The name is not shown, the banner never; echoed answers come back trimmed, and a piped
    # hidden answer is trimmed as well.
    assert out == "Answer these.\nCode: Secret: Nothing to ask this time.\nAgain: "
    assert "Authorised" not in out + err
    assert script.responses == [["1234", "s3cret"], [], ["yes"]]
    assert script.attempts == ["none", "keyboard-interactive"]


def test_keyboard_interactive_texts_cannot_drive_the_terminal(scripted, vx_bin):
    # A server tries to retitle the window, clear the screen and fake our own password prompt
    # with a bare CR; every control byte is shown as an escape, the printable rest unchanged.
    rounds = [("\x1b]0;name\x07",
               "\x1b]0;owned\x07\x1b[2J\x1b[HWelcome \u00e9\tuser\r\nsee\u009b1A",
               [("\x1b[8mCode: ", True), ("ok\rPassword: \x7f", False)])]
    server, script = scripted(allowed=["keyboard-interactive"], rounds=rounds,
                              answers=[["1234", "s3cret"]])
    shown_code = "\\x1b[8mCode: "
    shown_secret = "ok\\x0dPassword: \\x7f"
    rc, out, err = converse(vx_bin, script_args(server.port, "-password", "unused"),
                            [(shown_code, "1234"), (shown_secret, "s3cret")])
    assert rc == 0, err
    assert out == ("\\x1b]0;owned\\x07\\x1b[2J\\x1b[HWelcome \u00e9\tuser\r\nsee\\u009b1A\n" +
                   shown_code + shown_secret)
    assert script.responses == [["1234", "s3cret"]]


def test_answers_written_at_once_reach_only_the_first_reader(scripted, run_vx):
    rounds = [("", "", [("Code: ", True), ("Secret: ", False)])]
    server, script = scripted(allowed=["keyboard-interactive"], rounds=rounds,
                              answers=[["1234", "s3cret"]])
    r = run_vx(script_args(server.port, "-password", "unused"), input=b"1234\ns3cret\n")
    # The request's reader took both lines in one fill; the hidden question's own reader then
    # met end of input and sent an empty answer.
    assert script.responses == [["1234", ""]]
    assert r.returncode == 1
    assert last_line(r) == handshake_error(
        server.port, "ssh: unable to authenticate, attempted methods [none keyboard-interactive], "
                     "no supported methods remain")


@pytest.mark.parametrize("kwargs,password,stdin,attempts,error", [
    (dict(allowed=["publickey"]), "pw", b"",
     ["none"], "ssh: unable to authenticate, attempted methods [none], no supported methods remain"),
    (dict(allowed=["password", "keyboard-interactive"], password="right",
          rounds=[("", "", [("Answer: ", False)])], answers=[["right"]]), "wrong", b"wrong\n",
     ["none", "password:wrong", "keyboard-interactive"],
     "ssh: unable to authenticate, attempted methods [none password keyboard-interactive], "
     "no supported methods remain"),
    (dict(allowed=["password", "keyboard-interactive"], password="right", refuse_ki=True),
     "wrong", b"", ["none", "password:wrong", "keyboard-interactive"],
     "ssh: unexpected message type 51 (expected 60)"),
])
def test_method_loop_failures(scripted, run_vx, kwargs, password, stdin, attempts, error):
    server, script = scripted(**kwargs)
    r = run_vx(script_args(server.port, "-password", password), input=stdin)
    assert r.returncode == 1
    assert last_line(r) == handshake_error(server.port, error)
    assert script.attempts == attempts


def test_password_accepted(scripted, run_vx):
    server, script = scripted(allowed=["password", "keyboard-interactive"], password="right")
    r = run_vx(script_args(server.port), input=b"right\n")
    assert r.returncode == 0, r.err
    assert r.out == "Password: "
    assert script.attempts == ["none", "password:right"]


def test_publickey_refused_and_partial(scripted, keys, run_vx):
    key = keys["openssh-ed25519"]
    blob = base64.b64decode(public_line(key, "").split()[1])
    # A key the server does not take: only the query is sent.
    server, script = scripted(allowed=["publickey", "password"], key=b"other")
    r = run_vx(script_args(server.port, "-key", key))
    assert last_line(r) == handshake_error(
        server.port, "ssh: unable to authenticate, attempted methods [none publickey], "
                     "no supported methods remain")
    # Partial success whose continue list names only password: nothing of ours can continue,
    # and publickey is not counted as failed.
    server, script = scripted(allowed=["publickey"], key=blob, partial_after="publickey")
    script.after_partial = ["password"]
    r = run_vx(script_args(server.port, "-key", key))
    assert last_line(r) == handshake_error(
        server.port, "ssh: unable to authenticate, attempted methods [none], "
                     "no supported methods remain")
    # Without "server-sig-algs" an RSA key signs with "ssh-rsa": the only one left enabled.
    rsa = keys["openssh-rsa"]
    server, script = scripted(allowed=["publickey"],
                              key=base64.b64decode(public_line(rsa, "").split()[1]),
                              disabled_algorithms={"pubkeys": ["rsa-sha2-256", "rsa-sha2-512"]})
    r = run_vx(script_args(server.port, "-key", rsa))
    assert r.returncode == 0, r.err
    # And the key accepted outright.
    server, script = scripted(allowed=["publickey"], key=blob)
    r = run_vx(script_args(server.port, "-key", key))
    assert r.returncode == 0, r.err
