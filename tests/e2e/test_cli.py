"""The command line end to end: help, version, usage, exit codes, the target and user prompts
over pipes (and the bytes that separate readers lose), and the TCP connect with its time limit.
"""
import platform
import socket
import subprocess
import time

import pytest

HELP = (
    "Vexlo SSH 1.0.0 - portable SSH client for Windows PE\n"
    "\n"
    "Usage:\n"
    "  vexlo-ssh.exe [options] [user@]host\n"
    "  vexlo-ssh.exe [options] [user@]host:port\n"
    "\n"
    "Options:\n"
    "  -user USER          SSH user\n"
    "  -port PORT          SSH port (default 22)\n"
    "  -key FILE           private key file (OpenSSH or PEM)\n"
    "  -password VALUE     password; omit this to enter it securely\n"
    "  -command COMMAND    run one command instead of opening a shell\n"
    "  -known-hosts FILE   host key database path\n"
    "  -accept-new         trust and save previously unseen host keys\n"
    "  -insecure           disable host key verification (unsafe)\n"
    "  -timeout DURATION   connection timeout (default 15s)\n"
    "  -version            print version\n"
    "  -help               show this help\n"
    "\n"
    "Examples:\n"
    "  vexlo-ssh.exe root@192.168.1.10\n"
    "  vexlo-ssh.exe -port 2222 admin@server.lan\n"
    "  vexlo-ssh.exe -key D:\\\\keys\\\\id_ed25519 root@10.0.0.2\n"
    "  vexlo-ssh.exe -command \"uname -a\" root@10.0.0.2\n"
)

USAGE = (
    "Usage of vexlo-ssh:\n"
    "  -accept-new\n    \tsave new host keys without prompting\n"
    "  -command string\n    \trun one remote command\n"
    "  -help\n    \tshow help\n"
    "  -insecure\n    \tdisable host key verification\n"
    "  -key string\n    \tprivate key file\n"
    "  -known-hosts string\n    \tknown_hosts file\n"
    "  -password string\n    \tpassword (prompting is safer)\n"
    "  -port int\n    \tSSH port (default 22)\n"
    "  -timeout duration\n    \tconnection timeout (default 15s)\n"
    "  -user string\n    \tSSH user (overrides user@host)\n"
    "  -version\n    \tshow version\n"
)

ARCH = {"x86_64": "amd64", "aarch64": "arm64", "i686": "386", "armv7l": "arm"}
MISSING_TARGET = "Error: missing target; use vexlo-ssh.exe [user@]host\n"
# Texts of steps that other parts of the program still fill in.
PLACEHOLDER = "not built yet"


def skip_if_placeholder(res):
    if PLACEHOLDER in res.err:
        pytest.skip("a later step is not built yet: " + res.err.strip())


def connect_failure(res, address):
    """The text after "connect to <address>: " of a run that failed to connect; the line
    "Connecting to <address>..." came right before the error line (warnings may precede)."""
    assert res.returncode == 1
    assert res.out == ""
    lines = res.err.splitlines()
    assert lines[-2] == "Connecting to %s..." % address, res.err
    prefix = "Error: connect to %s: " % address
    assert lines[-1].startswith(prefix), res.err
    return lines[-1][len(prefix):]


def test_help_and_version(run_vx):
    res = run_vx(["-help"])
    assert (res.returncode, res.out, res.err) == (0, HELP, "")
    assert len(res.out.splitlines()) == 24

    res = run_vx(["-version", "-help", "some-host"])
    assert (res.returncode, res.out, res.err) == (0, HELP, "")

    res = run_vx(["-version"])
    expected = "Vexlo SSH 1.0.0 (%s/%s)\n" % (platform.system().lower(),
                                             ARCH.get(platform.machine(), platform.machine()))
    assert (res.returncode, res.out, res.err) == (0, expected, "")


@pytest.mark.parametrize("args, message", [
    (["-x"], "flag provided but not defined: -x"),
    (["-port"], "flag needs an argument: -port"),
    (["-port", "abc"], 'invalid value "abc" for flag -port: parse error'),
    (["-port", "99999999999999999999"],
     'invalid value "99999999999999999999" for flag -port: value out of range'),
    (["-timeout", "15"], 'invalid value "15" for flag -timeout: parse error'),
    (["-insecure=maybe"], 'invalid boolean value "maybe" for -insecure: parse error'),
    (["---x"], "bad flag syntax: ---x"),
])
def test_parse_failures_print_message_usage_and_error_line(run_vx, message, args):
    res = run_vx(args)
    assert res.returncode == 1
    assert res.out == ""
    assert res.err == message + "\n" + USAGE + "Error: " + message + "\n"


def test_help_request_prints_usage_only(run_vx):
    for flag in ("-h", "--h"):
        res = run_vx([flag])
        assert (res.returncode, res.out) == (1, "")
        assert res.err == USAGE + "Error: flag: help requested\n"


@pytest.mark.parametrize("args, message", [
    (["-help", "-port", "0"], "invalid port 0"),
    (["-port", "65536"], "invalid port 65536"),
    (["-version", "-insecure", "-accept-new"], "-insecure and -accept-new cannot be used together"),
    (["-help", "a", "b"], "only one SSH target is allowed"),
    (["host", "-port", "2222"], "only one SSH target is allowed"),
    (["", "-port", "22"], "only one SSH target is allowed"),
    (["   "], "empty SSH target"),
    (["@host"], "empty user before @"),
    (["root@[::1]x"], 'invalid target "root@[::1]x": address [::1]x: missing port in address'),
    (["host:0"], 'invalid SSH port "0"'),
])
def test_validation_and_target_failures_print_one_line(run_vx, args, message):
    res = run_vx(args)
    assert (res.returncode, res.out, res.err) == (1, "", "Error: " + message + "\n")


def test_missing_target_with_piped_input(run_vx):
    for args in ([], [""]):
        res = run_vx(args, input=b"root@host\n")
        assert (res.returncode, res.out, res.err) == (1, "", MISSING_TARGET)


def test_missing_target_without_standard_input(vx_bin):
    # /dev/null, and standard input closed altogether, count as no console too.
    proc = subprocess.run([vx_bin], stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert (proc.returncode, proc.stdout, proc.stderr.decode()) == (1, b"", MISSING_TARGET)
    proc = subprocess.run(["sh", "-c", 'exec "$0" <&-', vx_bin], capture_output=True, timeout=30)
    assert (proc.returncode, proc.stdout, proc.stderr.decode()) == (1, b"", MISSING_TARGET)


def test_user_prompt_reads_from_a_pipe(run_vx):
    res = run_vx(["-command", "true", "-insecure", "-password", "x", "127.0.0.1:1"], input=b"\n")
    assert (res.returncode, res.out, res.err) == (1, "User: ", "Error: user cannot be empty\n")


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_connection_refused_on_unused_port(run_vx):
    port = unused_port()
    res = run_vx(["-insecure", "-password", "x", "-command", "true", "u@127.0.0.1:%d" % port])
    skip_if_placeholder(res)
    assert "refused" in connect_failure(res, "127.0.0.1:%d" % port).lower()


def test_connection_refused_ipv6(run_vx):
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
            port = s.getsockname()[1]
    except OSError:
        pytest.skip("no IPv6 loopback")
    res = run_vx(["-insecure", "-password", "x", "-command", "true", "u@[::1]:%d" % port])
    skip_if_placeholder(res)
    assert "refused" in connect_failure(res, "[::1]:%d" % port).lower()


class Blackhole:
    """A loopback listener whose accept queue is full: further connection attempts get no
    answer at all, like an address whose packets are dropped."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(4):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(s)
        time.sleep(0.2)
        probe = socket.socket()
        probe.settimeout(0.5)
        try:
            probe.connect(("127.0.0.1", self.port))
            self.works = False
        except socket.timeout:
            self.works = True
        finally:
            probe.close()

    def close(self):
        for s in self.fillers:
            s.close()
        self.listener.close()


@pytest.fixture
def blackhole():
    b = Blackhole()
    if not b.works:
        b.close()
        pytest.skip("this kernel answers connections beyond the accept queue")
    yield b
    b.close()


def test_timeout_bounds_the_connect(run_vx, blackhole):
    target = "u@127.0.0.1:%d" % blackhole.port
    start = time.monotonic()
    res = run_vx(["-timeout", "1s", "-insecure", "-password", "x", "-command", "true", target],
                 timeout=60)
    elapsed = time.monotonic() - start
    skip_if_placeholder(res)
    connect_failure(res, "127.0.0.1:%d" % blackhole.port)
    # Gives up after the limit, not after the system's own retries (minutes).
    assert 0.9 <= elapsed < 20, elapsed


def test_negative_timeout_fails_at_once(run_vx, blackhole):
    start = time.monotonic()
    res = run_vx(["-timeout", "-1s", "-insecure", "-password", "x", "-command", "true",
                  "u@127.0.0.1:%d" % blackhole.port], timeout=60)
    elapsed = time.monotonic() - start
    skip_if_placeholder(res)
    connect_failure(res, "127.0.0.1:%d" % blackhole.port)
    assert elapsed < 10


def test_answers_written_at_once_are_lost_to_the_password_prompt(vx_bin, sshd, test_user, tmp_path):
    # The user prompt's reader takes both lines with its first fill; the password prompt's
    # own reader then meets end of input and the password is empty.
    import servers
    args = [vx_bin, "-known-hosts", str(tmp_path / "kh"), "-accept-new", "-port", str(sshd.port),
            "-command", "echo logged-in", "127.0.0.1"]
    answers = ("%s\n%s\n" % (servers.TEST_USER, servers.TEST_PASSWORD)).encode()
    proc = subprocess.run(args, input=answers, capture_output=True, timeout=60)
    err = proc.stderr.decode()
    if PLACEHOLDER in err:
        pytest.skip("a later step is not built yet")
    assert proc.stdout.decode().startswith("User: Password: ")
    assert "logged-in" not in proc.stdout.decode()
    assert proc.returncode == 1
    assert "Connecting to 127.0.0.1:%d...\n" % sshd.port in err

    # The same answers written one at a time, each after its prompt, log in.
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        def wait_for(text):
            seen = b""
            while not seen.endswith(text):
                ch = p.stdout.read(1)
                assert ch, "output ended before %r: %r" % (text, seen)
                seen += ch
        wait_for(b"User: ")
        p.stdin.write(("%s\n" % servers.TEST_USER).encode())
        p.stdin.flush()
        wait_for(b"Password: ")
        p.stdin.write(("%s\n" % servers.TEST_PASSWORD).encode())
        p.stdin.close()
        rest = p.stdout.read()
        p.wait(60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert b"logged-in" in rest, p.stderr.read()
    assert p.returncode == 0
