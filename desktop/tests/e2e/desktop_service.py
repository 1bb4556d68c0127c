"""A real korvald for the desktop commands, and quillon-cmd calling them as
the page does. korvald runs in a process group of its own so that it and
everything it started can be ended together on every path."""
import json
import os
import signal
import subprocess
import time

from korvald_process import KORVALD, Korvald, alive, descendants, wait_for  # noqa: F401 (re-exported)

QUILLON_CMD = os.environ["QUILLON_CMD"]


def program_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return ""


def kill_group(proc):
    """Ends a process started with start_new_session and its whole group."""
    if proc is None:
        return
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


class DesktopKorvald(Korvald):
    """korvald (console mode) with a home folder for the desktop side."""

    def __init__(self, env=None, program=None):
        super().__init__(env=env, program=program)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)

    def start_console(self):
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen([self.program, "-interactive"] + self.args, env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                         start_new_session=True)
        self.wait_listening()
        return self

    def desktop_env(self):
        """What quillon-cmd runs with: the service's port, a home of its own."""
        env = dict(os.environ)
        env.update({"KORVALD_PORT": str(self.port), "HOME": self.home, "TMPDIR": self.tmp,
                    "LOCALAPPDATA": os.path.join(self.home, "local"), "WINDOWS_TOOLS_DIR": self.env["WINDOWS_TOOLS_DIR"],
                    "STAND_IN_LOG": os.path.join(self.dir, "desktop-tools.log")})
        return env

    def call(self, name, args=None, timeout=60):
        """quillon-cmd call NAME JSON: (answer, None) or (None, error text)."""
        out = subprocess.run([QUILLON_CMD, "call", name, json.dumps(args or {})], env=self.desktop_env(),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                             start_new_session=True)
        if out.returncode == 0:
            return json.loads(out.stdout), None
        return None, out.stderr.strip()

    def session(self):
        """A running quillon-cmd session; the caller ends it with kill_group."""
        return subprocess.Popen([QUILLON_CMD, "session"], env=self.desktop_env(), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1,
                                start_new_session=True)

    def cleanup(self):
        if self.proc:
            kill_group(self.proc)
        super().cleanup()


def poll(fetch, accept, timeout, what):
    """Calls `fetch` until `accept` takes its value; the last value on timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = fetch()
        if accept(last):
            return last
        time.sleep(0.25)
    raise AssertionError("timed out waiting for %s; last: %r" % (what, last))
