"""Host key verification end to end against a real OpenSSH sshd on loopback: the unknown-host
dialogue and its answers, -accept-new, changed and revoked keys, hashed files, host
certificates, the default file next to the executable and its fallback, re-keying within one
run, and many runs appending to one file at once."""
import os
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

import servers

HANDSHAKE = "Error: connect to %s: ssh: handshake failed: "


@pytest.fixture
def scratch():
    d = tempfile.mkdtemp(prefix="vx-hostkeys-")
    yield d
    subprocess.run(["chmod", "-R", "u+rwx", d])
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def ed_sshd():
    """One sshd with a single Ed25519 host key, shared by the tests that do not change it."""
    s = servers.Sshd(host_keys=("ed25519",)).start()
    yield s
    s.stop()


def address(server):
    return "127.0.0.1:%d" % server.port


def vx_args(server, known_hosts=None, *extra, command="echo ok", port_text=None):
    args = ["-password", servers.TEST_PASSWORD, "-command", command] + list(extra)
    if known_hosts is not None:
        args = ["-known-hosts", known_hosts] + args
    port = port_text if port_text is not None else str(server.port)
    return args + ["%s@127.0.0.1:%s" % (servers.TEST_USER, port)]


def key_word(pub_line):
    return pub_line.split()[1]


def fingerprint(pub_path):
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", pub_path], check=True,
                         capture_output=True, text=True).stdout
    return out.split()[1]


def saved_line(server, key_type="ed25519", name=None):
    pub = server.host_pub(key_type)
    return "%s %s %s\n" % (name or "[127.0.0.1]:%d" % server.port, pub.split()[0], key_word(pub))


def dialogue(server, key_type="ed25519"):
    pub = server.host_pub(key_type)
    return "Unknown host %s\nKey type: %s\nFingerprint: %s\n" % (
        address(server), pub.split()[0], fingerprint(server.host_keys[key_type] + ".pub"))


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


QUESTION = "Trust this host and save the key? (yes/no): "


# --- unknown hosts --------------------------------------------------------------------------

@pytest.mark.parametrize("answer", [b"yes\n", b"y\n", b"YES\n", b"  Yes \r\n"])
def test_unknown_host_trusted(ed_sshd, run_vx, scratch, answer):
    kh = os.path.join(scratch, "kh")
    r = run_vx(vx_args(ed_sshd, kh), input=answer)
    assert r.out == dialogue(ed_sshd) + QUESTION + "ok\n"
    assert r.returncode == 0, r.err
    assert r.err == "Connecting to %s...\nSaved host key to %s\n" % (address(ed_sshd), kh)
    assert read(kh) == saved_line(ed_sshd)

    # The next run finds the key stored and says nothing about it.
    again = run_vx(vx_args(ed_sshd, kh))
    assert again.returncode == 0, again.err
    assert again.out == "ok\n"
    assert again.err == "Connecting to %s...\n" % address(ed_sshd)
    assert read(kh) == saved_line(ed_sshd)


@pytest.mark.parametrize("answer", [b"no\n", b"n\n", b"yes please\n", b"\n", b""])
def test_unknown_host_refused(ed_sshd, run_vx, scratch, answer):
    kh = os.path.join(scratch, "kh")
    r = run_vx(vx_args(ed_sshd, kh), input=answer)
    assert r.returncode == 1
    assert r.out == dialogue(ed_sshd) + QUESTION
    assert r.err == "Connecting to %s...\n" % address(ed_sshd) + \
        HANDSHAKE % address(ed_sshd) + "host key was not trusted\n"
    assert read(kh) == ""


def test_accept_new_saves_without_asking(ed_sshd, run_vx, scratch):
    kh = os.path.join(scratch, "sub", "dir", "kh")  # missing directories are created
    r = run_vx(vx_args(ed_sshd, kh, "-accept-new"))
    assert r.returncode == 0, r.err
    assert r.out == dialogue(ed_sshd) + "ok\n"
    assert "Saved host key to %s\n" % kh in r.err
    assert read(kh) == saved_line(ed_sshd)


def test_accept_new_with_port_22_text_saves_plain_name(ed_sshd, run_vx, scratch):
    # The dial address keeps the port text as typed: "0022" is not port text "22".
    kh = os.path.join(scratch, "kh")
    r = run_vx(vx_args(ed_sshd, kh, "-accept-new", port_text="0%d" % ed_sshd.port))
    assert r.returncode == 0, r.err
    assert r.out.startswith("Unknown host 127.0.0.1:0%d\n" % ed_sshd.port)
    assert read(kh) == saved_line(ed_sshd, name="[127.0.0.1]:0%d" % ed_sshd.port)


def test_insecure_uses_no_file(ed_sshd, run_vx, scratch):
    kh = os.path.join(scratch, "kh")
    r = run_vx(vx_args(ed_sshd, kh, "-insecure"))
    assert r.returncode == 0, r.err
    assert r.out == "ok\n"
    assert r.err.startswith("WARNING: host key verification is disabled.\n")
    assert not os.path.exists(kh)


# --- stored keys that do not match ----------------------------------------------------------

@pytest.mark.parametrize("accept_new", [False, True])
def test_changed_key_is_refused(ed_sshd, run_vx, scratch, accept_new):
    other = servers.keygen(os.path.join(scratch, "other"))
    kh = os.path.join(scratch, "kh")
    stored = "# mine\n[127.0.0.1]:%d %s\n" % (ed_sshd.port, servers.read_pub(other))
    write(kh, stored)
    extra = ["-accept-new"] if accept_new else []
    r = run_vx(vx_args(ed_sshd, kh, *extra), input=b"yes\n")
    assert r.returncode == 1
    assert r.out == ""
    assert r.err.endswith(
        HANDSHAKE % address(ed_sshd) +
        "REMOTE HOST KEY CHANGED for %s (received %s); remove the old entry from %s only if "
        "this change is expected\n" % (address(ed_sshd), fingerprint(ed_sshd.host_keys["ed25519"] +
                                                                     ".pub"), kh))
    assert read(kh) == stored


def test_stored_key_of_another_type_counts_as_changed(sshd_factory, run_vx, scratch):
    # The server offers ECDSA (preferred) while the file holds its Ed25519 key.
    server = sshd_factory(host_keys=("ed25519", "ecdsa"))
    kh = os.path.join(scratch, "kh")
    write(kh, saved_line(server, "ed25519"))
    r = run_vx(vx_args(server, kh, "-accept-new"))
    assert r.returncode == 1
    assert "REMOTE HOST KEY CHANGED for %s" % address(server) in r.err


@pytest.mark.parametrize("accept_new", [False, True])
def test_revoked_key_is_refused(ed_sshd, run_vx, scratch, accept_new):
    kh = os.path.join(scratch, "kh")
    stored = "@revoked elsewhere %s\n" % ed_sshd.host_pub("ed25519")
    write(kh, stored)
    extra = ["-accept-new"] if accept_new else []
    r = run_vx(vx_args(ed_sshd, kh, *extra), input=b"yes\n")
    assert r.returncode == 1
    assert r.out == ""
    assert r.err.endswith(HANDSHAKE % address(ed_sshd) + "knownhosts: key is revoked\n")
    assert read(kh) == stored


def test_hashed_file_from_ssh_keygen(ed_sshd, run_vx, scratch):
    kh = os.path.join(scratch, "kh")
    write(kh, saved_line(ed_sshd))
    subprocess.run(["ssh-keygen", "-H", "-f", kh], check=True, capture_output=True)
    hashed = read(kh)
    assert hashed.startswith("|1|") and "127.0.0.1" not in hashed
    r = run_vx(vx_args(ed_sshd, kh))
    assert r.returncode == 0, r.err
    assert r.out == "ok\n"
    assert read(kh) == hashed


def test_bad_file_ends_the_run_before_connecting(ed_sshd, run_vx, scratch):
    kh = os.path.join(scratch, "kh")
    write(kh, "# fine\n[127.0.0.1]:%d\n" % ed_sshd.port)
    r = run_vx(vx_args(ed_sshd, kh))
    assert r.returncode == 1
    assert r.err == "Error: open known_hosts %s: knownhosts: %s:2: knownhosts: missing host " \
                    "pattern\n" % (kh, kh)


# --- host certificates ----------------------------------------------------------------------

def cert_sshd(scratch, principals, validity):
    """An sshd whose Ed25519 host key is certified by a fresh CA; returns (server, CA line)."""
    ca = servers.keygen(os.path.join(scratch, "ca"))
    server = servers.Sshd(host_keys=("ed25519",))
    host_pub = server.host_keys["ed25519"] + ".pub"
    cmd = ["ssh-keygen", "-q", "-s", ca, "-h", "-I", "host", "-z", "7"]
    if principals:
        cmd += ["-n", principals]
    if validity:
        cmd += ["-V", validity]
    subprocess.run(cmd + [host_pub], check=True, capture_output=True)
    with open(server.config, "a") as f:
        f.write("HostCertificate %s\n" % (server.host_keys["ed25519"] + "-cert.pub"))
    return server, servers.read_pub(ca)


@pytest.mark.parametrize("principals,validity,error", [
    ("127.0.0.1", "-5m:+1h", None),
    ("other.example,127.0.0.1", None, None),
    (None, None, None),
    ("other.example", None, 'ssh: principal "127.0.0.1" not in the set of valid principals '
                            'for given certificate: ["other.example"]'),
    ("127.0.0.1", "20200101Z:20210101Z", "ssh: cert has expired"),
    ("127.0.0.1", "+1d:+2d", "ssh: cert is not yet valid"),
])
def test_host_certificate(run_vx, scratch, principals, validity, error):
    server, ca_line = cert_sshd(scratch, principals, validity)
    kh = os.path.join(scratch, "kh")
    stored = "@cert-authority [*]:%d %s\n" % (server.port, ca_line)
    write(kh, stored)
    with server:
        r = run_vx(vx_args(server, kh, "-accept-new"))
    assert read(kh) == stored
    if error is None:
        assert r.returncode == 0, r.err
        assert r.out == "ok\n"
    else:
        assert r.returncode == 1
        assert r.out == ""
        assert r.err.endswith(HANDSHAKE % address(server) + error + "\n")


@pytest.mark.parametrize("accept_new", [False, True])
def test_host_certificate_without_authority(run_vx, scratch, accept_new):
    server, ca_line = cert_sshd(scratch, "127.0.0.1", None)
    kh = os.path.join(scratch, "kh")
    # The CA key as a plain entry is no authority.
    stored = "[127.0.0.1]:%d %s\n" % (server.port, ca_line)
    write(kh, stored)
    extra = ["-accept-new"] if accept_new else []
    with server:
        r = run_vx(vx_args(server, kh, *extra), input=b"yes\n")
    assert r.returncode == 1
    assert r.out == ""
    assert r.err.endswith(HANDSHAKE % address(server) + "ssh: no authorities for hostname: %s\n"
                          % address(server))
    assert read(kh) == stored


# --- where the file lies --------------------------------------------------------------------

def copy_binary(vx_bin, directory):
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "vexlo-ssh")
    shutil.copy(vx_bin, path)
    return path


def run_binary(path, args, env=None, wrap=None, input=b""):
    full_env = dict(os.environ)
    full_env.update(env or {})
    cmd = [path] + list(args)
    if wrap:
        cmd = wrap(cmd)
    p = subprocess.run(cmd, input=input, capture_output=True, timeout=60, env=full_env)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def test_default_file_next_to_the_executable(ed_sshd, vx_bin, scratch):
    exe = copy_binary(vx_bin, os.path.join(scratch, "stick"))
    default = os.path.join(scratch, "stick", "vexlo-ssh-known_hosts")
    rc, out, err = run_binary(exe, vx_args(ed_sshd, None, "-accept-new"),
                              env={"TMPDIR": os.path.join(scratch, "tmp")})
    assert rc == 0, err
    assert err == "Connecting to %s...\nSaved host key to %s\n" % (address(ed_sshd), default)
    assert read(default) == saved_line(ed_sshd)
    assert not os.path.exists(os.path.join(scratch, "tmp"))


def read_only_wrapper(directory):
    """Runs a command with directory mounted read-only in a private mount namespace."""
    if os.geteuid() != 0:
        pytest.skip("a read-only bind mount needs root")
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a mount namespace here: %s" % probe.stderr.decode().strip())

    def wrap(cmd):
        script = 'mount --bind -o ro "$0" "$0" && exec "$@"'
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, directory] + cmd
    return wrap


def test_fallback_when_the_executable_folder_is_read_only(ed_sshd, vx_bin, scratch):
    stick = os.path.join(scratch, "stick")
    exe = copy_binary(vx_bin, stick)
    default = os.path.join(stick, "vexlo-ssh-known_hosts")
    # A default file exists there, holding a different key for this host: it must not be read.
    other = servers.keygen(os.path.join(scratch, "other"))
    write(default, "[127.0.0.1]:%d %s\n" % (ed_sshd.port, servers.read_pub(other)))
    tmp = os.path.join(scratch, "tmp")
    os.makedirs(tmp)
    fallback = os.path.join(tmp, "vexlo-ssh-known_hosts")
    rc, out, err = run_binary(exe, vx_args(ed_sshd, None, "-accept-new"), env={"TMPDIR": tmp},
                              wrap=read_only_wrapper(stick))
    assert rc == 0, err
    assert err.startswith("WARNING: cannot write %s; using %s for host keys.\n" % (default, fallback))
    assert "Saved host key to %s\n" % fallback in err
    assert out == dialogue(ed_sshd) + "ok\n"
    assert read(fallback) == saved_line(ed_sshd)

    # A changed key then names the fallback file in use.
    write(fallback, read(default))
    rc, out, err = run_binary(exe, vx_args(ed_sshd, None), env={"TMPDIR": tmp},
                              wrap=read_only_wrapper(stick))
    assert rc == 1
    assert "remove the old entry from %s only if" % fallback in err


@pytest.mark.parametrize("plant,why", [
    ("other-owner", "owned by user 65534, not by this user (0)"),
    ("world-writable", "writable by group or others (mode 0666)"),
    ("symlink", "a symbolic link"),
])
def test_planted_fallback_file_is_refused_before_connecting(ed_sshd, vx_bin, scratch, plant, why):
    # Another local user prepares the shared fallback file with a line trusting their own
    # server's key: the victim must not connect without a question, nor use the file at all.
    stick = os.path.join(scratch, "stick")
    exe = copy_binary(vx_bin, stick)
    default = os.path.join(stick, "vexlo-ssh-known_hosts")
    tmp = os.path.join(scratch, "tmp")
    os.makedirs(tmp)
    fallback = os.path.join(tmp, "vexlo-ssh-known_hosts")
    planted = fallback if plant != "symlink" else os.path.join(scratch, "elsewhere")
    write(planted, saved_line(ed_sshd))
    if plant == "other-owner":
        os.chown(planted, 65534, 65534)
    os.chmod(planted, 0o666 if plant == "world-writable" else 0o644)
    if plant == "symlink":
        os.symlink(planted, fallback)
    rc, out, err = run_binary(exe, vx_args(ed_sshd, None), env={"TMPDIR": tmp},
                              wrap=read_only_wrapper(stick))
    assert rc == 1
    assert out == ""
    assert err == ("WARNING: cannot write %s; using %s for host keys.\n"
                   "Error: prepare fallback known_hosts %s: open %s: refused, %s\n"
                   % (default, fallback, fallback, fallback, why))
    assert read(planted) == saved_line(ed_sshd)


def test_no_fallback_when_the_executable_lies_in_the_temp_dir(ed_sshd, vx_bin, scratch):
    stick = os.path.join(scratch, "stick")
    exe = copy_binary(vx_bin, stick)
    default = os.path.join(stick, "vexlo-ssh-known_hosts")
    rc, out, err = run_binary(exe, vx_args(ed_sshd, None, "-accept-new"), env={"TMPDIR": stick},
                              wrap=read_only_wrapper(stick))
    assert rc == 1
    assert err.startswith("Error: prepare known_hosts %s: " % default), err
    assert "WARNING" not in err
    assert out == ""


def test_option_path_has_no_fallback(ed_sshd, run_vx, scratch):
    blocker = os.path.join(scratch, "file")
    write(blocker, "")
    kh = os.path.join(blocker, "kh")
    r = run_vx(vx_args(ed_sshd, kh, "-accept-new"))
    assert r.returncode == 1
    assert r.err.startswith("Error: prepare known_hosts %s: " % kh), r.err
    assert "WARNING" not in r.err


# --- loading holds at most one line -----------------------------------------------------------

def run_with_peak(vx_bin, args, guard_kib):
    """Runs the client to its end and returns (status, stderr text, peak resident KiB of the
    client itself). The client is killed if it ever holds more than guard_kib: a bound that
    only keeps a faulty build from eating the machine, never the thing tested."""
    p = subprocess.Popen([vx_bin] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    killed = False
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        try:
            with open("/proc/%d/status" % p.pid) as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            rss = 0
        if rss > guard_kib and not killed:
            p.kill()
            killed = True
        time.sleep(0.02)
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read().decode("utf-8", "replace")
    p.stderr.close()
    assert not killed, "the client grew beyond %d KiB" % guard_kib
    return p.returncode, err, usage.ru_maxrss


def test_loading_stops_at_the_line_limit_without_reading_on(vx_bin, scratch):
    # Every run fails before connecting (a broken last line, a line without end), so no
    # server is needed; the first is the yardstick for the client's own memory.
    def kh_args(path):
        return ["-known-hosts", path, "-password", "x", "-command", "true", "u@127.0.0.1:1"]

    small = os.path.join(scratch, "small")
    write(small, "# comment\nbad\n")
    rc, err, base = run_with_peak(vx_bin, kh_args(small), 1 << 20)
    assert (rc, err) == (1, "Error: open known_hosts %s: knownhosts: %s:2: knownhosts: missing "
                            "host pattern\n" % (small, small))
    slack = 16 << 10  # KiB

    # 64 MiB of comments, then the same broken line: read through, counted, never held whole.
    big = os.path.join(scratch, "big")
    comment = "# " + "c" * 1021 + "\n"
    with open(big, "w") as f:
        for _ in range(64):
            f.write(comment * 1024)
        f.write("bad\n")
    rc, err, peak = run_with_peak(vx_bin, kh_args(big), base + (256 << 10))
    assert (rc, err) == (1, "Error: open known_hosts %s: knownhosts: %s:65537: knownhosts: "
                            "missing host pattern\n" % (big, big))
    assert peak < base + slack, (peak, base)

    # A device that never ends a line: the limit ends loading at once.
    tooLong = "knownhosts: line too long (more than 65535 bytes)"
    rc, err, peak = run_with_peak(vx_bin, kh_args("/dev/zero"), base + (256 << 10))
    assert (rc, err) == (1, "Error: open known_hosts /dev/zero: %s\n" % tooLong)
    assert peak < base + slack, (peak, base)


# --- one run, many key exchanges; many runs, one file ---------------------------------------

def test_rekeying_asks_once(sshd_factory, run_vx, scratch):
    # The server re-keys after every 32 KiB; the only "yes" is used up by the first exchange,
    # so a second question would read end of input and refuse the key.
    server = sshd_factory(host_keys=("ed25519",), options={"RekeyLimit": "32K", "LogLevel": "DEBUG1"})
    kh = os.path.join(scratch, "kh")
    r = run_vx(vx_args(server, kh, command="yes abcdefgh | head -n 50000"), input=b"yes\n")
    assert r.returncode == 0, r.err
    assert r.out == dialogue(server) + QUESTION + "abcdefgh\n" * 50000
    assert read(kh) == saved_line(server)
    assert server.log_text().count("SSH2_MSG_KEXINIT received") >= 2


def test_concurrent_runs_append_whole_lines(ed_sshd, vx_bin, scratch):
    # Leading zeros make twenty different names for one server, so every run saves a line.
    kh = os.path.join(scratch, "kh")
    names = ["0" * i + str(ed_sshd.port) for i in range(20)]
    results = [None] * len(names)

    def one(i):
        p = subprocess.run([vx_bin] + vx_args(ed_sshd, kh, "-accept-new", port_text=names[i]),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        results[i] = (p.returncode, p.stderr.decode())

    # The file exists before the runs start, so none of them creates it.
    write(kh, "")
    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(names))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for rc, err in results:
        assert rc == 0, err
    lines = read(kh).split("\n")
    assert lines.pop() == ""
    expected = sorted(saved_line(ed_sshd, name="[127.0.0.1]:%s" % n).rstrip("\n") for n in names)
    assert sorted(lines) == expected
