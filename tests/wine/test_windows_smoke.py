"""vexlo-ssh.exe under Wine: what needs no console."""
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from test_cli import HELP, USAGE  # noqa: E402

from conftest import exe_path  # noqa: E402

MISSING_TARGET = "Error: missing target; use vexlo-ssh.exe [user@]host\n"


def test_help(wine):
    res = wine(["-help"])
    assert (res.returncode, res.out, res.err) == (0, HELP, "")


def pe_machine(path):
    """The machine field of the executable's PE header: 0x8664 x86-64, 0x14c x86."""
    with open(path, "rb") as f:
        header = f.read(4096)
    pe = int.from_bytes(header[0x3C:0x40], "little")
    assert header[pe:pe + 4] == b"PE\0\0"
    return int.from_bytes(header[pe + 4:pe + 6], "little")


def test_version(wine):
    arch = {0x8664: "amd64", 0x14C: "386"}[pe_machine(exe_path())]
    res = wine(["-version"])
    assert (res.returncode, res.out, res.err) == (0, "Vexlo SSH 1.0.0 (windows/%s)\n" % arch, "")


def test_flag_error(wine):
    res = wine(["-port", "0x"])
    message = 'invalid value "0x" for flag -port: parse error'
    assert res.returncode == 1
    assert res.out == ""
    assert res.err == message + "\n" + USAGE + "Error: " + message + "\n"

    res = wine(["-h"])
    assert (res.returncode, res.err) == (1, USAGE + "Error: flag: help requested\n")


def test_missing_target_with_piped_input(wine):
    res = wine([], input=b"root@host\n")
    assert (res.returncode, res.out, res.err) == (1, "", MISSING_TARGET)


def test_user_prompt_from_pipe(wine):
    res = wine(["-insecure", "-password", "x", "127.0.0.1:1"], input=b"\r\n")
    assert (res.returncode, res.out, res.err) == (1, "User: ", "Error: user cannot be empty\n")


def test_known_hosts_file_and_refused_connection(wine, tmp_path):
    # Prepares the known-hosts file through the Windows file calls (directories created,
    # file opened append-only), then fails to connect to an unused loopback port.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # Non-ASCII text in an argument and in a path survives (wide command line, wide file calls).
    kh = tmp_path / "new dir \u00e4\u20ac" / "kh"
    res = wine(["-known-hosts", "Z:" + str(kh).replace("/", "\\"), "-accept-new",
                "-password", "x", "-command", "true", "u@127.0.0.1:%d" % port])
    assert res.returncode == 1
    assert res.out == ""
    lines = res.err.splitlines()
    assert lines[-2] == "Connecting to 127.0.0.1:%d..." % port, res.err
    assert lines[-1].startswith("Error: connect to 127.0.0.1:%d: " % port), res.err
    assert kh.exists() and kh.stat().st_size == 0
