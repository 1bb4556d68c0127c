#!/usr/bin/python3
"""korvald with the real sing-box: an unprivileged account that relays a
call through the engine's proxy inbound to korvald's own RPC port is not
served, although the engine runs as the administrator; and one that fills
the engine's descriptor table with connections to that inbound and floods
the RPC port does not slow the administrator's calls.

Environment as for korvald_e2e_test.py, plus SINGBOX_ENGINE (the real
engine; the test is skipped without it). Runs as root.
"""
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import unittest

from daemon.proto import daemon_pb2 as pb
from korvald_attack_test import ATTACKS, GET_STATUS_AS_NOBODY, as_nobody, get_status_ms
from korvald_process import Korvald, descendants, free_port, wait_for

ENGINE = os.environ.get("SINGBOX_ENGINE", "")
HELD = 5000
# GetStatus calls to each korvald per measurement: 40 of them took 20-50 ms
# here, short enough that a moment in which one korvald's threads waited for
# a processor moved one side twofold, also between two idle services.
PAIRS = 200

# Holds HELD connections to the engine's inbound (PORT COUNT), prints READY
# and keeps them until its input ends.
HOLD_AS_NOBODY = r"""
import socket, sys
held = []
for _ in range(int(sys.argv[2])):
    held.append(socket.create_connection(("127.0.0.1", int(sys.argv[1]))))
print("READY", flush=True)
sys.stdin.read()
"""


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def typical(times):
    """The mean of the middle half: on a loaded machine the answer times
    gather in a few modes (a wake-up that waited for a processor or not),
    and a median that falls between two of them jumps twofold from one
    measurement to the next, also between two idle services."""
    times = sorted(times)
    quarter = len(times) // 4
    return statistics.mean(times[quarter:len(times) - quarter])



@unittest.skipUnless(os.access(ENGINE, os.X_OK), "the real sing-box is not built")
class RelayTest(unittest.TestCase):
    def connect_engine(self, k):
        """korvald with the real engine up, a mixed inbound on loopback; the
        administrator's client and the inbound's port."""
        shutil.copy(ENGINE, k.engine)
        k.start_console()
        threading.Thread(target=lambda: k.proc.stdout.read(), daemon=True).start()
        inbound = free_port()
        config = json.dumps({
            "log": {"level": "warn"},
            "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": inbound}],
            "outbounds": [{"type": "direct", "tag": "direct"}],
        })
        c = k.client()
        self.addCleanup(c.close)
        reply = c.ConnectTunnel(pb.ConnectRequest(server_id="relay", protocol=pb.PROTOCOL_VLESS_REALITY,
                                                  raw_config=config), timeout=30)
        self.assertTrue(reply.success, reply.message)
        self.addCleanup(lambda: c.DisconnectTunnel(pb.DisconnectRequest(), timeout=30))
        return c, inbound

    def test_engine_descriptors_held_by_another_account_cost_the_administrator_nothing(self):
        k = Korvald()
        self.addCleanup(k.cleanup)
        limits = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(limits[0], 4 * HELD), limits[1]))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, limits)
        c, inbound = self.connect_engine(k)
        engine = next(pid for pid in descendants(k.proc.pid)
                      if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(k.engine))
        # The reference: a second korvald with its engine up that nobody
        # floods, called turn about with the first, so that the machine's
        # load (the flood's own processor time among it) falls on both alike.
        reference = Korvald()
        self.addCleanup(reference.cleanup)
        self.connect_engine(reference)

        def typical_times(count):
            ours, theirs = [], []
            for i in range(count):
                for port, times in ((k.port, ours), (reference.port, theirs))[::1 if i % 2 else -1]:
                    times.append(get_status_ms(port))
            return typical(ours), typical(theirs)

        before = typical_times(PAIRS)
        holder = subprocess.Popen(**as_nobody([sys.executable, "-c", HOLD_AS_NOBODY, str(inbound), str(HELD)],
                                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "READY")
        wait_for(lambda: descriptors(engine) > HELD, 20, "the engine to take the other account's connections")
        held = descriptors(engine)
        quiet = descriptors(k.proc.pid)
        # The flood lasts until it is ended below, after the measurement.
        flood = subprocess.Popen(**as_nobody([sys.executable, ATTACKS, "descriptors", str(k.port), "120"],
                                             stdout=subprocess.DEVNULL))
        self.addCleanup(flood.kill)
        # A refused connection held open is the flood at the service's door.
        wait_for(lambda: descriptors(k.proc.pid) > quiet, 20, "the flood to reach the service")
        during = typical_times(PAIRS)
        self.assertIsNone(flood.poll(), "the flood ran through the measurement")
        flood.terminate()
        flood.wait(timeout=30)
        holder.stdin.close()
        holder.wait(timeout=30)
        after = typical_times(PAIRS)
        print("administrator's GetStatus ms (mean of the middle half), this korvald / the unflooded one: "
              "before %.2f / %.2f, during (engine holding %d descriptors, RPC port flooded) %.2f / %.2f, "
              "after %.2f / %.2f"
              % (before + (held,) + during + after), file=sys.stderr)
        self.assertLess(during[0], 2 * during[1])
        self.assertLess(after[0], 2 * after[1])
        self.assertEqual(c.GetStatus(pb.StatusRequest(), timeout=5).state, pb.CONNECTION_STATE_CONNECTED)

    def test_a_call_relayed_through_the_engine_is_not_served(self):
        # The service takes engines only from its own folders: the real one
        # goes where the stand-in would be, which the configuration names.
        k = Korvald()
        self.addCleanup(k.cleanup)
        c, inbound = self.connect_engine(k)

        out = subprocess.run(**as_nobody([sys.executable, "-c", GET_STATUS_AS_NOBODY, str(k.port),
                                          "127.0.0.1:%d" % inbound], capture_output=True, text=True, timeout=60))
        answer = out.stdout.strip()
        print("relayed call: " + answer, file=sys.stderr)
        self.assertNotEqual(answer, "OK", out.stderr)
        # Whether the engine refuses the loopback destination itself or the
        # service refuses the engine's connection, nothing is served.
        if answer.startswith("PERMISSION_DENIED"):
            self.assertIn("the connection comes through the service's own engine", answer)
            refused = k.entries("refused RPC caller")
            self.assertTrue(refused)
            self.assertEqual(refused[-1]["uid"], 0)
        else:
            self.assertTrue(answer.startswith("UNAVAILABLE"), answer)
        # The administrator's own calls are still served.
        self.assertEqual(c.GetStatus(pb.StatusRequest(), timeout=5).state, pb.CONNECTION_STATE_CONNECTED)


if __name__ == "__main__":
    unittest.main(verbosity=2)
