#!/usr/bin/python3
"""korvald with the real sing-box: an unprivileged account that relays a
call through the engine's proxy inbound to korvald's own RPC port is not
served, although the engine runs as the administrator.

Environment as for korvald_e2e_test.py, plus SINGBOX_ENGINE (the real
engine; the test is skipped without it). Runs as root.
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

from daemon.proto import daemon_pb2 as pb
from korvald_attack_test import GET_STATUS_AS_NOBODY, as_nobody
from korvald_process import Korvald, free_port

ENGINE = os.environ.get("SINGBOX_ENGINE", "")



@unittest.skipUnless(os.access(ENGINE, os.X_OK), "the real sing-box is not built")
class RelayTest(unittest.TestCase):
    def test_a_call_relayed_through_the_engine_is_not_served(self):
        # The service takes engines only from its own folders: the real one
        # goes where the stand-in would be, which the configuration names.
        k = Korvald()
        self.addCleanup(k.cleanup)
        shutil.copy(ENGINE, k.engine)
        k.start_console()
        threading.Thread(target=lambda: k.proc.stdout.read(), daemon=True).start()
        inbound = free_port()
        config = json.dumps({
            "log": {"level": "info"},
            "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": inbound}],
            "outbounds": [{"type": "direct", "tag": "direct"}],
        })
        c = k.client()
        self.addCleanup(c.close)
        reply = c.ConnectTunnel(pb.ConnectRequest(server_id="relay", protocol=pb.PROTOCOL_VLESS_REALITY,
                                                  raw_config=config), timeout=30)
        self.assertTrue(reply.success, reply.message)
        self.addCleanup(lambda: c.DisconnectTunnel(pb.DisconnectRequest(), timeout=30))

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
