"""Throwaway SSH servers on 127.0.0.1 for the end-to-end tests.

OpenSSH sshd and Dropbear are started with host keys made at test time, listen on a free
loopback port, and are stopped by the fixture that started them. Logins use a dedicated test
user whose shell is /bin/sh (cheap start-up per remote command).
"""
import fcntl
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

TEST_USER = "vexlotest"
# Throwaway credential of the local test account only; overridable for other set-ups.
TEST_PASSWORD = os.environ.get("VX_TEST_PASSWORD", "vexlo-test-pw")
SSHD = "/usr/sbin/sshd"
DROPBEAR = "/usr/sbin/dropbear"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("server exited early with status %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server on port %d did not come up" % port)


# Test processes run side by side (parallel test programs, several checkouts on one machine):
# the account is set up under a lock, and the account tools' own lock on the password files,
# held by a process that does not take ours, is waited out.
USER_LOCK = "/tmp/vexlo-test-user.lock"
ACCOUNT_TOOL_TRIES = 100


def _account_tool(args, input=None, already_done=None):
    """Runs useradd/chpasswd, retrying while another process holds the password files' lock.
    already_done(): true when a failure only means someone else did the same work first."""
    for _ in range(ACCOUNT_TOOL_TRIES):
        p = subprocess.run(args, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode == 0 or (already_done and already_done()):
            return
        if b"lock" not in p.stderr:
            break
        time.sleep(0.1)
    raise RuntimeError("%s failed (status %d): %s" % (args[0], p.returncode,
                                                      p.stderr.decode(errors="replace")))


def _user_exists():
    try:
        pwd.getpwnam(TEST_USER)
        return True
    except KeyError:
        return False


_user_ready = False


def ensure_test_user():
    """Creates the test user (shell /bin/sh) with the test password, once per process; needs
    root."""
    global _user_ready
    if not _user_ready:
        with open(USER_LOCK, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not _user_exists():
                _account_tool(["useradd", "-m", "-s", "/bin/sh", TEST_USER],
                              already_done=_user_exists)
            _account_tool(["chpasswd"], input=("%s:%s\n" % (TEST_USER, TEST_PASSWORD)).encode())
        _user_ready = True
    return pwd.getpwnam(TEST_USER)


def ensure_sshd_dirs():
    """sshd refuses to start without its privilege separation directory, which only exists
    once the system's own sshd has run."""
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)


def keygen(path, key_type="ed25519", bits=None, passphrase="", extra=()):
    """Makes a key pair with ssh-keygen; returns the private key path."""
    cmd = ["ssh-keygen", "-q", "-t", key_type, "-N", passphrase, "-f", str(path), "-C", ""]
    if bits:
        cmd += ["-b", str(bits)]
    cmd += list(extra)
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL)
    return str(path)


def read_pub(path):
    with open(str(path) + ".pub") as f:
        return f.read().strip()


class Sshd:
    """An OpenSSH sshd in the foreground (-D -e) on 127.0.0.1.

    options: extra sshd_config lines as a dict (name -> value), applied after the defaults.
    host_keys: key types for the server's host keys.
    """

    def __init__(self, options=None, host_keys=("ed25519", "ecdsa", "rsa"), authorized_keys=()):
        ensure_test_user()
        ensure_sshd_dirs()
        self.dir = tempfile.mkdtemp(prefix="vx-sshd-")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.host_keys = {}
        for kt in host_keys:
            path = os.path.join(self.dir, "host_" + kt)
            keygen(path, kt)
            self.host_keys[kt] = path
        self.auth_keys = os.path.join(self.dir, "authorized_keys")
        with open(self.auth_keys, "w") as f:
            for line in authorized_keys:
                f.write(line.strip() + "\n")
        os.chmod(self.auth_keys, 0o644)
        self.log = os.path.join(self.dir, "sshd.log")
        config = {
            "ListenAddress": "127.0.0.1",
            "Port": str(self.port),
            "PidFile": os.path.join(self.dir, "sshd.pid"),
            "AuthorizedKeysFile": self.auth_keys,
            "StrictModes": "no",
            "UsePAM": "yes",
            "PasswordAuthentication": "yes",
            "KbdInteractiveAuthentication": "no",
            "PubkeyAuthentication": "yes",
            "PermitRootLogin": "no",
            "AllowUsers": TEST_USER,
            "PrintMotd": "no",
            "PrintLastLog": "no",
            "LogLevel": "VERBOSE",
            "MaxStartups": "100",
            "MaxSessions": "50",
        }
        config.update(options or {})
        self.config = os.path.join(self.dir, "sshd_config")
        with open(self.config, "w") as f:
            for kt, path in self.host_keys.items():
                f.write("HostKey %s\n" % path)
            for k, v in config.items():
                if isinstance(v, (list, tuple)):
                    for item in v:
                        f.write("%s %s\n" % (k, item))
                else:
                    f.write("%s %s\n" % (k, v))
        self.proc = None

    def add_authorized_key(self, pub_line):
        with open(self.auth_keys, "a") as f:
            f.write(pub_line.strip() + "\n")

    def host_pub(self, key_type):
        return read_pub(self.host_keys[key_type])

    def start(self):
        self.logf = open(self.log, "wb")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", self.config], stdin=subprocess.DEVNULL,
                                     stdout=self.logf, stderr=subprocess.STDOUT)
        wait_for_port(self.port, proc=self.proc)
        return self

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.logf.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Dropbear:
    """A Dropbear server in the foreground on 127.0.0.1 with its own host keys."""

    def __init__(self, host_keys=("ed25519", "ecdsa", "rsa"), extra_args=()):
        ensure_test_user()
        self.dir = tempfile.mkdtemp(prefix="vx-dropbear-")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.keys = []
        for kt in host_keys:
            path = os.path.join(self.dir, "dropbear_%s_host_key" % kt)
            subprocess.run(["dropbearkey", "-t", kt, "-f", path], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.keys.append(path)
        self.extra_args = list(extra_args)
        self.proc = None

    def start(self):
        cmd = [DROPBEAR, "-F", "-E", "-p", "127.0.0.1:%d" % self.port, "-P",
               os.path.join(self.dir, "dropbear.pid")]
        for k in self.keys:
            cmd += ["-r", k]
        cmd += self.extra_args
        self.logf = open(os.path.join(self.dir, "dropbear.log"), "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.logf,
                                     stderr=subprocess.STDOUT)
        wait_for_port(self.port, proc=self.proc)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.logf.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
