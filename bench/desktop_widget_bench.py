#!/usr/bin/python3
"""CPU and resident memory of quillon-desktop while the traffic widget
updates, once with the tunnel down (the service not running, speeds from the
machine's interface counters) and once with it up (the commands' fake service answering
a connected status with traffic figures).

Runs in a network namespace of its own with only loopback, under a private
Xvfb, with HOME in a temporary folder and the Windows tools taken from the
stand-ins, so the program reaches nothing outside and changes nothing on
the machine. Needs root (for the namespace) and a built tree.

Usage: bench/desktop_widget_bench.py [--build DIR] [--seconds N]
Prints one line per scenario: CPU as a share of one core and resident
memory (at the end and the peak), for the program alone and for the program
with its web-view helper processes.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from bench_processes import name_of, start_xvfb, tree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKE_SERVICE = os.path.join(ROOT, "desktop/src/commands/testdata/fake_korvald.py")
CONNECTED = {"GetStatus": {"reply": {"state": "CONNECTION_STATE_CONNECTED",
                                     "traffic": {"upload_speed": "1536", "download_speed": "3145728"}}}}
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def usage(pid):
    """CPU seconds (user + system, own and reaped children) and RSS bytes."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/statm") as f:
            rss = int(f.read().split()[1]) * PAGE
    except OSError:
        return 0.0, 0
    cpu = sum(int(fields[i]) for i in (11, 12, 13, 14)) / TICKS
    return cpu, rss


def measure(program, env, seconds):
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        # Start-up (web views, first page load) is not what is measured.
        time.sleep(5)
        start = {p: usage(p)[0] for p in tree(proc.pid)}
        start_own = start[proc.pid]
        start_all = sum(start.values())
        peak_own = peak_all = 0
        began = time.monotonic()
        while time.monotonic() - began < seconds:
            time.sleep(1)
            pids = tree(proc.pid)
            peak_own = max(peak_own, usage(proc.pid)[1])
            peak_all = max(peak_all, sum(usage(p)[1] for p in pids))
        elapsed = time.monotonic() - began
        pids = tree(proc.pid)
        own_cpu, own_rss = usage(proc.pid)
        all_cpu = sum(usage(p)[0] for p in pids)
        all_rss = sum(usage(p)[1] for p in pids)
        if proc.poll() is not None:
            raise RuntimeError(f"quillon-desktop ended early with {proc.returncode}")
        each = []
        for p in pids:
            cpu, rss = usage(p)
            each.append(f"{name_of(p)} {100 * (cpu - start.get(p, 0)) / elapsed:.1f} % {rss / 2**20:.0f} MiB")
        return {
            "each": each,
            "cpu_own_pct": 100 * (own_cpu - start_own) / elapsed,
            "cpu_all_pct": 100 * (all_cpu - start_all) / elapsed,
            "rss_own_mib": own_rss / 2**20, "rss_own_peak_mib": peak_own / 2**20,
            "rss_all_mib": all_rss / 2**20, "rss_all_peak_mib": peak_all / 2**20,
            "processes": len(pids),
        }
    finally:
        # Its own session: the signal reaches the web-view helpers too.
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def start_fake_service(build, folder):
    scenario = os.path.join(folder, "scenario.json")
    with open(scenario, "w") as f:
        json.dump(CONNECTED, f)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "generated/python"))
    service = subprocess.Popen(["/usr/bin/python3", FAKE_SERVICE, scenario, os.path.join(folder, "calls.log")],
                               env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = service.stdout.readline()
    if not line.startswith("PORT "):
        raise RuntimeError("fake service did not start: " + line)
    return service, int(line.split()[1])


def inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    program = os.path.join(args.build, "bin/quillon-desktop")
    folder = tempfile.mkdtemp(prefix="quillon-widget-bench-")
    xvfb, display = start_xvfb()
    service = None
    try:
        base = dict(os.environ, DISPLAY=display, HOME=folder, XDG_RUNTIME_DIR=folder,
                    XDG_DATA_HOME=os.path.join(folder, "data"), XDG_CACHE_HOME=os.path.join(folder, "cache"),
                    WINDOWS_TOOLS_DIR=os.path.join(args.build, "stand-ins"), STAND_IN_RULES="", STAND_IN_LOG="")
        # Nothing listens on the default port inside this namespace.
        down = measure(program, dict(base, KORVALD_PORT="50051"), args.seconds)
        service, port = start_fake_service(args.build, folder)
        up = measure(program, dict(base, KORVALD_PORT=str(port)), args.seconds)
        for name, m in (("tunnel down", down), ("tunnel up", up)):
            print(f"{name:11}  {args.seconds:.0f} s  cpu {m['cpu_own_pct']:5.2f} % (with web views "
                  f"{m['cpu_all_pct']:5.2f} %)  rss {m['rss_own_mib']:6.1f} MiB, peak {m['rss_own_peak_mib']:6.1f} "
                  f"(with web views {m['rss_all_mib']:6.1f}, peak {m['rss_all_peak_mib']:6.1f}; "
                  f"{m['processes']} processes)")
            print("             " + "; ".join(m["each"]))
    finally:
        if service:
            service.stdin.close()
            service.wait(10)
        xvfb.terminate()
        xvfb.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        inside(args)
        return
    if os.geteuid() != 0:
        sys.exit("needs root: it runs in a network namespace of its own")
    os.execvp("unshare", ["unshare", "--net", "--", "/usr/bin/python3", os.path.abspath(__file__),
                          "--build", args.build, "--seconds", str(args.seconds), "--inside"])


if __name__ == "__main__":
    main()
