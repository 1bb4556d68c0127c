#!/usr/bin/python3
"""What quillon-desktop costs while nobody touches it, each figure beside an
anchor measured in the same run and the ratio (min / median / max of the
runs).

    sudo bench/desktop_idle_bench.py window  [--runs N] [--seconds S]
    sudo bench/desktop_idle_bench.py memory  [--runs N] [--idle-seconds S]
    sudo bench/desktop_idle_bench.py polling [--runs N] [--seconds S]

window: CPU of the main window's web process over S idle seconds (30) on
  the sign-in screen, on the dashboard disconnected and on the dashboard
  connected, against a bare WebKitGTK window showing a blank page that runs
  beside it over the same seconds.
memory: PSS and resident memory of the program's whole process tree (main
  window and traffic widget shown, sign-in screen) against a bare WebKitGTK
  program showing the same page; then the tree's growth over S idle seconds
  (60; 600 for the ten-minute run).
polling: korvald's CPU over S seconds (60) with a tunnel up, alone and then
  with the desktop program signed in, on the dashboard and polling it.

The desktop program is the shell's test host: quillon-desktop as it is
built, plus the line channel through which the benchmark signs in and
clicks. Everything runs in a network namespace of its own (only loopback;
needs root) under a private Xvfb with software rendering, with HOME and the
data folders in a temporary folder, the Windows tools from the stand-ins,
the pages' fixture backend on loopback, and korvald with the stand-in
sing-box. Every process started here is ended and the folder removed.
"""

import argparse
import json
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_processes import cpu_seconds, name_of, start_xvfb, tree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURE_SERVER = os.path.join(ROOT, "desktop/tests/window_e2e/fixture_server.mjs")
PAGES = os.path.join(ROOT, "desktop/ui/dist")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
WEB_PROCESS = "WebKitWebProces"  # /proc/PID/comm keeps 15 characters

# ---- processes --------------------------------------------------------------


def memory_kib(pid):
    """(PSS, resident) of `pid` in KiB."""
    pss = rss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return pss, rss


def tree_memory_kib(pid):
    pairs = [memory_kib(p) for p in tree(pid)]
    return sum(p for p, _ in pairs), sum(r for _, r in pairs)


def web_process(pid):
    """The largest web process below `pid`: the main window's."""
    found = [p for p in tree(pid) if name_of(p) == WEB_PROCESS]
    if not found:
        raise RuntimeError(f"no web process below {pid}")
    return max(found, key=lambda p: memory_kib(p)[1])


def cpu_percent(pids, seconds):
    """CPU of each of `pids` as a share of one core over `seconds`."""
    start = {p: cpu_seconds(p) for p in pids}
    began = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - began
    return [100 * (cpu_seconds(p) - start[p]) / elapsed for p in pids]


class Program:
    """A child in a process group of its own, its output read line by line."""

    def __init__(self, argv, env, log_path, stdin=True):
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.log, start_new_session=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode(errors="replace").rstrip("\n"))

    @property
    def pid(self):
        return self.proc.pid

    def send(self, line):
        self.proc.stdin.write((line.replace("\n", " ") + "\n").encode())
        self.proc.stdin.flush()

    def wait_for(self, prefix, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line.startswith(prefix):
                return line

    def stop(self):
        if self.proc.poll() is None:
            # Its own group: the web-view helpers get the signal too.
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


# ---- the page's steps -------------------------------------------------------

# Waiting for a condition, the page's own state and a report by name.
PRELUDE = (
    "var q=window.__QUILLON__;"
    "async function until(f,ms){var end=Date.now()+(ms||30000);"
    "while(!(await f())){if(Date.now()>end)throw new Error('timed out: '+f);await new Promise(r=>setTimeout(r,100));}}"
    "async function state(){var s=document.querySelector('script[type=\"module\"]');"
    "var m=await import(s.src);return m.getAppState();}"
    "function report(name,o){o.name=name;q.invoke('test_report',o);}")


def step(name, body):
    """A step sent again and again until it reports: a page that is still
    loading misses a script, and the flag keeps a second copy from running
    while the first one does."""
    return ("(async function(){if(window.__bench_" + name.replace("-", "_") + ")return;window.__bench_" +
            name.replace("-", "_") + "=1;" + PRELUDE + "try{" + body + "}catch(e){report('" + name +
            "',{error:String(e)});}})()")


# A document that is about to be replaced carries a mark and does not answer.
PAGE_PROBE = ("(function(){var q=window.__QUILLON__;if(!q||document.readyState!=='complete'||window.__bench_leaving)"
              "return;"
              "q.invoke('test_report',{name:'page',api:localStorage.getItem('quillon_api_base')});})()")

SIGN_IN = step(
    "signed-in",
    "await until(()=>document.getElementById('login-email'));"
    "function fill(id,v){var e=document.getElementById(id);e.value=v;"
    "e.dispatchEvent(new Event('input',{bubbles:true}));}"
    "fill('login-email','ann@example.com');fill('login-password','pw');"
    "document.getElementById('login-btn').click();"
    # The login screen is fixed over the app, so it has no offset parent.
    "await until(()=>getComputedStyle(document.getElementById('login-screen')).display==='none');"
    "report('signed-in',{});")

CONNECT = step(
    "connected",
    # The list may arrive after the first visit: visit again until it shows.
    "await until(()=>document.querySelector('.server-card[data-server-id=\"de-1\"]')||"
    "void document.querySelector('.nav-item[data-page=\"servers\"]').click(),45000);"
    "document.querySelector('.server-card[data-server-id=\"de-1\"]').click();"
    "document.querySelector('.nav-item[data-page=\"dashboard\"]').click();"
    "document.getElementById('vpn-orb').click();"
    "await until(async()=>(await state()).vpnState==='connected',60000);"
    "report('connected',{orb:document.getElementById('vpn-orb').className});")

DISCONNECT = step(
    "disconnected",
    "document.getElementById('vpn-orb').click();"
    "await until(async()=>(await state()).vpnState==='disconnected',60000);"
    "report('disconnected',{});")


class Desktop:
    """The desktop program on the display, its page pointed at the backend."""

    def __init__(self, bench, tag, signs_in=True):
        self.bench = bench
        self.host = Program([bench.host], bench.desktop_env(tag), bench.path(f"host-{tag}.err"))
        if not self.host.wait_for("READY", 60):
            raise RuntimeError("the desktop program did not start; see " + bench.path(f"host-{tag}.err"))
        self.ask("page", PAGE_PROBE)
        if not signs_in:
            return
        # The pages were built for the real backend: store the fixture's
        # address and load again.
        self.host.send("eval main window.__bench_leaving=1;localStorage.setItem('quillon_api_base','" +
                       bench.api_base + "');location.reload()")
        for _ in range(30):
            if self.ask("page", PAGE_PROBE).get("api") == bench.api_base:
                break
        else:
            raise RuntimeError("the page did not take the fixture backend's address")

    def ask(self, name, script, seconds=60):
        """Evaluates `script` in the main page until a report `name` comes."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.host.send("eval main " + script)
            line = self.host.wait_for("REPORT ", 2)
            if not line:
                continue
            try:
                report = json.loads(line[len("REPORT "):])
            except ValueError:
                continue
            if report.get("name") == name:
                if "error" in report:
                    raise RuntimeError(f"{name}: {report['error']}")
                return report
        raise RuntimeError(f"no report {name} from the page")

    def sign_in(self):
        self.ask("signed-in", SIGN_IN, 90)

    def connect(self):
        self.ask("connected", CONNECT, 120)

    def disconnect(self):
        self.ask("disconnected", DISCONNECT, 120)

    def stop(self):
        self.host.stop()


# ---- the set-up -------------------------------------------------------------


class Bench:
    """Xvfb, the fixture backend and korvald for one benchmark command."""

    def __init__(self, args):
        self.args = args
        self.build = args.build
        self.host = os.path.join(self.build, "tests/quillon_shell_test_host")
        self.anchor_bin = os.path.join(self.build, "bench/webkit_anchor")
        for program in (self.host, self.anchor_bin, os.path.join(self.build, "bin/korvald")):
            if not os.access(program, os.X_OK):
                sys.exit(f"{program} is not built")
        self.dir = tempfile.mkdtemp(prefix="quillon-idle-bench-")
        os.chmod(self.dir, 0o755)
        self.processes = []
        self.korvald = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def base_env(self, tag):
        home = self.path(f"home-{tag}")
        os.makedirs(home, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND", "DBUS"))}
        env.update(DISPLAY=self.display, HOME=home, XDG_RUNTIME_DIR=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   LIBGL_ALWAYS_SOFTWARE="1", GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        return env

    def desktop_env(self, tag):
        env = self.base_env(tag)
        env.update(LOCALAPPDATA=os.path.join(env["HOME"], "local"),
                   WINDOWS_TOOLS_DIR=os.path.join(self.build, "stand-ins"),
                   STAND_IN_LOG=self.path(f"tools-{tag}.log"), STAND_IN_RULES="",
                   WINDOWS_REGISTRY_DIR=self.path(f"registry-{tag}"),
                   INTERNET_SETTINGS_LOG=self.path(f"internet-{tag}.log"),
                   KORVALD_PORT=str(self.korvald.port) if self.korvald else "50051")
        return env

    def start(self, with_service):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        self.xvfb, self.display = start_xvfb()
        if with_service:
            backend = self.keep(Program(["/usr/bin/node", FIXTURE_SERVER], dict(os.environ),
                                        self.path("backend.err")))
            line = backend.wait_for("PORT ", 30)
            if not line:
                raise RuntimeError("the fixture backend did not start")
            self.api_base = f"http://127.0.0.1:{line.split()[1]}/api/v1"
            self._start_korvald()
        else:
            self.api_base = "http://127.0.0.1:9/api/v1"

    def keep(self, program):
        self.processes.append(program)
        return program

    def _start_korvald(self):
        os.environ["KORVALD_BIN"] = os.path.join(self.build, "bin/korvald")
        os.environ["STAND_IN_DIR"] = os.path.join(self.build, "stand-ins")
        sys.path[:0] = [os.path.join(self.build, "generated/python"), os.path.join(ROOT, "daemon/tests")]
        from korvald_process import Korvald
        # Info level, as the service runs.
        self.korvald = Korvald(extra_args=("-log-level", "info"))
        self.korvald.start_console()
        # Its console output is not read by anyone else: keep the pipe empty.
        threading.Thread(target=lambda out: [None for _ in out], args=(self.korvald.proc.stdout,),
                         daemon=True).start()

    def anchor(self, tag, page=False):
        argv = [self.anchor_bin] + (["--page", PAGES] if page else [])
        program = Program(argv, self.base_env(tag), self.path(f"anchor-{tag}.err"), stdin=False)
        if not program.wait_for("READY", 60):
            program.stop()
            raise RuntimeError("the anchor did not load its page")
        return program

    def close(self):
        for program in reversed(self.processes):
            program.stop()
        if self.korvald:
            self.korvald.cleanup()
        if getattr(self, "xvfb", None):
            self.xvfb.terminate()
            self.xvfb.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- figures ------------------------------------------------------------------


def spread(values):
    return f"{min(values):8.2f} {statistics.median(values):8.2f} {max(values):8.2f}"


def print_table(title, unit, rows, goal):
    """rows: (name, figures, anchors) with one value per run."""
    print(f"\n{title}  (min / median / max of {len(rows[0][1])} runs; goal: ratio at most {goal})")
    print(f"  {'':28} {'figure ' + unit:>26}   {'anchor ' + unit:>26}   {'ratio':>26}")
    for name, figures, anchors in rows:
        ratios = [f / a if a > 0 else float("inf") for f, a in zip(figures, anchors)]
        print(f"  {name:28} {spread(figures)}   {spread(anchors)}   {spread(ratios)}")


def settle(seconds=5):
    """Start-up work and the state change's own motion are not measured."""
    time.sleep(seconds)


def run_window(bench, args):
    names = ("sign-in screen", "dashboard, disconnected", "dashboard, connected")
    figures = {n: [] for n in names}
    anchors = {n: [] for n in names}
    for run in range(args.runs):
        anchor = bench.anchor(f"w{run}")
        desktop = Desktop(bench, f"w{run}")
        try:
            pids = lambda: [web_process(desktop.host.pid), web_process(anchor.pid)]

            def measure(name):
                # The state change's own motion plays once and is not what
                # is measured.
                settle(12)
                figure, base = cpu_percent(pids(), args.seconds)
                figures[name].append(figure)
                anchors[name].append(base)
                print(f"run {run + 1}: {name:24} web process {figure:7.2f} %   anchor {base:6.2f} %", flush=True)

            measure(names[0])
            desktop.sign_in()
            measure(names[1])
            desktop.connect()
            measure(names[2])
            desktop.disconnect()
        finally:
            desktop.stop()
            anchor.stop()
    print_table("Idle main window: CPU of the web process, % of one core", "%",
                [(n, figures[n], anchors[n]) for n in names], "2")


def run_memory(bench, args):
    pss, rss, pss_anchor, rss_anchor, growth = [], [], [], [], []
    for run in range(args.runs):
        desktop = Desktop(bench, f"m{run}", signs_in=False)
        anchor = bench.anchor(f"m{run}", page=True)
        try:
            settle(10)
            (p, r), (pa, ra) = tree_memory_kib(desktop.host.pid), tree_memory_kib(anchor.pid)
            pss.append(p / 1024)
            rss.append(r / 1024)
            pss_anchor.append(pa / 1024)
            rss_anchor.append(ra / 1024)
            each = ", ".join(f"{name_of(q)} {memory_kib(q)[1] / 1024:.0f}" for q in tree(desktop.host.pid))
            print(f"run {run + 1}: PSS {p / 1024:6.1f} MiB (anchor {pa / 1024:6.1f}), resident {r / 1024:6.1f} MiB "
                  f"(anchor {ra / 1024:6.1f}); resident MiB by process: {each}", flush=True)
        finally:
            anchor.stop()
        try:
            if run == 0:
                # Idle growth: the tree's PSS sampled through the idle time,
                # the first third's median against the last third's.
                samples = []
                began = time.monotonic()
                while time.monotonic() - began < args.idle_seconds:
                    samples.append(tree_memory_kib(desktop.host.pid)[0] / 1024)
                    time.sleep(max(1.0, args.idle_seconds / 60))
                third = max(1, len(samples) // 3)
                first, last = statistics.median(samples[:third]), statistics.median(samples[-third:])
                growth = (first, last, min(samples), max(samples))
        finally:
            desktop.stop()
    print_table("Memory of the whole process tree (main window and widget shown), MiB", "MiB",
                [("PSS", pss, pss_anchor), ("resident", rss, rss_anchor)], "1.1 (PSS), 1.15 (resident)")
    first, last, low, high = growth
    print(f"\nIdle for {args.idle_seconds:.0f} s: PSS {first:.1f} MiB in the first third, {last:.1f} MiB in the last "
          f"third ({last - first:+.1f} MiB, {100 * (last - first) / first:+.1f} %); lowest {low:.1f}, highest {high:.1f}")


def run_polling(bench, args):
    from daemon.proto import daemon_pb2 as pb
    from korvald_process import RAW_SINGBOX_CONFIG
    client = bench.korvald.client()
    try:
        reply = client.ConnectTunnel(pb.ConnectRequest(server_id="singbox", protocol=pb.PROTOCOL_VLESS_REALITY,
                                                       raw_config=RAW_SINGBOX_CONFIG), timeout=30)
        if not reply.success:
            raise RuntimeError(f"ConnectTunnel failed: {reply}")
    finally:
        client.close()
    korvald = bench.korvald.proc.pid
    settle()
    alone, polled = [], []
    for run in range(args.runs):
        alone.append(cpu_percent([korvald], args.seconds)[0])
        desktop = Desktop(bench, f"p{run}")
        try:
            desktop.sign_in()
            settle()
            polled.append(cpu_percent([korvald], args.seconds)[0])
        finally:
            desktop.stop()
        print(f"run {run + 1}: korvald alone {alone[-1]:6.3f} %, with the desktop polling {polled[-1]:6.3f} %",
              flush=True)
        settle(2)
    print_table(f"korvald connected and idle for {args.seconds:.0f} s: CPU, % of one core", "%",
                [("with the desktop program", polled, alone)], "3")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", choices=("window", "memory", "polling"))
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder")
    parser.add_argument("--runs", type=int, default=5, help="runs (default 5)")
    parser.add_argument("--seconds", type=float, help="measured seconds (window 30, polling 60)")
    parser.add_argument("--idle-seconds", type=float, default=60, help="memory: idle seconds watched for growth")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.seconds is None:
        args.seconds = 60 if args.what == "polling" else 30
    if not args.inside:
        if os.geteuid() != 0:
            sys.exit("needs root: it runs in a network namespace of its own")
        os.execvp("unshare", ["unshare", "--net", "--", "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:] +
                  ["--inside"])
    bench = Bench(args)
    try:
        bench.start(with_service=args.what != "memory")
        {"window": run_window, "memory": run_memory, "polling": run_polling}[args.what](bench, args)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
