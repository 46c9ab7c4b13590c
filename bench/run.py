#!/usr/bin/python3
"""Throughput, latency and memory of vexlo-ssh next to the OpenSSH client, in one run.

Both clients talk to the same throwaway sshd on 127.0.0.1 with the same key; the cipher is
forced on the server side so both negotiate it. Results are ratios (vexlo / OpenSSH) and are
printed as a Markdown table for docs/performance.md. This is a benchmark, not a test: it
asserts nothing about speed.

Usage: bench/run.py [--bin build/linux/vexlo-ssh] [--mib 512] [--rounds 3]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import servers  # noqa: E402

CIPHERS = ["aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
           "aes128-ctr", "aes256-ctr"]


def timed(cmd, stdin=subprocess.DEVNULL):
    """Runs cmd; returns (seconds, peak RSS in KiB, exit status)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd[0], proc.returncode, err[-500:]))
    return elapsed, usage.ru_maxrss


def clients(bin_path, key, port):
    user_host = "%s@127.0.0.1" % servers.TEST_USER
    vexlo = lambda command: [bin_path, "-insecure", "-key", key, "-port", str(port), "-command",
                             command, user_host]
    openssh = lambda command: ["ssh", "-q", "-i", key, "-p", str(port), "-o", "BatchMode=yes",
                               "-o", "StrictHostKeyChecking=no", "-o",
                               "UserKnownHostsFile=/dev/null", user_host, command]
    return {"vexlo-ssh": vexlo, "OpenSSH ssh": openssh}


def best_of(rounds, fn):
    results = [fn() for _ in range(rounds)]
    return min(r[0] for r in results), max(r[1] for r in results)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "linux", "vexlo-ssh"))
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    size = args.mib * 1024 * 1024
    work = tempfile.mkdtemp(prefix="vx-bench-")
    key = servers.keygen(os.path.join(work, "id_ed25519"), "ed25519")
    upload = os.path.join(work, "upload.bin")
    with open(upload, "wb") as f:
        f.truncate(size)

    rows = []
    for cipher in CIPHERS:
        with servers.Sshd(options={"Ciphers": cipher},
                          authorized_keys=[servers.read_pub(key)]) as sshd:
            c = clients(args.bin, key, sshd.port)
            figures = {}
            for name, make in c.items():
                down = best_of(args.rounds, lambda: timed(make("head -c %d /dev/zero" % size)))

                def up():
                    with open(upload, "rb") as f:
                        return timed(make("cat > /dev/null"), stdin=f)

                upl = best_of(args.rounds, up)
                figures[name] = (size / down[0] / 2**20, size / upl[0] / 2**20, max(down[1], upl[1]))
            v, o = figures["vexlo-ssh"], figures["OpenSSH ssh"]
            rows.append("| %s | %.0f | %.0f | %.2f | %.0f | %.0f | %.2f |" % (
                cipher, v[0], o[0], v[0] / o[0], v[1], o[1], v[1] / o[1]))

    with servers.Sshd(authorized_keys=[servers.read_pub(key)]) as sshd:
        c = clients(args.bin, key, sshd.port)
        lat = {}
        mem = {}
        for name, make in c.items():
            samples = [timed(make("true")) for _ in range(10)]
            lat[name] = statistics.median(s[0] for s in samples) * 1000
            mem[name] = max(s[1] for s in samples)

    print("Download/upload of %d MiB, MiB/s (best of %d):\n" % (args.mib, args.rounds))
    print("| cipher | vexlo down | ssh down | ratio | vexlo up | ssh up | ratio |")
    print("|---|---|---|---|---|---|---|")
    print("\n".join(rows))
    print("\nHandshake-to-exit latency of `true` (median of 10): vexlo-ssh %.1f ms, OpenSSH %.1f ms,"
          " ratio %.2f" % (lat["vexlo-ssh"], lat["OpenSSH ssh"], lat["vexlo-ssh"] / lat["OpenSSH ssh"]))
    print("Peak RSS of a short command: vexlo-ssh %d KiB, OpenSSH %d KiB" % (
        mem["vexlo-ssh"], mem["OpenSSH ssh"]))
    exe = os.path.join(ROOT, "build", "windows", "vexlo-ssh.exe")
    if os.path.exists(exe):
        print("Static Windows executable: %d bytes" % os.path.getsize(exe))


if __name__ == "__main__":
    main()
