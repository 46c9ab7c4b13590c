"""Remote commands and piped shells end to end: exit texts, the stream binding, input
forwarding and EOF, bulk transfers across re-keyings (real OpenSSH sshd), and what only a
scripted server does on demand (paramiko_server.py)."""
import hashlib
import os
import subprocess
import tempfile

import pytest

import paramiko_server as ps
import servers

QUICK = bool(os.environ.get("VX_QUICK"))
FAILED = "Error: remote command failed: "
MISSING_EXIT = "wait: remote command exited without exit status or exit signal"


def sshd_args(port, command=None):
    args = ["-insecure", "-password", servers.TEST_PASSWORD]
    if command is not None:
        args += ["-command", command]
    return args + ["%s@127.0.0.1:%d" % (servers.TEST_USER, port)]


def script_args(port, command=None):
    args = ["-insecure", "-password", ps.PASSWORD]
    if command is not None:
        args += ["-command", command]
    return args + ["someone@127.0.0.1:%d" % port]


def last_line(run):
    return run.err.rstrip("\n").split("\n")[-1]


# --- real sshd ------------------------------------------------------------------------------

@pytest.mark.parametrize("command,error", [
    ("exit 0", None),
    ("true; exit 3", "Process exited with status 3"),
    ("exit 255", "Process exited with status 255"),
    ("kill -TERM $$", "Process exited with status 143 from signal TERM"),
    ("kill -KILL $$", "Process exited with status 137 from signal KILL"),
])
def test_exit_status(sshd, run_vx, command, error):
    r = run_vx(sshd_args(sshd.port, command))
    if error is None:
        assert r.returncode == 0, r.err
        assert "Error" not in r.err
    else:
        assert r.returncode == 1
        assert last_line(r) == FAILED + error


def test_output_and_error_streams_stay_apart(sshd, run_vx):
    r = run_vx(sshd_args(sshd.port, "echo out; echo err >&2; printf 'a\\000b\\r\\n'; echo err2 >&2"))
    assert r.returncode == 0, r.err
    assert r.stdout == b"out\na\x00b\r\n"
    assert b"err\nerr2\n" in r.stderr
    assert b"out" not in r.stderr


def test_streams_to_regular_files_and_the_null_device(sshd, vx_bin, tmp_path):
    # Output to a regular file is written by the connection's reader as it arrives; both
    # streams keep their bytes and their order, and the null device swallows without a copier.
    script = ("for i in $(seq 1 300); do printf 'o%05d\\000\\r\\n' $i; "
              "printf 'e%05d\\n' $i >&2; done; head -c 3000000 /dev/zero")
    expected_out = b"".join(b"o%05d\x00\r\n" % i for i in range(1, 301)) + bytes(3000000)
    expected_err = b"".join(b"e%05d\n" % i for i in range(1, 301))
    for out_path, err_path in [(tmp_path / "out", tmp_path / "err"),
                               ("/dev/null", tmp_path / "err2")]:
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            p = subprocess.run([vx_bin] + sshd_args(sshd.port, script), stdin=subprocess.DEVNULL,
                               stdout=out, stderr=err, timeout=60)
        assert p.returncode == 0, open(err_path, "rb").read()
        if out_path != "/dev/null":
            assert open(out_path, "rb").read() == expected_out
        err = open(err_path, "rb").read()  # our own notices come first
        assert err[err.find(b"e00001"):] == expected_err


def test_failed_write_to_a_file_ends_the_run(sshd, vx_bin, tmp_path):
    # A file size limit makes writes to standard output fail once 1 MiB is written, while the
    # remote command would print forever: the run ends with that failure, not a hang. The
    # remote side ignores SIGPIPE, so our close ends it without a signal status that would
    # take precedence over the write failure.
    import resource
    import signal

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    with open(tmp_path / "out", "wb") as out:
        p = subprocess.run([vx_bin] + sshd_args(sshd.port, "trap '' PIPE; cat /dev/zero; exit 0"),
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                           preexec_fn=limit, timeout=60)
    assert p.returncode == 1
    assert p.stderr.decode().splitlines()[-1] == FAILED + "write /dev/stdout: File too large"
    assert (tmp_path / "out").stat().st_size == 1 << 20


def test_input_is_forwarded_then_ends(sshd, run_vx):
    data = bytes(range(256)) * 4096 + b"no newline at the end"
    r = run_vx(sshd_args(sshd.port, "cat; echo end"), input=data)
    assert r.returncode == 0, r.err
    assert r.stdout == data + b"end\n"


def test_empty_input_is_end_of_input(sshd, run_vx):
    r = run_vx(sshd_args(sshd.port, "wc -c"), input=b"", timeout=30)
    assert r.returncode == 0, r.err
    assert r.stdout.strip() == b"0"


def test_command_that_ignores_its_input_ends_while_input_stays_open(sshd, vx_bin):
    read_end, write_end = os.pipe()
    try:
        p = subprocess.Popen([vx_bin] + sshd_args(sshd.port, "echo done"), stdin=read_end,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(read_end)
        out, err = p.communicate(timeout=30)  # our end of the pipe stays open throughout
    finally:
        os.close(write_end)
    assert p.returncode == 0, err
    assert out == b"done\n"


def test_keepalive_requests_are_answered(sshd_factory, run_vx):
    # sshd asks for a reply on the session channel every second and drops the connection
    # after two unanswered ones (about seven seconds in).
    s = sshd_factory(options={"ClientAliveInterval": "1", "ClientAliveCountMax": "2"})
    r = run_vx(sshd_args(s.port, "sleep 10; echo survived"), timeout=60)
    assert r.returncode == 0, r.err
    assert r.stdout == b"survived\n"


def test_refused_session_channel(sshd_factory, run_vx):
    s = sshd_factory(options={"MaxSessions": "0"})
    r = run_vx(sshd_args(s.port, "true"))
    assert r.returncode == 1
    assert last_line(r) == "Error: create SSH session: ssh: rejected: connect failed (open failed)"


# --- bulk transfers across re-keyings --------------------------------------------------------

# A fast deterministic stream that differs everywhere, generated the same way on both sides.
GENERATE = ("openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f "
            "-iv 0f0e0d0c0b0a09080706050403020100 -in /dev/zero 2>/dev/null | head -c %d")


def local_digest(n):
    p = subprocess.Popen(["sh", "-c", GENERATE % n], stdout=subprocess.PIPE)
    h = hashlib.sha256()
    total = 0
    for chunk in iter(lambda: p.stdout.read(1 << 20), b""):
        h.update(chunk)
        total += len(chunk)
    p.wait()
    assert total == n
    return h.hexdigest()


@pytest.fixture(scope="module")
def rekey_sshd():
    s = servers.Sshd(options={"RekeyLimit": "4M", "LogLevel": "DEBUG1"}).start()
    yield s
    s.stop()


def rekeyings(server):
    return server.log_text().count("SSH2_MSG_KEXINIT sent")


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


# A pipe goes through a copier thread; a regular file is written by the connection's reader.
@pytest.mark.parametrize("sink", ["pipe", "file"])
def test_download_is_byte_exact_across_rekeying(rekey_sshd, vx_bin, tmp_path, sink):
    n = (64 << 20) if QUICK else (1 << 30) if sink == "pipe" else (256 << 20)
    before = rekeyings(rekey_sshd)
    args = [vx_bin] + sshd_args(rekey_sshd.port, GENERATE % n)
    with tempfile.TemporaryFile() as err:
        if sink == "pipe":
            p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
            h = hashlib.sha256()
            total = 0
            for chunk in iter(lambda: p.stdout.read(1 << 20), b""):
                h.update(chunk)
                total += len(chunk)
            digest = h.hexdigest()
            assert p.wait(timeout=900) == 0
        else:
            target = tmp_path / "download"
            with open(target, "wb") as out:
                assert subprocess.run(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                      timeout=900).returncode == 0
            total = target.stat().st_size
            digest = file_digest(target)
    assert total == n
    assert digest == local_digest(n)
    assert rekeyings(rekey_sshd) - before >= n // (8 << 20), "the server did not re-key"


# A pipe goes through the input reader thread; a regular file is read by the forwarder.
@pytest.mark.parametrize("source", ["pipe", "file"])
def test_upload_is_byte_exact_across_rekeying(rekey_sshd, vx_bin, tmp_path, source):
    n = (32 << 20) if QUICK else (256 << 20)
    before = rekeyings(rekey_sshd)
    args = [vx_bin] + sshd_args(rekey_sshd.port, "sha256sum")
    if source == "pipe":
        gen = subprocess.Popen(["sh", "-c", GENERATE % n], stdout=subprocess.PIPE)
        p = subprocess.Popen(args, stdin=gen.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        gen.stdout.close()
        out, err = p.communicate(timeout=900)
        gen.wait()
    else:
        upload = tmp_path / "upload"
        subprocess.run(["sh", "-c", (GENERATE % n) + " > '%s'" % upload], check=True)
        with open(upload, "rb") as stdin:
            p = subprocess.run(args, stdin=stdin, capture_output=True, timeout=900)
        out, err = p.stdout, p.stderr
    assert p.returncode == 0, err
    assert out.split()[0].decode() == local_digest(n)
    assert rekeyings(rekey_sshd) - before >= n // (8 << 20), "the server did not re-key"


# --- scripted server -------------------------------------------------------------------------

@pytest.fixture
def script_server():
    s = ps.ScriptServer().start()
    yield s
    s.stop()


@pytest.mark.parametrize("command,error", [
    ("exit-signal KILL", "Process exited with status 137 from signal KILL"),
    ("exit-signal USR1", "Process exited with status 128 from signal USR1"),
    ("exit-signal TERM status 3", "Process exited with status 3 from signal TERM"),
    ("exit-signal SEGV message core dumped", "Process exited with status 139 from signal SEGV. "
                                             "Reason was: core dumped"),
    # The server's message may not drive the terminal: controls are shown as escapes.
    ("exit-signal TERM message \x1b]0;owned\x07\x1b[2Jgone\u009b",
     "Process exited with status 143 from signal TERM. Reason was: "
     "\\x1b]0;owned\\x07\\x1b[2Jgone\\u009b"),
    ("exit-signal KILL status 0", None),
    ("status 4294967295", "Process exited with status 4294967295"),
    ("status 0", None),
    ("no-exit", MISSING_EXIT),
    ("drop", MISSING_EXIT),
    ("refuse", "ssh: command refuse failed"),
])
def test_exit_reports(script_server, run_vx, command, error):
    r = run_vx(script_args(script_server.port, command))
    if error is None:
        assert r.returncode == 0, r.err
        assert "Error" not in r.err
    else:
        assert r.returncode == 1
        assert last_line(r) == FAILED + error


def test_channel_keepalive_gets_failure_and_command_goes_on(script_server, run_vx):
    r = run_vx(script_args(script_server.port, "keepalive"))
    assert r.returncode == 0, r.err
    assert r.stdout == b"still here\n"
    assert script_server.record.replies == ["failure"]


def test_output_sent_just_before_close_is_written_in_full(script_server, run_vx):
    n = 5_000_000
    r = run_vx(script_args(script_server.port, "burst %d" % n))
    assert r.returncode == 0, r.err
    assert r.stdout == ps.pattern(n)
    assert ps.pattern(n // 2) in r.stderr


def test_input_reaches_the_server_with_eof(script_server, run_vx):
    data = ps.pattern(3_000_000)
    r = run_vx(script_args(script_server.port, "cat"), input=data)
    assert r.returncode == 0, r.err
    assert r.stdout == data
    assert script_server.record.eof.is_set()
    assert bytes(script_server.record.stdin) == data


def test_input_cut_off_by_the_close_fails_the_run(vx_bin, tmp_path):
    # The server takes one window of input, never opens the window again, then reports status
    # 0 and closes. Input comes from a file in whole reads, and the window (not a multiple of
    # any read size) ends inside a read: the forwarder is still writing it when the close
    # comes, and that copy's failure is the outcome despite the status.
    window = 40000
    data = ps.pattern(4 * window)
    source = tmp_path / "input"
    source.write_bytes(data)
    with ps.ScriptServer(window=window, hold_input=True) as s, open(source, "rb") as stdin:
        p = subprocess.run([vx_bin] + script_args(s.port, "take-input %d" % window), stdin=stdin,
                           capture_output=True, timeout=60)
        assert bytes(s.record.stdin) == data[:window]
    assert p.returncode == 1
    assert p.stdout == b""
    assert p.stderr.decode().splitlines()[-1] == FAILED + "EOF"


def mode_entries(modes):
    assert len(modes) == 16 and modes[-1] == 0
    return sorted((modes[i], int.from_bytes(modes[i + 1:i + 5], "big")) for i in range(0, 15, 5))


def test_piped_shell_requests_default_terminal_and_forwards_input(script_server, run_vx):
    r = run_vx(script_args(script_server.port), input=b"hello\n")
    assert r.returncode == 0, r.err
    rec = script_server.record
    term, cols, rows, wpx, hpx, modes = rec.pty
    assert (term, cols, rows, wpx, hpx) == ("xterm-256color", 80, 24, 640, 192)
    assert mode_entries(modes) == [(53, 1), (128, 38400), (129, 38400)]
    assert rec.requests == ["pty-req", "shell"]
    assert bytes(rec.stdin) == b"hello\n"
    assert rec.eof.is_set()
    assert b"you said: hello" in r.stdout
    assert rec.window_changes == []


@pytest.mark.parametrize("options,error,requests", [
    ({"refuse_pty": True}, "Error: request remote terminal: ssh: pty-req failed", ["pty-req"]),
    ({"refuse_shell": True}, "Error: start remote shell: ssh: could not start shell",
     ["pty-req", "shell"]),
    ({"shell_status": 3}, "Error: remote shell ended: Process exited with status 3",
     ["pty-req", "shell"]),
    ({"refuse_session": True}, "Error: create SSH session: ssh: rejected: "
                               "administratively prohibited ()", []),
    ({"refuse_session": b"\x1b]0;owned\x07\x1b[1ANo\rPassword: "},
     "Error: create SSH session: ssh: rejected: administratively prohibited "
     "(\\x1b]0;owned\\x07\\x1b[1ANo\\x0dPassword: )", []),
])
def test_piped_shell_failures(run_vx, options, error, requests):
    with ps.ScriptServer(**options) as s:
        r = run_vx(script_args(s.port), input=b"exit\n")
        assert r.returncode == 1
        assert last_line(r) == error
        assert s.record.requests == requests
