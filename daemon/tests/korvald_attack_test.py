#!/usr/bin/python3
"""korvald as a real process under attack by an unprivileged account: an
HTTP/2 rapid-reset burst, a CONTINUATION flood, many streams left open and
as many held connections as the account can open, each for a few seconds.
The administrator's GetStatus (a fresh connection per call, as the desktop
program makes them) keeps answering during and after, and korvald's memory and threads come
back. The figures are printed; the bounds asserted are loose on purpose.

Environment as for korvald_e2e_test.py. Runs as root.
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import threading
import time
import unittest

import grpc

from daemon.proto import daemon_pb2 as pb
from korvald_process import RAW_SINGBOX_CONFIG, Korvald, wait_for

NOBODY = 65534
ATTACKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "http2_attacks.py")
ATTACK_SECONDS = 3
# korvald runs with a small descriptor table, so the held connections would
# fill it many times over.
DESCRIPTORS = 256
# How far an admitted account's floods may grow the service over its idle
# size.
MEMORY_BOUND_KIB = 64 * 1024
# The administrator's calls are made this far apart, korvald's status read
# in between, before, during and after a flood alike: calls made back to back
# answer faster than calls with pauses between them (0.3 ms against 0.7 ms
# here with no flood at all), so a flood's calls are compared with calls made
# the same way.
PACE_SECONDS = 0.05

# One GetStatus, run under another account: PORT [PROXY] (an HTTP CONNECT
# proxy to go through); prints OK or the status code and text.
GET_STATUS_AS_NOBODY = r"""
import sys, grpc
options = [("grpc.http_proxy", "http://" + sys.argv[2])] if len(sys.argv) > 2 else [("grpc.enable_http_proxy", 0)]
channel = grpc.insecure_channel("127.0.0.1:" + sys.argv[1], options=options)
call = channel.unary_unary("/korvald.Korvald/GetStatus", request_serializer=lambda b: b,
                           response_deserializer=lambda b: b)
try:
    call(b"", timeout=5)
    print("OK")
except grpc.RpcError as e:
    print(e.code().name, e.details())
"""


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def get_status_ms(port):
    """One GetStatus over a fresh connection; raises when it fails."""
    channel = grpc.insecure_channel("127.0.0.1:%d" % port, options=[("grpc.enable_http_proxy", 0)])
    try:
        call = channel.unary_unary("/korvald.Korvald/GetStatus", request_serializer=pb.StatusRequest.SerializeToString,
                                   response_deserializer=pb.StatusResponse.FromString)
        begun = time.monotonic()
        call(pb.StatusRequest(), timeout=5)
        return (time.monotonic() - begun) * 1000
    finally:
        channel.close()


def paired_calls(k, twin, turn, times, twin_times):
    """One GetStatus to `k` into `times` and, with `twin`, one to the twin
    into `twin_times`: the two go first by turns, so that neither is always
    the one called right after the other's connection ended."""
    calls = [(k.port, times)] + ([(twin.port, twin_times)] if twin else [])
    for port, into in calls[::1 if turn % 2 else -1]:
        into.append(get_status_ms(port))


def as_nobody(args, **kwargs):
    # setpriv switches the account after the process has started, so this
    # process (which holds gRPC channels) is never forked with them.
    return dict(args=["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + args,
                env=dict(os.environ, HOME="/"), **kwargs)


def start_attacked_korvald(config_text=None):
    """korvald in console mode with the small descriptor table; the caller
    cleans it up."""
    k = Korvald(config_text=config_text)
    limits = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, limits[1]))
    try:
        k.start_console()
    except BaseException:
        k.cleanup()
        raise
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, limits)
    # Its console output is read away, so a full pipe never stops it.
    threading.Thread(target=lambda: k.proc.stdout.read(), daemon=True).start()
    return k


class AttackTest(unittest.TestCase):
    def start_korvald(self, config_text=None):
        k = start_attacked_korvald(config_text)
        self.addCleanup(k.cleanup)
        return k

    def samples(self, k, count):
        """`count` of the administrator's GetStatus times, paced as during a
        flood."""
        times = []
        for _ in range(count):
            times.append(get_status_ms(k.port))
            proc_status(k.proc.pid, "VmRSS")
            time.sleep(PACE_SECONDS)
        return times

    def test_unprivileged_floods_leave_the_service_answering(self):
        self.floods(admitted=False)

    def test_an_admitted_accounts_floods_are_bounded(self):
        self.floods(admitted=True)

    def test_an_admitted_accounts_held_connections_leave_the_administrator_room(self):
        # At this descriptor limit one account's connections alone could
        # take every slot; the administrator's calls keep theirs.
        k = self.start_korvald("rpc_allowed_group: nogroup\n")
        attacker = subprocess.Popen(**as_nobody([sys.executable, ATTACKS, "descriptors", str(k.port),
                                                 str(ATTACK_SECONDS)], stdout=subprocess.PIPE, text=True))
        wait_for(lambda: [e for e in k.entries("RPC connection closed: too many connections") if e.get("uid") == NOBODY]
                 or attacker.poll() is not None, 10, "the account's connections to reach their bound")
        calls, failed = 0, []
        while attacker.poll() is None:
            try:
                get_status_ms(k.port)
            except grpc.RpcError as e:
                failed.append(e.code().name)
            calls += 1
            time.sleep(PACE_SECONDS)
        attacker.stdout.read()
        attacker.stdout.close()
        self.assertEqual(attacker.returncode, 0)
        self.assertGreater(calls, 5)
        self.assertEqual(failed, [], "%d of %d of the administrator's calls failed" % (len(failed), calls))

    def test_an_admitted_accounts_slow_reflection_readers_hold_little_memory(self):
        # Reflection streams that each send a large request and never read
        # the answer: the service keeps neither, and gives back what it used.
        k = self.start_korvald("rpc_allowed_group: nogroup\n")
        seen = self.flood_figures(k, "slow-reflection")
        self.assertLess(seen["peak_rss"] - seen["idle_rss"], MEMORY_BOUND_KIB,
                        "peak %d KiB over idle" % (seen["peak_rss"] - seen["idle_rss"]))
        self.assertLess(seen["rss_after"] - seen["idle_rss"], 16 * 1024, "memory not given back")
        self.assertLess(statistics.median(seen["during"]), max(20 * seen["usual"], 250))

    def test_an_admitted_accounts_frames_that_carry_nothing_close_its_connections(self):
        # Zero-length DATA, WINDOW_UPDATE, PRIORITY and unknown frame types on
        # 32 connections at once: each connection is closed past its budget
        # and the administrator's calls keep being answered.
        k = self.start_korvald("rpc_allowed_group: nogroup\n")
        seen = self.flood_figures(k, "uncounted-frames")
        self.assertLess(statistics.median(seen["during"]), max(20 * seen["usual"], 250))
        self.assertLess(statistics.median(seen["after"]), max(5 * seen["usual"], 100))
        self.assertLess(seen["peak_rss"] - seen["idle_rss"], MEMORY_BOUND_KIB)
        closed = [e for e in k.entries("RPC connection closed: it broke the HTTP/2 bounds") if e.get("uid") == NOBODY]
        self.assertTrue(closed, "no connection was closed")
        self.assertEqual({e["reason"] for e in closed}, {"too many frames that carry nothing"})

    def flood_figures(self, k, attack):
        """The administrator's GetStatus times before, during and after one
        flood by `nobody`, and korvald's memory in KiB: idle before,
        its peak during and once the flood's connections are gone."""
        pid = k.proc.pid
        usual = statistics.median(self.samples(k, 30))
        descriptors = lambda: len(os.listdir("/proc/%d/fd" % pid))
        idle_descriptors = descriptors()
        idle_rss = peak_rss = proc_status(pid, "VmRSS")
        attacker = subprocess.Popen(**as_nobody([sys.executable, ATTACKS, attack, str(k.port), str(ATTACK_SECONDS)],
                                                stdout=subprocess.PIPE, text=True))
        during, failed = [], []
        while attacker.poll() is None:
            try:
                during.append(get_status_ms(k.port))
            except grpc.RpcError as e:
                failed.append(e.code().name)
            peak_rss = max(peak_rss, proc_status(pid, "VmRSS"))
            time.sleep(PACE_SECONDS)
        report = attacker.stdout.read().strip()
        attacker.stdout.close()
        self.assertEqual(attacker.returncode, 0)
        wait_for(lambda: descriptors() <= idle_descriptors + 2, 30, "the flood's connections to close")
        after = self.samples(k, 30)
        rss_after = proc_status(pid, "VmRSS")
        print("admitted %s: %s; GetStatus median ms usual %.1f, during %.1f (%d calls, %d failed), after %.1f; "
              "RSS KiB %d -> peak %d -> %d" % (attack, report, usual, statistics.median(during) if during else -1,
                                               len(during), len(failed), statistics.median(after), idle_rss,
                                               peak_rss, rss_after), file=sys.stderr)
        self.assertGreater(len(during), 5)
        self.assertEqual(failed, [], "%d of the administrator's calls failed" % len(failed))
        return dict(usual=usual, during=during, after=after, idle_rss=idle_rss, peak_rss=peak_rss,
                    rss_after=rss_after)

    def floods(self, admitted):
        # nobody's own group is the allowed one: its calls are admitted.
        config = "rpc_allowed_group: nogroup\n" if admitted else None
        k = self.start_korvald(config)
        # The same service, which nobody floods, called turn about with the
        # flooded one during the many-streams flood: the flooding client's own
        # processor time and the machine's load fall on both alike, so that
        # comparing the two measures what the flood costs the service.
        twin = self.start_korvald(config)
        pid = k.proc.pid
        usual = statistics.median(self.samples(k, 30))
        attacks = ["rapid-reset", "continuation", "many-streams"]
        if not admitted:
            attacks.append("descriptors")
        idle_rss = proc_status(pid, "VmRSS")
        peak_rss = idle_rss
        for attack in attacks:
            with self.subTest(attack=attack):
                rss_before = proc_status(pid, "VmRSS")
                threads_before = proc_status(pid, "Threads")
                attacker = subprocess.Popen(**as_nobody([sys.executable, ATTACKS, attack, str(k.port),
                                                         str(ATTACK_SECONDS)], stdout=subprocess.PIPE, text=True))
                during, twin_during = [], []
                peak_threads = threads_before
                while attacker.poll() is None:
                    paired_calls(k, twin if attack == "many-streams" else None, len(during), during, twin_during)
                    peak_threads = max(peak_threads, proc_status(pid, "Threads"))
                    peak_rss = max(peak_rss, proc_status(pid, "VmRSS"))
                    time.sleep(PACE_SECONDS)
                report = attacker.stdout.read().strip()
                attacker.stdout.close()
                self.assertEqual(attacker.returncode, 0)
                time.sleep(1)  # what the attack left behind is closed by now
                after = self.samples(k, 30)
                rss_after = proc_status(pid, "VmRSS")
                threads_after = proc_status(pid, "Threads")
                print("%s%s: %s; GetStatus median ms usual %.1f, during %.1f (%d calls), after %.1f; "
                      "RSS KiB %d -> %d (peak so far %d over idle); threads %d, peak %d, after %d"
                      % ("admitted " if admitted else "", attack, report, usual, statistics.median(during),
                         len(during), statistics.median(after), rss_before, rss_after, peak_rss - idle_rss,
                         threads_before, peak_threads, threads_after), file=sys.stderr)

                self.assertGreater(len(during), 5)
                self.assertLess(statistics.median(during), max(20 * usual, 250))
                self.assertLess(statistics.median(after), max(5 * usual, 100))
                self.assertLess(peak_rss - idle_rss, MEMORY_BOUND_KIB, "peak %d KiB over idle" % (peak_rss - idle_rss))
                if attack == "many-streams":
                    # Calls the service holds open or runs down must leave
                    # the administrator's calls the pace of the twin's: in
                    # the median call, the flooded service takes no more
                    # over the twin's call beside it than the twin's median
                    # (twice its pace) or 2 ms, whichever is more.
                    # On processors that busy loops share, a call either
                    # finds one free or waits a scheduler tick or more (1.5
                    # ms, or 4, 8 or 12 ms here, the slower in 35-60 % of
                    # the calls), so the median of one service's calls alone
                    # is whichever of those happened to hold the more calls;
                    # the twin's call beside each one takes that out.
                    paced = statistics.median(twin_during)
                    more = statistics.median(ours - theirs for ours, theirs in zip(during, twin_during))
                    print("%smany-streams: the twin's median %.1f ms, the median call %.1f ms more than the twin's"
                          % ("admitted " if admitted else "", paced, more), file=sys.stderr)
                    self.assertLess(more, max(paced, 2), "the median call took %.1f ms more than the unflooded "
                                                         "twin's beside it (its median %.1f ms)" % (more, paced))
                    # Calls wait without a thread; an account holds at most
                    # 256 calls (and a few being ended) at once, so that many
                    # threads are far more than its flood may add.
                    self.assertLessEqual(peak_threads, threads_before + 256)
                if not admitted:
                    self.assertLess(rss_after - rss_before, 16 * 1024, "memory not given back")
                    self.assertLessEqual(peak_threads, threads_before + 8)
                    self.assertLessEqual(threads_after, threads_before + 2)
                if admitted:
                    continue

                out = subprocess.run(**as_nobody([sys.executable, "-c", GET_STATUS_AS_NOBODY, str(k.port)],
                                                 capture_output=True, text=True, timeout=30))
                self.assertEqual(out.stdout.strip(),
                                 'PERMISSION_DENIED permission denied: account 65534 is neither the administrator '
                                 'nor a member of group "korvald" (unknown group: korvald)', out.stderr)


# STREAMS status streams on one connection, then (after a line on its input)
# one more on a second: PORT STREAMS. Prints STARTED, then OPEN, waits for a
# line, reads one update from each stream and prints a JSON summary.
STREAMS_AS_NOBODY = r"""
import json, sys, grpc
from daemon.proto import daemon_pb2 as pb
def stream_method(channel):
    return channel.unary_stream("/korvald.Korvald/StreamStatus", request_serializer=pb.StatusRequest.SerializeToString,
                                response_deserializer=pb.StatusUpdate.FromString)
# A pool of its own for each channel, so the second opens a connection of its own.
options = [("grpc.enable_http_proxy", 0), ("grpc.use_local_subchannel_pool", 1)]
first = grpc.insecure_channel("127.0.0.1:" + sys.argv[1], options=options)
streams = [stream_method(first)(pb.StatusRequest(), timeout=60) for _ in range(int(sys.argv[2]))]
print("STARTED", flush=True)
sys.stdin.readline()
second = grpc.insecure_channel("127.0.0.1:" + sys.argv[1], options=options)
extra = stream_method(second)(pb.StatusRequest(), timeout=30)
try:
    next(extra)
    beyond = "an update"
except grpc.RpcError as e:
    beyond = e.code().name + " " + e.details()
print("OPEN", flush=True)
sys.stdin.readline()
received, errors = 0, []
for s in streams:
    try:
        next(s)
        received += 1
    except grpc.RpcError as e:
        errors.append(e.code().name + " " + e.details())
print(json.dumps({"received": received, "errors": errors[:3], "beyond": beyond}), flush=True)
"""


class ConcurrencyTest(unittest.TestCase):
    def test_an_admitted_account_holds_256_status_streams(self):
        k = Korvald()
        self.addCleanup(k.cleanup)
        with open(os.path.join(k.data, "config.yaml"), "a") as f:
            f.write("rpc_allowed_group: nogroup\n")
        k.start_console()
        threading.Thread(target=lambda: k.proc.stdout.read(), daemon=True).start()
        member = subprocess.Popen(**as_nobody([sys.executable, "-c", STREAMS_AS_NOBODY, str(k.port), "256"],
                                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        self.addCleanup(member.kill)
        self.assertEqual(member.stdout.readline().strip(), "STARTED")
        wait_for(lambda: len(k.entries("stream started")) == 256, 20, "the service to start 256 streams")
        member.stdin.write("extra\n")
        member.stdin.flush()
        self.assertEqual(member.stdout.readline().strip(), "OPEN")
        # The administrator's calls still find room, and change the state
        # every stream reports.
        c = k.client()
        self.addCleanup(c.close)
        reply = c.ConnectTunnel(pb.ConnectRequest(server_id="singbox", protocol=pb.PROTOCOL_VLESS_REALITY,
                                                  raw_config=RAW_SINGBOX_CONFIG), timeout=30)
        self.assertTrue(reply.success, reply.message)
        member.stdin.write("go\n")
        member.stdin.flush()
        summary = json.loads(member.stdout.readline())
        print("256 streams: %s" % summary, file=sys.stderr)
        self.assertEqual(summary["received"], 256, summary["errors"])
        self.assertEqual(summary["beyond"], "RESOURCE_EXHAUSTED too many calls in progress: at most 256 calls of "
                                            "one account at once")
        self.assertEqual(c.GetStatus(pb.StatusRequest(), timeout=5).state, pb.CONNECTION_STATE_CONNECTED)


if __name__ == "__main__":
    unittest.main(verbosity=2)
