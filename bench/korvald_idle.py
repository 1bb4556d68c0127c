#!/usr/bin/python3
"""Resident memory and CPU time of an idle korvald: a window with no tunnel,
then a window with a tunnel up through the stand-in sing-box.

korvald runs as root in console mode with the stand-in Windows tools, its own
ProgramData and temporary folder, -socket on a free loopback port and
config.yaml naming the stand-in sing-box (the end-to-end tests' helper). The
tunnel comes from a gRPC ConnectTunnel with a minimal raw sing-box config.
Every process started here is ended and the folder removed at the end.

    sudo bench/korvald_idle.py [--duration SECONDS] [--build BUILD_DIR]
"""
import argparse
import json
import os
import sys
import time

from bench_processes import cpu_seconds
from korvald_build import ROOT, use_build


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def measure(pids, duration):
    """Per pid: CPU seconds used over `duration`, RSS min/mean/max (KiB)."""
    cpu0 = {name: cpu_seconds(pid) for name, pid in pids.items()}
    samples = {name: [] for name in pids}
    deadline = time.monotonic() + duration
    while True:
        for name, pid in pids.items():
            samples[name].append(rss_kib(pid))
        left = deadline - time.monotonic()
        if left <= 0:
            break
        time.sleep(min(1.0, left))
    out = {}
    for name, pid in pids.items():
        rss = samples[name]
        out[name] = (cpu_seconds(pid) - cpu0[name], min(rss), sum(rss) / len(rss), max(rss), threads(pid))
    return out


def report(title, duration, results):
    print("%s (%.0f s)" % (title, duration))
    print("  %-18s %10s %8s %10s %10s %10s %8s" %
          ("process", "CPU s", "CPU %", "RSS min", "RSS mean", "RSS max", "threads"))
    for name, (cpu, lo, mean, hi, nthreads) in results.items():
        print("  %-18s %10.3f %8.3f %10d %10.0f %10d %8d" %
              (name, cpu, 100 * cpu / duration, lo, mean, hi, nthreads))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=60, help="seconds of each window (default 60)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: korvald runs as the service would")

    # The end-to-end tests' process helper: data folder, stand-ins, client.
    use_build(args.build)
    from daemon.proto import daemon_pb2 as pb
    from korvald_process import RAW_SINGBOX_CONFIG, Korvald, wait_for

    # Info level, as the service runs (the helper's own default is debug).
    k = Korvald(extra_args=("-log-level", "info"))
    k.env["STAND_IN_ENGINE"] = json.dumps({"pid_file": k.engine_pid_file})
    client = None
    try:
        k.start_console()
        time.sleep(1)  # let start-up work finish before the window opens
        report("no tunnel", args.duration, measure({"korvald": k.proc.pid}, args.duration))

        client = k.client()
        reply = client.ConnectTunnel(pb.ConnectRequest(server_id="singbox", protocol=pb.PROTOCOL_VLESS_REALITY,
                                                       raw_config=RAW_SINGBOX_CONFIG), timeout=30)
        if not reply.success:
            raise RuntimeError("ConnectTunnel failed: %s" % reply)
        engine = wait_for(k.engine_pid, 10, "the engine's pid file")
        # The traffic reader starts after its fixed delay; the window opens after it.
        time.sleep(3)
        report("tunnel up, stand-in sing-box", args.duration,
               measure({"korvald": k.proc.pid, "stand-in sing-box": engine}, args.duration))
        client.DisconnectTunnel(pb.DisconnectRequest(), timeout=30)
        k.stop()
    finally:
        if client:
            client.close()
        k.cleanup()  # kills korvald and the engine if still running, removes the folder

if __name__ == "__main__":
    main()
