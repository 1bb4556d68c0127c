#!/usr/bin/python3
"""The administrator's GetStatus while an admitted account floods korvald,
against the same just before without a flood.

    sudo bench/korvald_flood_bench.py [--runs 5] [--seconds 5] [--build BUILD_DIR] [--only KIND ...]

korvald runs as the attack test starts it (console mode, the stand-ins, its
small descriptor table, `nobody`'s group admitted); the floods are the
attack test's own (`daemon/tests/http2_attacks.py`, run as `nobody`). Each
run, kind after kind: SECONDS of the administrator's calls with no flood,
then SECONDS with the flood, once the previous flood's connections are gone.
The administrator's calls alternate a fresh connection per call (what the
desktop program does) and one reused connection, 50 ms apart as in the
attack test. Printed per run, then the ratios flood / quiet as
min / median / max over the runs; the goal is at most 2.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import korvald_build

KINDS = ["rapid-reset", "continuation", "many-streams", "descriptors", "uncounted-frames", "slow-reflection"]
GOAL = 2.0


def load():
    with open("/proc/loadavg") as f:
        one, five, fifteen = f.read().split()[:3]
    return "load average %s %s %s, %d cores" % (one, five, fifteen, len(os.sched_getaffinity(0)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--build", default=os.path.join(korvald_build.ROOT, "build"))
    parser.add_argument("--only", nargs="+", choices=KINDS, default=KINDS)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: korvald admits the administrator, and the floods run as nobody")
    korvald_build.use_build(os.path.abspath(args.build))

    import grpc
    from daemon.proto import daemon_pb2 as pb
    from korvald_attack_test import ATTACKS, as_nobody, get_status_ms, proc_status, start_attacked_korvald
    from korvald_process import wait_for

    k = start_attacked_korvald("rpc_allowed_group: nogroup\n")
    client = k.client()
    try:
        def reused_ms(_port):
            """One GetStatus on the administrator's one reused connection."""
            begun = time.monotonic()
            client.GetStatus(pb.StatusRequest(), timeout=5)
            return (time.monotonic() - begun) * 1000

        def measure(still):
            """The administrator's calls while `still()`: fresh and reused
            times, failures."""
            fresh, reused, failed = [], [], 0
            while still():
                for kind, sample in ((fresh, get_status_ms), (reused, reused_ms)):
                    try:
                        kind.append(sample(k.port))
                    except grpc.RpcError:
                        failed += 1
                time.sleep(0.05)
            return fresh, reused, failed

        reused_ms(k.port)
        pid = k.proc.pid

        def descriptors():
            return len(os.listdir("/proc/%d/fd" % pid))

        idle_descriptors = descriptors()
        idle_rss = proc_status(pid, "VmRSS")
        print("start: " + load())
        print("administrator's GetStatus median ms, fresh connection | reused connection; %g s each" % args.seconds)
        print("%-17s %4s | %7s %7s %6s | %7s %7s %6s | %6s %6s %9s" % (
            "flood", "run", "quiet", "flood", "ratio", "quiet", "flood", "ratio", "calls", "failed", "peak MiB"))
        ratios = {kind: ([], []) for kind in args.only}
        for run in range(1, args.runs + 1):
            for kind in args.only:
                wait_for(lambda: descriptors() <= idle_descriptors + 2, 60, "the last flood's connections to close")
                quiet_until = time.monotonic() + args.seconds
                quiet_fresh, quiet_reused, quiet_failed = measure(lambda: time.monotonic() < quiet_until)
                attacker = subprocess.Popen(**as_nobody([sys.executable, ATTACKS, kind, str(k.port), str(args.seconds)],
                                                        stdout=subprocess.PIPE, text=True))
                peak = [idle_rss]

                def flooding():
                    peak[0] = max(peak[0], proc_status(pid, "VmRSS"))
                    return attacker.poll() is None

                fresh, reused, failed = measure(flooding)
                attacker.stdout.read()
                attacker.stdout.close()
                if attacker.returncode != 0:
                    sys.exit("the %s flood ended with %d" % (kind, attacker.returncode))
                row = []
                for quiet, during, ratio_list in ((quiet_fresh, fresh, ratios[kind][0]),
                                                  (quiet_reused, reused, ratios[kind][1])):
                    q = statistics.median(quiet) if quiet else float("nan")
                    d = statistics.median(during) if during else float("nan")
                    ratio_list.append(d / q)
                    row += [q, d, d / q]
                print("%-17s %4d | %7.2f %7.2f %6.2f | %7.2f %7.2f %6.2f | %6d %6d %9.1f" % tuple(
                    [kind, run] + row + [len(fresh) + len(reused), failed + quiet_failed,
                                         (peak[0] - idle_rss) / 1024]), flush=True)
        print("\nflood / quiet, min / median / max over %d runs (goal: at most %.1f)" % (args.runs, GOAL))
        print("%-17s %22s | %22s" % ("flood", "fresh connection", "reused connection"))
        for kind, (fresh, reused) in ratios.items():
            print("%-17s %6.2f %6.2f %6.2f    | %6.2f %6.2f %6.2f" % (
                kind, min(fresh), statistics.median(fresh), max(fresh), min(reused), statistics.median(reused),
                max(reused)))
        print("end: " + load())
    finally:
        client.close()
        k.cleanup()


if __name__ == "__main__":
    main()
