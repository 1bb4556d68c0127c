#!/usr/bin/python3
"""A tunnel whose server goes away, with real engines and servers in
network namespaces of the test's own (see netns_world).

For VLESS with Reality (standing for the sing-box roads, which share one
check), for WireGuard (whose endpoint works alone on vpn0, through which
the check goes too) and for OpenVPN: the server is
killed and its port dropped for 40 s; meanwhile a capture on the client's
link sees nothing but packets to the server's port (nothing leaves outside
the tunnel), the service reports reconnecting, and once the server is back
it reports connected and traffic passes again. A VLESS with Reality tunnel whose server answers but drops
everything it should send on goes to reconnecting after three failed checks
and back to connected once the server carries traffic again.

The sing-box roads' check asks the engine's controller for the delay of an
address over HTTPS (the engine asks only HTTPS addresses); here that is a
responder of the test's own in the outside namespace, with a certificate of
the test's own CA for its address.

Environment: KORVALD_BIN, STAND_IN_DIR, SINGBOX_ENGINE and the generated
message classes on PYTHONPATH. Runs as root; skips without the engine,
tcpdump, openvpn, nft or dnslib.
"""
import os
import signal
import sys
import time
import unittest

import netns_tunnel_test
from daemon.proto import daemon_pb2 as pb

ENGINE = os.environ.get("SINGBOX_ENGINE", "")
NFT = "/usr/sbin/nft"
OUTAGE = 40
CHECK_PORT = 443
# Three checks 10 s apart, each allowed 5 s, and a poll's margin.
RECONNECTING_BOUND = 3 * 10 + 5 + 5

CHECK_SERVER = r"""
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()
    do_HEAD = do_GET
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(sys.argv[3], sys.argv[4])
s.socket = c.wrap_socket(s.socket, server_side=True)
print("ready", flush=True)
s.serve_forever()
"""


def missing():
    if not os.access(NFT, os.X_OK):
        return NFT + " missing: run scripts/install-deps.sh"
    return netns_tunnel_test.missing()


if not missing():
    import netns_tunnels as tunnels
    from netns_world import CLIENT_IP, IP, OPENSSL, OUTSIDE_IP, PYTHON, SERVER_IP, Capture, run, stop_process, wait_until


def check_certificate(folder):
    """A certificate for the check responder's address, signed by a CA of
    its own; the CA's path."""
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(OPENSSL, "req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2",
        "-subj", "/CN=korvald check CA")
    with open(p("check.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:%s\n" % OUTSIDE_IP)
    run(OPENSSL, "req", *ec, "-keyout", p("check.key"), "-out", p("check.csr"), "-subj", "/CN=" + OUTSIDE_IP)
    run(OPENSSL, "x509", "-req", "-in", p("check.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("check.crt"), "-days", "2", "-extfile", p("check.ext"))
    return p


def start_check_responder(world):
    """The HTTPS responder the tunnel check asks, at OUTSIDE_IP:CHECK_PORT,
    and a bundle of the servers' CA and the responder's, which the engines
    trust: (bundle path, process)."""
    cert = check_certificate(world.path("check-pki"))
    bundle = world.path("trusted.pem")
    with open(bundle, "w") as out:
        for ca in (world.ca.path("ca.crt"), cert("ca.crt")):
            with open(ca) as f:
                out.write(f.read())
    script = world.path("check_server.py")
    with open(script, "w") as f:
        f.write(CHECK_SERVER)
    checker = world.spawn(world.outside, [PYTHON, script, OUTSIDE_IP, str(CHECK_PORT), cert("check.crt"),
                                          cert("check.key")], "check.log")
    wait_until(lambda: "ready" in world.log_text("check.log") or checker.poll() is not None, 10,
               "the check responder")
    return bundle, checker


class VanishedServer(unittest.TestCase):
    # The tunnel tests' world as it is, nothing added before the test
    # enters the client namespace.
    switches = {}

    @classmethod
    def prepare_world(cls):
        pass

    @classmethod
    def setUpClass(cls):
        # The world of the tunnel tests: namespaces, CA, the outside.
        netns_tunnel_test.TunnelWorld.setUpClass.__func__(cls)
        cls.bundle, cls.checker = start_check_responder(cls.world)
        cls.addClassCleanup(stop_process, cls.checker)

    def setUp(self):
        self.addCleanup(self.world.end_client_processes)

    # The server namespace's own filter: what the test drops there.
    def nft(self, *rule):
        run(IP, "netns", "exec", self.world.server, NFT, *rule)

    def drop(self, rule):
        self.nft("add", "table", "inet", "vanish")
        self.nft("add", "chain", "inet", "vanish", "input", "{ type filter hook input priority 0 ; }")
        self.nft("add", "chain", "inet", "vanish", "output", "{ type filter hook output priority 0 ; }")
        self.nft("add", "rule", "inet", "vanish", *rule.split())
        self.addCleanup(self.undrop)

    def undrop(self):
        run(IP, "netns", "exec", self.world.server, NFT, "delete", "table", "inet", "vanish", check=False)

    # The engines trust the check responder, and korvald checks through it.
    def configure_service(self, k):
        k.env["SSL_CERT_FILE"] = self.bundle
        with open(os.path.join(k.data, "config.yaml"), "a") as f:
            f.write("tunnel_check_url: https://%s/generate_204\n" % OUTSIDE_IP)

    start = netns_tunnel_test.TunnelWorld.start

    def status(self, c):
        return c.GetStatus(pb.StatusRequest(), timeout=10)

    def connected(self, k, c, tunnel):
        reply = c.ConnectTunnel(tunnel.request, timeout=60)
        self.assertTrue(reply.success, reply.message)
        wait_until(lambda: self.status(c).state == pb.CONNECTION_STATE_CONNECTED, 40, "connected")
        wait_until(lambda: "UP" in (self.world.client_link("vpn0") or ""), 20, "vpn0")
        wait_until(lambda: self.fetch_ok(), 20, "a first fetch")

    def fetch_ok(self):
        out = self.world.fetch("http://%s/hello" % OUTSIDE_IP, timeout=3)
        return out.returncode == 0 and out.stdout.startswith("hello from outside")

    def assert_only_tunnel_packets(self, packets, tunnel):
        end = "%s.%d" % (SERVER_IP, tunnel.port)
        beside = [p for p in packets
                  if not ((p[0].startswith(CLIENT_IP + ".") and p[1] == end)
                          or (p[0] == end and p[1].startswith(CLIENT_IP + ".")))]
        self.assertEqual(beside, [], "packets outside the tunnel on the client's link")

    def check_vanished(self, tunnel, extra_profile=""):
        if extra_profile:
            tunnel.request.server_config.openvpn.profile_content += extra_profile
        k, c = self.start(tunnel)
        self.connected(k, c, tunnel)
        before = self.status(c).traffic

        capture = Capture(self.world)
        tunnel.stop()
        self.drop("input %s dport %d drop" % (tunnel.transport, tunnel.port))
        gone = time.monotonic()
        try:
            reconnecting_at = None
            fetches = 0
            while time.monotonic() - gone < OUTAGE or reconnecting_at is None:
                self.assertLess(time.monotonic() - gone, RECONNECTING_BOUND + 5, "reconnecting in time")
                self.assertFalse(self.fetch_ok(), "a fetch passed with the server away")
                fetches += 1
                status = self.status(c)
                self.assertIn(status.state, (pb.CONNECTION_STATE_CONNECTED, pb.CONNECTION_STATE_RECONNECTING))
                if status.state == pb.CONNECTION_STATE_RECONNECTING and reconnecting_at is None:
                    reconnecting_at = time.monotonic() - gone
                self.assertGreaterEqual(status.traffic.bytes_received, before.bytes_received, "totals go back")
                time.sleep(1)
        finally:
            capture.stop()
        self.assertLessEqual(reconnecting_at, RECONNECTING_BOUND)
        self.assertGreater(fetches, 5)
        self.assert_only_tunnel_packets(capture.packets(), tunnel)

        self.undrop()
        tunnel.start(self.world)
        tunnels.wait_server_ready(tunnel)
        wait_until(lambda: self.status(c).state == pb.CONNECTION_STATE_CONNECTED, 60, "connected again")
        wait_until(self.fetch_ok, 30, "traffic again")
        self.assertGreaterEqual(self.status(c).traffic.bytes_received, before.bytes_received)
        self.assertTrue(c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60).success)
        self.assertEqual(k.stop(signal.SIGINT), 0)
        return k

    def test_vless_reality_server_vanishes(self):
        k = self.check_vanished(tunnels.vless_reality(self.world, ENGINE, self.world.ca))
        self.assertTrue(k.entries("tunnel check failed"))

    # The delay check goes through WireGuard's endpoint on vpn0 as it does
    # through a proxy outbound.
    def test_wireguard_server_vanishes(self):
        k = self.check_vanished(tunnels.wireguard(self.world, ENGINE, self.world.ca))
        self.assertTrue(k.entries("tunnel check failed"))

    def test_openvpn_server_vanishes(self):
        # The server's pings, whose absence makes the client restart its
        # session, as servers usually push them.
        self.check_vanished(tunnels.openvpn(self.world, ENGINE, self.world.ca), "ping 2\nping-restart 10\n")

    def test_vless_reality_that_carries_nothing(self):
        tunnel = tunnels.vless_reality(self.world, ENGINE, self.world.ca)
        k, c = self.start(tunnel)
        self.connected(k, c, tunnel)
        wait_until(lambda: self.status(c).latency_ms > 0, 20, "a measured delay")
        # The server answers the client but sends nothing on.
        self.drop("output ip daddr %s drop" % OUTSIDE_IP)
        dropped = time.monotonic()
        wait_until(lambda: self.status(c).state == pb.CONNECTION_STATE_RECONNECTING, RECONNECTING_BOUND,
                   "reconnecting")
        self.assertGreaterEqual(time.monotonic() - dropped, 2 * 10, "not before the third check")
        self.assertEqual(len(k.entries("tunnel check failed")), 3)
        self.undrop()
        wait_until(lambda: self.status(c).state == pb.CONNECTION_STATE_CONNECTED, 20, "connected again")
        self.assertGreater(self.status(c).latency_ms, 0)
        self.assertTrue(c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60).success)
        self.assertEqual(k.stop(signal.SIGINT), 0)


if __name__ == "__main__":
    netns_tunnel_test.main()
