"""Windows smoke tests: vexlo-ssh.exe under Wine, in a throwaway Wine prefix in the build
directory. VX_BIN names the executable (default build/windows/vexlo-ssh.exe)."""
import os
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def wine_env():
    exe = exe_path()
    env = dict(os.environ)
    env["WINEDEBUG"] = "-all"
    env["WINEPREFIX"] = os.path.join(os.path.dirname(exe), "wineprefix")
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="  # no Mono/Gecko installers on first start
    # Wine turns the Unix arguments and terminal text into UTF-16 by the locale's encoding.
    env["LANG"] = env["LC_ALL"] = "C.UTF-8"
    return env


def exe_path():
    return os.path.abspath(os.environ.get("VX_BIN", os.path.join(ROOT, "build", "windows",
                                                                  "vexlo-ssh.exe")))


class Run:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    @property
    def out(self):
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")


@pytest.fixture(scope="session")
def wine():
    exe = exe_path()
    if not os.path.exists(exe):
        pytest.fail("Windows executable not found: %s (set VX_BIN)" % exe)
    env = wine_env()
    # Create the prefix once, so its start-up messages stay out of the runs under test.
    subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=False)

    def _run(args, input=b"", timeout=120):
        proc = subprocess.run(["wine", exe] + list(args), input=input, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, env=env)
        return Run(proc)

    yield _run
    # Let the prefix's server end by itself once its last client is gone.
    subprocess.run(["wineserver", "-w"], env=env, timeout=60, check=False)
