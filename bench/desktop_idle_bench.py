#!/usr/bin/python3
"""What quillon-desktop costs while nobody touches it, each figure beside an
anchor measured in the same run and the ratio (min / median / max of the
runs).

    sudo bench/desktop_idle_bench.py window  [--runs N] [--seconds S] [--cpus LIST]
    sudo bench/desktop_idle_bench.py memory  [--runs N] [--idle-seconds S]
    sudo bench/desktop_idle_bench.py polling [--runs N] [--seconds S]

window: CPU over S idle seconds (30) on the sign-in screen, on the
  dashboard disconnected and on the dashboard connected: of the main
  window's web process (and of each of its threads, with its wake-ups), of
  the program's own process and of its whole tree. Beside it over the same
  seconds run four bare WebKitGTK programs with the program's web settings
  (blank; a request every 60 s; a one-second clock; the clock and a request
  every 3 s), each with the traffic updater's round of every second (a
  widget window served by the same web process, one status call to the same
  korvald on a shared connection, the interface counters, the widget shown
  and its script evaluated); each screen is compared with the one that does
  what that screen must do.
memory: PSS and resident memory of the program's whole process tree (main
  window and traffic widget shown, sign-in screen) against a bare WebKitGTK
  program with the program's web settings showing the same page; then the tree's growth over S idle seconds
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
--cpus 5,6,7 keeps the benchmark and everything it starts on those CPUs
(others' work on a shared machine may still run there); the load average
is printed at the start and the end of each run.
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

from bench_processes import (cpu_seconds, ended_children_seconds, name_of, start_xvfb, thread_use, threads, tree,
                             tree_cpu_seconds)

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


STATE_PROBE = ("(async function(){" + PRELUDE + "var s=await state();"
               "report('state',{state:s.vpnState,orb:document.getElementById('vpn-orb').className});})()")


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

    def expect_state(self, expected):
        """A measurement counts only for the screen it was meant for: a
        connection that went to reconnecting meanwhile is another screen."""
        got = self.ask("state", STATE_PROBE)
        if got.get("state") != expected or got.get("orb") != "vpn-orb " + expected:
            raise RuntimeError(f"the dashboard was {got} at the end of the measurement, not {expected}")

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
        os.environ["KORVALD_RECORDED_REACH_BIN"] = os.path.join(self.build, "tests/korvald_recorded_reach")
        os.environ["STAND_IN_DIR"] = os.path.join(self.build, "stand-ins")
        sys.path[:0] = [os.path.join(self.build, "generated/python"), os.path.join(ROOT, "daemon/tests")]
        from korvald_process import Korvald
        # Info level, as the service runs.
        self.korvald = Korvald(extra_args=("-log-level", "info"))
        # The service checks each tunnel through the engine's controller;
        # without an answer it reports the tunnel reconnecting after three
        # checks, and the dashboard shows a connection being made again, not
        # an idle one. The stand-in engine answers the check with this delay.
        delay_file = self.path("engine-delay")
        with open(delay_file, "w") as f:
            f.write("20\n")
        engine = json.loads(self.korvald.env["STAND_IN_ENGINE"])
        self.korvald.env["STAND_IN_ENGINE"] = json.dumps(engine | {"delay_file": delay_file})
        self.korvald.start_console()
        # Its console output is not read by anyone else: keep the pipe empty.
        threading.Thread(target=lambda out: [None for _ in out], args=(self.korvald.proc.stdout,),
                         daemon=True).start()

    def anchor(self, tag, page=False, options=()):
        argv = [self.anchor_bin] + (["--page", PAGES] if page else []) + list(options)
        env = self.base_env(tag)
        if self.korvald:
            env["KORVALD_PORT"] = str(self.korvald.port)
        program = Program(argv, env, self.path(f"anchor-{tag}.err"), stdin=False)
        if not program.wait_for("READY", 120):
            program.stop()
            with open(self.path(f"anchor-{tag}.err"), errors="replace") as f:
                said = f.read()[-2000:]
            raise RuntimeError(f"the anchor did not load its page (exit status {program.proc.returncode}); it said:\n"
                               + said)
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
    aim = f"; goal: ratio at most {goal}" if goal else ""
    print(f"\n{title}  (min / median / max of {len(rows[0][1])} runs{aim})")
    width = max(28, *(len(name) for name, _, _ in rows))
    print(f"  {'':{width}} {'figure ' + unit:>26}   {'anchor ' + unit:>26}   {'ratio':>26}")
    for name, figures, anchors in rows:
        ratios = [f / a if a > 0 else float("inf") for f, a in zip(figures, anchors)]
        print(f"  {name:{width}} {spread(figures)}   {spread(anchors)}   {spread(ratios)}")


def settle(seconds=5):
    """Start-up work and the state change's own motion are not measured."""
    time.sleep(seconds)


# The anchors of the window benchmark: each does the least that one screen
# must do, beside the traffic updater's round that every screen has.
# name: (what it does, webkit_anchor options)
ANCHORS = {
    "blank": ("blank page", ["--updater"]),
    "checks": ("page with a request every 60 s", ["--poll", "60000", "--updater"]),
    "clock": ("one-second clock", ["--clock", "--updater"]),
    "clock+poll": ("one-second clock, a request every 3 s", ["--clock", "--poll", "3000", "--updater"]),
}
# Each screen against the anchor that does what it must: the sign-in screen
# shows a still page; the dashboard asks for unread messages once a minute;
# connected, it counts the connection's time every second and asks for the
# tunnel's status every 3 s.
SCREENS = (("sign-in screen", "blank"), ("dashboard, disconnected", "checks"),
           ("dashboard, connected", "clock+poll"))


class Reading:
    """CPU of a program at one moment: its web process, its web process's
    threads, its own process and its whole tree."""

    def __init__(self, root, web):
        self.root, self.web = root, web
        self.web_seconds = cpu_seconds(web)
        self.threads = threads(web)
        self.own_seconds = cpu_seconds(root) + ended_children_seconds(root)
        self.tree_seconds = tree_cpu_seconds(root)
        self.at = time.monotonic()

    def since(self, start):
        """{web, own, tree: % of one core; threads: {name: (%, wake-ups/s)}}."""
        seconds = self.at - start.at
        return {"web": 100 * (self.web_seconds - start.web_seconds) / seconds,
                "own": 100 * (self.own_seconds - start.own_seconds) / seconds,
                "tree": 100 * (self.tree_seconds - start.tree_seconds) / seconds,
                "threads": thread_use(start.threads, self.threads, seconds)}


def measure_side_by_side(roots, seconds):
    """What each program of `roots` ({name: pid}) used over the same seconds."""
    webs = {name: web_process(pid) for name, pid in roots.items()}
    start = {name: Reading(pid, webs[name]) for name, pid in roots.items()}
    time.sleep(seconds)
    return {name: Reading(pid, webs[name]).since(start[name]) for name, pid in roots.items()}


def thread_table(screen, runs, anchor):
    """Per thread name of the web process: median CPU and wake-ups over the
    runs, the program's beside the anchor's."""
    names = sorted({n for run in runs for n in run["program"]["threads"]} |
                   {n for run in runs for n in run[anchor]["threads"]},
                   key=lambda n: -statistics.median(run["program"]["threads"].get(n, (0, 0))[0] for run in runs))
    print(f"\n  {screen}: threads of the web process (median of {len(runs)} runs), against the "
          f"{ANCHORS[anchor][0]}")
    print(f"    {'thread':18} {'CPU %':>8} {'anchor':>8} {'wake-ups/s':>11} {'anchor':>8}")
    for name in names:
        mine = [run["program"]["threads"].get(name, (0, 0)) for run in runs]
        theirs = [run[anchor]["threads"].get(name, (0, 0)) for run in runs]
        cpu, wakes = statistics.median(m[0] for m in mine), statistics.median(m[1] for m in mine)
        cpu_a, wakes_a = statistics.median(t[0] for t in theirs), statistics.median(t[1] for t in theirs)
        if max(cpu, cpu_a) < 0.001 and max(wakes, wakes_a) < 0.05:
            continue
        print(f"    {name:18} {cpu:8.3f} {cpu_a:8.3f} {wakes:11.1f} {wakes_a:8.1f}")


def load_text():
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg())


def run_window(bench, args):
    results = {screen: [] for screen, _ in SCREENS}
    for run in range(args.runs):
        print(f"run {run + 1}: start, {load_text()}", flush=True)
        anchors = {name: bench.anchor(f"w{run}-{name}", options=options)
                   for name, (_, options) in ANCHORS.items()}
        desktop = Desktop(bench, f"w{run}")
        try:
            def measure(screen, anchor, expect_state=None):
                # The state change's own motion plays once and is not what
                # is measured.
                settle(12)
                roots = {"program": desktop.host.pid} | {name: a.pid for name, a in anchors.items()}
                got = measure_side_by_side(roots, args.seconds)
                if expect_state:
                    desktop.expect_state(expect_state)
                results[screen].append(got)
                print(f"run {run + 1}: {screen:24} web process {got['program']['web']:6.3f} % "
                      f"(anchor {got[anchor]['web']:6.3f} %), tree {got['program']['tree']:6.3f} % "
                      f"(anchor {got[anchor]['tree']:6.3f} %), own process {got['program']['own']:6.3f} %",
                      flush=True)

            measure(*SCREENS[0])
            desktop.sign_in()
            measure(*SCREENS[1], "disconnected")
            desktop.connect()
            measure(*SCREENS[2], "connected")
            desktop.disconnect()
        finally:
            desktop.stop()
            for a in anchors.values():
                a.stop()
        print(f"run {run + 1}: end, {load_text()}", flush=True)

    def rows(part):
        # The connected dashboard also against the clock alone: what the
        # poll adds on each side.
        pairs = list(SCREENS) + [(SCREENS[2][0], "clock")]
        return [(f"{screen} / {anchor}", [r["program"][part] for r in results[screen]],
                 [r[anchor][part] for r in results[screen]]) for screen, anchor in pairs]

    print("\nAnchors, each with the traffic updater's round: " +
          "; ".join(f"{name}: {text}" for name, (text, _) in ANCHORS.items()))
    print_table("Idle main window: CPU of the web process, % of one core", "%", rows("web"), "1.5")
    print_table("The whole program tree (the program, its web and network processes, every child), % of one core",
                "%", rows("tree"), "2")
    print_table("The program's own process (children that ended included), against the anchor's own process", "%",
                rows("own"), None)
    for screen, anchor in SCREENS:
        thread_table(screen, results[screen], anchor)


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


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", choices=("window", "memory", "polling"))
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder")
    parser.add_argument("--runs", type=int, default=5, help="runs (default 5)")
    parser.add_argument("--seconds", type=float, help="measured seconds (window 30, polling 60)")
    parser.add_argument("--idle-seconds", type=float, default=60, help="memory: idle seconds watched for growth")
    parser.add_argument("--cpus", help="CPUs to keep the benchmark on, as taskset takes them: 5,6,7 or 5-7")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cpus and not args.inside:
        os.sched_setaffinity(0, cpu_list(args.cpus))
        print(f"on CPUs {sorted(os.sched_getaffinity(0))} of {os.cpu_count()}; {load_text()}", flush=True)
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
