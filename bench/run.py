#!/usr/bin/python3
"""Throughput, CPU, memory and latency of vexlo-ssh next to the OpenSSH client, in one run.

Both clients talk to the same throwaway sshd on 127.0.0.1 with the same ed25519 key; the key
exchange, host key, cipher and MAC are forced on the server side so both negotiate the same
ones. Each figure is a median over --rounds runs in which the two clients alternate (the order
flips every round, so neither always runs on a warm cache). Every client run goes through
/usr/bin/time, so wall time, user and system CPU and peak RSS belong to the client process
itself and not to this Python script. This is a benchmark, not a test: it asserts nothing.

Results are ratios (vexlo-ssh / OpenSSH, lower is better), printed as Markdown for
docs/performance.md together with the machine, the versions, the date and the load.

Usage: bench/run.py [--bin build/linux/vexlo-ssh] [--mib 256] [--rounds 5]
                    [--cases down,up,latency] [--ciphers gcm,chacha,ctr-etm]
                    [--streams files|pipes] [--syscalls]
"""
import argparse
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import servers  # noqa: E402

KEX = "curve25519-sha256"
HOST_KEY = "ssh-ed25519"
# name -> (cipher, MAC or None)
CIPHERS = {
    "gcm": ("aes128-gcm@openssh.com", None),
    "chacha": ("chacha20-poly1305@openssh.com", None),
    "ctr-etm": ("aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
    "aes256-gcm": ("aes256-gcm@openssh.com", None),
    "aes256-ctr": ("aes256-ctr", "hmac-sha2-256-etm@openssh.com"),
}
TIME = "/usr/bin/time"


class Run:
    def __init__(self, wall, user, sys_, rss_kib):
        self.wall, self.user, self.sys, self.rss = wall, user, sys_, rss_kib

    @property
    def cpu(self):
        return self.user + self.sys


def measured(cmd, stdin_path=None, pipes=False):
    """Runs cmd under /usr/bin/time; the figures are those of cmd's own process. Standard
    output goes to /dev/null and standard input comes from the file, or with pipes=True both
    pass through a `cat` on the other end of a pipe."""
    with tempfile.NamedTemporaryFile(prefix="vx-bench-time-", mode="r") as out:
        helpers = []
        stdin, stdout = subprocess.DEVNULL, subprocess.DEVNULL
        if pipes:
            if stdin_path:
                helpers.append(subprocess.Popen(["cat", stdin_path], stdout=subprocess.PIPE))
                stdin = helpers[-1].stdout
            helpers.append(subprocess.Popen(["cat"], stdin=subprocess.PIPE,
                                            stdout=subprocess.DEVNULL))
            stdout = helpers[-1].stdin
        elif stdin_path:
            stdin = open(stdin_path, "rb")
        try:
            start = time.monotonic()
            proc = subprocess.run([TIME, "-o", out.name, "-f", "%U %S %M"] + cmd, stdin=stdin,
                                  stdout=stdout, stderr=subprocess.PIPE)
            wall = time.monotonic() - start
        finally:
            for f in (stdin, stdout):
                if f not in (subprocess.DEVNULL, None):
                    f.close()
            for h in helpers:
                h.wait()
        if proc.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (cmd[0], proc.returncode,
                                                       proc.stderr.decode(errors="replace")[-500:]))
        user, sys_, rss = out.read().split()[-3:]
    return Run(wall, float(user), float(sys_), int(rss))


def syscalls(cmd, stdin_path=None):
    """System calls of one run of cmd and all its threads, by name (strace -c -f)."""
    with tempfile.NamedTemporaryFile(prefix="vx-bench-strace-", mode="r") as out:
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        try:
            subprocess.run(["strace", "-f", "-c", "-o", out.name] + cmd, stdin=stdin,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        finally:
            if stdin_path:
                stdin.close()
        counts = {}
        for line in out.read().splitlines():
            parts = line.split()
            # "% time seconds usecs/call calls [errors] syscall"
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                counts[parts[-1]] = int(parts[3])
    return counts


def clients(bin_path, key, port):
    user_host = "%s@127.0.0.1" % servers.TEST_USER
    vexlo = lambda command: [bin_path, "-insecure", "-key", key, "-port", str(port), "-command",
                             command, user_host]
    # No configuration file: the system one would add GSSAPI attempts and environment passing.
    openssh = lambda command: ["ssh", "-F", "/dev/null", "-q", "-i", key, "-p", str(port),
                               "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                               "-o", "StrictHostKeyChecking=no", "-o", "UpdateHostKeys=no",
                               "-o", "UserKnownHostsFile=/dev/null", user_host, command]
    return [("vexlo-ssh", vexlo), ("ssh", openssh)]


def alternating(rounds, pair, fn):
    """fn(name, make) for both clients, order flipped every round; lists of Runs by name."""
    runs = {name: [] for name, _ in pair}
    for i in range(rounds):
        for name, make in (pair if i % 2 == 0 else pair[::-1]):
            runs[name].append(fn(name, make))
    return runs


def medians(runs):
    return Run(statistics.median(r.wall for r in runs), statistics.median(r.user for r in runs),
               statistics.median(r.sys for r in runs), statistics.median(r.rss for r in runs))


def server_options(cipher, mac):
    opts = {"KexAlgorithms": KEX, "HostKeyAlgorithms": HOST_KEY, "Ciphers": cipher}
    if mac:
        opts["MACs"] = mac
    return opts


def stripped_size(path):
    with tempfile.TemporaryDirectory() as d:
        copy = os.path.join(d, "exe")
        tool = "x86_64-w64-mingw32-strip" if path.endswith(".exe") else "strip"
        if shutil.which(tool) is None:
            return None
        subprocess.run([tool, "-o", copy, path], check=True)
        return os.path.getsize(copy)


def shared_libraries(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    return sorted(line.split()[0] for line in out.splitlines() if "=>" in line)


def first_line(cmd):
    try:
        p = subprocess.run(cmd, capture_output=True, text=True)
        return (p.stdout + p.stderr).strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


def describe_machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return ["- date: %s" % datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "- machine: %s, %d cores, Linux %s" % (cpu, os.cpu_count(), platform.release()),
            "- client: %s; server: %s; %s" % (first_line(["ssh", "-V"]),
                                              first_line(["dpkg-query", "-W", "openssh-server"]),
                                              first_line(["dpkg-query", "-W", "libgcrypt20"])),
            "- load average at start: %.2f %.2f %.2f" % os.getloadavg()]


def ratio(a, b):
    return a / b if b else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "linux", "vexlo-ssh"))
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cases", default="down,up,latency")
    ap.add_argument("--ciphers", default="gcm,chacha,ctr-etm")
    ap.add_argument("--streams", choices=("files", "pipes"), default="files",
                    help="files: input from a file, output to /dev/null; pipes: both through cat")
    ap.add_argument("--syscalls", action="store_true",
                    help="also count system calls per MiB of one run of each client (strace -c -f)")
    args = ap.parse_args()
    cases = args.cases.split(",")
    size = args.mib * 1024 * 1024
    work = tempfile.mkdtemp(prefix="vx-bench-")
    key = servers.keygen(os.path.join(work, "id_ed25519"), "ed25519")
    upload = os.path.join(work, "upload.bin")
    with open(upload, "wb") as f:
        f.truncate(size)

    print("\n".join(describe_machine()))
    print("- command: bench/run.py --mib %d --rounds %d --cases %s --ciphers %s --streams %s%s\n" % (
        args.mib, args.rounds, args.cases, args.ciphers, args.streams,
        " --syscalls" if args.syscalls else ""))

    transfer_rows, syscall_rows = [], []
    for short in args.ciphers.split(","):
        cipher, mac = CIPHERS[short]
        label = cipher + (" + " + mac if mac else "")
        with servers.Sshd(options=server_options(cipher, mac), host_keys=("ed25519",),
                          authorized_keys=[servers.read_pub(key)]) as sshd:
            pair = clients(args.bin, key, sshd.port)
            directions = []
            if "down" in cases:
                directions.append(("download", "head -c %d /dev/zero" % size, None))
            if "up" in cases:
                directions.append(("upload", "cat > /dev/null", upload))
            for direction, command, stdin_path in directions:
                runs = alternating(args.rounds, pair, lambda name, make: measured(
                    make(command), stdin_path, args.streams == "pipes"))
                v, o = medians(runs["vexlo-ssh"]), medians(runs["ssh"])
                transfer_rows.append(
                    "| %s %s | %.0f | %.0f | %.2f | %.2f (%.2f+%.2f) | %.2f (%.2f+%.2f) | %.2f "
                    "| %d | %d | %.2f |" % (
                        direction, label, args.mib / v.wall, args.mib / o.wall,
                        ratio(v.wall, o.wall), v.cpu, v.user, v.sys, o.cpu, o.user, o.sys,
                        ratio(v.cpu, o.cpu), v.rss, o.rss, ratio(v.rss, o.rss)))
                if args.syscalls:
                    counts = {name: syscalls(make(command), stdin_path) for name, make in pair}
                    for name in counts:
                        total = sum(counts[name].values())
                        top = sorted(counts[name].items(), key=lambda kv: -kv[1])[:4]
                        syscall_rows.append("| %s %s | %s | %.0f | %s |" % (
                            direction, label, name, total / args.mib,
                            ", ".join("%s %.0f" % (k, c / args.mib) for k, c in top)))

    if transfer_rows:
        print("Transfers of %d MiB; medians of %d alternating runs; CPU = user+sys seconds of the "
              "client process; RSS = peak resident set of the client process in KiB; ratios are "
              "vexlo-ssh / ssh:\n" % (args.mib, args.rounds))
        print("| case | vexlo MiB/s | ssh MiB/s | wall ratio | vexlo CPU s | ssh CPU s "
              "| CPU ratio | vexlo RSS | ssh RSS | RSS ratio |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        print("\n".join(transfer_rows))
    if syscall_rows:
        print("\nSystem calls per MiB (one run each, all threads):\n")
        print("| case | client | calls/MiB | most frequent (per MiB) |")
        print("|---|---|---|---|")
        print("\n".join(syscall_rows))

    if "latency" in cases:
        cipher = CIPHERS["gcm"][0]
        with servers.Sshd(options=server_options(cipher, None), host_keys=("ed25519",),
                          authorized_keys=[servers.read_pub(key)]) as sshd:
            pair = clients(args.bin, key, sshd.port)
            runs = alternating(max(args.rounds, 10), pair,
                               lambda name, make: measured(make("true")))
            v, o = medians(runs["vexlo-ssh"]), medians(runs["ssh"])
        print("\nConnect-to-exit of `true` (%s, %s, %s; median of %d alternating runs):\n" % (
            KEX, HOST_KEY, cipher, max(args.rounds, 10)))
        print("| | vexlo-ssh | ssh | ratio |")
        print("|---|---|---|---|")
        print("| wall ms | %.1f | %.1f | %.2f |" % (v.wall * 1000, o.wall * 1000, ratio(v.wall, o.wall)))
        print("| CPU ms | %.0f | %.0f | %.2f |" % (v.cpu * 1000, o.cpu * 1000, ratio(v.cpu, o.cpu)))
        print("| peak RSS KiB | %d | %d | %.2f |" % (v.rss, o.rss, ratio(v.rss, o.rss)))

    print("\nExecutables (stripped copies; the shared libraries each one loads):\n")
    print("| executable | stripped bytes | shared libraries |")
    print("|---|---|---|")
    exes = [("vexlo-ssh", args.bin), ("ssh", shutil.which("ssh"))]
    win = os.path.join(ROOT, "build", "windows", "vexlo-ssh.exe")
    if os.path.exists(win):
        exes.append(("vexlo-ssh.exe", win))
    for name, path in exes:
        size_b = stripped_size(path)
        libs = [] if path.endswith(".exe") else shared_libraries(path)
        print("| %s | %s | %s |" % (name, "?" if size_b is None else "{:,}".format(size_b),
                                    ", ".join(libs) if libs else "none"))
    print("\nLoad average at the end: %.2f %.2f %.2f" % os.getloadavg())
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
