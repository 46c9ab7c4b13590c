#!/usr/bin/python3
"""Demonstration: logs in to a throwaway OpenSSH server on 127.0.0.1.

Usage: scripts/demo.py <path to vexlo-ssh>

Starts sshd with host keys made for this run in a temporary folder, trusts its host key on
first use (-accept-new, into a temporary known-hosts file), runs a remote command, runs it
again to show that the host is now known, and, when standard input is a terminal, opens an
interactive shell. The server is stopped at the end, whatever happens.
"""
import os
import shlex
import subprocess
import sys
import tempfile
import termios

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import servers  # noqa: E402

COMMAND_LIMIT = 60       # seconds for each remote command
SHELL_LIMIT = 15 * 60    # seconds for the interactive shell


def show(text):
    print("\n\033[1m== %s\033[0m" % text if sys.stdout.isatty() else "\n== %s" % text, flush=True)


def run(argv, limit, **kwargs):
    printable = " ".join(("'***'" if i > 0 and argv[i - 1] == "-password" else shlex.quote(a))
                         for i, a in enumerate(argv))
    print("$ " + printable, flush=True)
    try:
        return subprocess.run(argv, timeout=limit, **kwargs).returncode
    except subprocess.TimeoutExpired:
        print("(stopped after %d seconds)" % limit, flush=True)
        return None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: demo.py <path to vexlo-ssh>")
    binary = sys.argv[1]
    if os.geteuid() != 0:
        sys.exit("demo.py needs root to start sshd and create the test user %s" % servers.TEST_USER)

    work = tempfile.mkdtemp(prefix="vx-demo-")
    known_hosts = os.path.join(work, "known_hosts")
    server = servers.Sshd()
    server.start()
    try:
        target = "%s@127.0.0.1:%d" % (servers.TEST_USER, server.port)
        base = [binary, "-known-hosts", known_hosts, "-password", servers.TEST_PASSWORD]
        show("OpenSSH sshd on 127.0.0.1:%d, throwaway host keys in %s" % (server.port, server.dir))

        show("first login: the new host key is trusted and saved (-accept-new)")
        run(base + ["-accept-new", "-command", "uname -a; id", target], COMMAND_LIMIT,
            stdin=subprocess.DEVNULL)
        with open(known_hosts) as f:
            print("known-hosts file now holds:\n  " + "  ".join(f.readlines()), end="", flush=True)

        show("second login: the host is known; the remote exit status is reported")
        rc = run(base + ["-command", "echo hello from $(hostname); exit 3", target], COMMAND_LIMIT,
                 stdin=subprocess.DEVNULL)
        print("(exit status %s)" % rc, flush=True)

        show("standard input goes to the remote command")
        run(base + ["-command", "tr a-z A-Z", target], COMMAND_LIMIT,
            input=b"this line was typed locally\n")

        if sys.stdin.isatty():
            show("interactive shell (type exit to leave; at most %d minutes)" % (SHELL_LIMIT // 60))
            # The program restores the terminal itself; this covers its being stopped at the limit.
            saved = termios.tcgetattr(sys.stdin.fileno())
            try:
                run(base + [target], SHELL_LIMIT)
            finally:
                termios.tcsetattr(sys.stdin.fileno(), termios.TCSADRAIN, saved)
        else:
            show("standard input is not a terminal: no interactive shell")
    finally:
        server.stop()
        subprocess.run(["rm", "-rf", work], check=False)
        show("server stopped")


if __name__ == "__main__":
    main()
