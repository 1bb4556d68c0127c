#!/usr/bin/python3
"""singbox_status through `quillon-cmd session` against a running korvald
(stand-in Windows tools, no tunnel): calls per second and the per-call
median, printed beside the raw GetStatus figures of
korvald_getstatus_bench, which runs in the same go.

Needs root (korvald refuses anyone else) and a built tree.

Usage: bench/desktop_commands_bench.py [--build DIR] [--calls N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--calls", type=int, default=500)
    opts = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: korvald admits only the administrator")
    os.environ.setdefault("KORVALD_BIN", os.path.join(opts.build, "bin", "korvald"))
    os.environ.setdefault("KORVALD_RECORDED_REACH_BIN", os.path.join(opts.build, "tests", "korvald_recorded_reach"))
    os.environ.setdefault("QUILLON_CMD", os.path.join(opts.build, "bin", "quillon-cmd"))
    os.environ.setdefault("STAND_IN_DIR", os.path.join(opts.build, "stand-ins"))
    sys.path[:0] = [os.path.join(opts.build, "generated", "python"), os.path.join(ROOT, "daemon", "tests"),
                    os.path.join(ROOT, "desktop", "tests", "e2e")]
    from desktop_service import DesktopKorvald, kill_group

    k = DesktopKorvald()
    session = None
    try:
        k.start_console()
        session = k.session()

        def one_call():
            session.stdin.write("singbox_status\n")
            line = session.stdout.readline()
            reply = json.loads(line) if line else {"error": "session ended"}
            if "ok" not in reply:
                raise SystemExit("singbox_status failed: %s" % reply.get("error"))

        for _ in range(20):  # warm-up: the shell's start and the first channel
            one_call()
        per_call = []
        begun = time.perf_counter()
        for _ in range(opts.calls):
            t = time.perf_counter()
            one_call()
            per_call.append((time.perf_counter() - t) * 1e6)
        elapsed = time.perf_counter() - begun
    finally:
        kill_group(session)
        k.cleanup()

    per_call.sort()
    print("singbox_status through quillon-cmd session, %d calls" % opts.calls)
    print("  calls per second: %.0f" % (opts.calls / elapsed))
    print("  per call, microseconds: min %.0f  median %.0f  p90 %.0f  max %.0f"
          % (per_call[0], statistics.median(per_call), per_call[int(0.9 * (len(per_call) - 1))], per_call[-1]))
    print()
    sys.stdout.flush()
    raw = subprocess.run([os.path.join(opts.build, "bench", "korvald_getstatus_bench"), str(opts.calls)],
                         stdin=subprocess.DEVNULL, timeout=300)
    return raw.returncode


if __name__ == "__main__":
    sys.exit(main())
