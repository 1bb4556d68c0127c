#!/usr/bin/python3
"""Every protocol through a real full tunnel, with a leak check.

korvald runs as a real process in a client network namespace with the
stand-in Windows tools and the real engines; each protocol's real server runs
in a server namespace, and an HTTP and DNS responder sits behind it in an
outside namespace (see netns_world). For WireGuard, VLESS with Reality,
Trojan, Hysteria2 and OpenVPN a structured ConnectTunnel brings up vpn0, a
fetch and a lookup from the client namespace reach the outside from the
server's side, the totals grow in GetStatus and in the status stream, a
capture on the client's link sees nothing but packets to and from the
server's port, and after DisconnectTunnel vpn0 is gone, the routes are as
before and the outside is out of reach again.
VLESS, Trojan and Hysteria2 requests without a WireGuard message (so
without a tun address) carry their fetch through vpn0 as well.

Environment: KORVALD_BIN, STAND_IN_DIR, SINGBOX_ENGINE and the generated
message classes on PYTHONPATH. Runs as root; skips without the engine,
tcpdump, openvpn or dnslib.
"""
import os
import signal
import sys
import time
import unittest

from daemon.proto import daemon_pb2 as pb
from korvald_process import StreamCollector, wait_for

ENGINE = os.environ.get("SINGBOX_ENGINE", "")
PAYLOAD = 1_000_000  # small: the 100 MB transfer is the benchmark's
ENGINE_TABLE = "2022"  # the routing table of the engine's tun auto_route


def missing():
    from netns_world import OPENVPN, TCPDUMP
    if not os.access(ENGINE, os.X_OK):
        return ENGINE + " missing: run scripts/install-singbox.sh (needs Go)"
    for tool in (TCPDUMP, OPENVPN, "/usr/bin/curl"):
        if not os.access(tool, os.X_OK):
            return tool + " missing: run scripts/install-deps.sh"
    try:
        import dnslib  # noqa: F401
    except ImportError:
        return "python3-dnslib missing: run scripts/install-deps.sh"
    return None


if not missing():
    import netns_tunnels as tunnels
    from netns_world import (CLIENT_IP, NOWHERE_DNS, OUTSIDE_IP, OUTSIDE_NAME, SERVER_IP, Capture, Outside, World,
                             read_text, wait_until)


class WorldTest(unittest.TestCase):
    """The world (with `switches`, see netns_world.World), the outside's
    responder, and korvald with a tunnel's server for each test."""
    switches = {}
    # A server of another make that the rows need: the reason it is
    # missing, or None. (A class that borrows this set-up may lack it.)
    peer_missing = staticmethod(lambda: None)

    @classmethod
    def setUpClass(cls):
        reason = missing() or getattr(cls, "peer_missing", lambda: None)()
        if reason:
            raise unittest.SkipTest(reason)
        cls.world = World(**cls.switches).create()
        cls.addClassCleanup(cls.world.remove)
        cls.world.ca = tunnels.make_ca(cls.world)
        cls.outside = Outside(cls.world, cls.world.outside, OUTSIDE_IP)
        cls.addClassCleanup(cls.outside.stop)
        cls.prepare_world()
        cls.world.enter()

    @classmethod
    def prepare_world(cls):
        """What a subclass adds before the test enters the client namespace."""

    def setUp(self):
        self.addCleanup(self.world.end_client_processes)

    def configure_service(self, k):
        """What a subclass adds to korvald's environment or configuration
        before it starts."""

    def start(self, tunnel):
        """The tunnel's server, then korvald in the client namespace and a
        client of it; all ended by the test's clean-up."""
        tunnel.start(self.world)
        self.addCleanup(tunnel.stop)
        tunnels.wait_server_ready(tunnel)
        k = tunnels.service(self.world, ENGINE)
        self.addCleanup(k.cleanup)
        self.configure_service(k)
        if tunnel.request.singbox_binary:
            tunnel.request.singbox_binary = k.own_engine
        k.start_console()
        c = k.client()
        self.addCleanup(c.close)
        return k, c


    @staticmethod
    def diagnosis(k, tunnel):
        """The ends of the server's, the service's and the engine's logs."""
        return "\nserver log:\n%s\nkorvald log:\n%s\nengine log:\n%s" % (
            tunnel.log()[-3000:], "\n".join(str(e) for e in k.entries() if e["message"] != "unary RPC")[-4000:],
            read_tail(os.path.join(k.data, "singbox.log")))


class TunnelWorld(WorldTest):
    # One protocol, start to end.
    def check_tunnel(self, make, resolver=NOWHERE_DNS):
        world = self.world
        world.set_resolver(resolver)
        self.addCleanup(world.set_resolver, NOWHERE_DNS)
        tunnel = make(world, ENGINE, world.ca)
        k, c = self.start(tunnel)
        stream = StreamCollector(c)
        self.addCleanup(stream.call.cancel)
        wait_for(lambda: k.entries("stream started"), 10, "the status stream")
        time.sleep(0.2)

        routes, rules = world.client_routes(), world.client_rules()
        self.assertIsNone(world.client_link("vpn0"))
        self.assert_outside_out_of_reach("before the tunnel")

        def diagnosis():
            return self.diagnosis(k, tunnel)

        reply = c.ConnectTunnel(tunnel.request, timeout=60)
        self.assertTrue(reply.success, reply.message + diagnosis())
        self.assertEqual((reply.state, reply.interface_name), (pb.CONNECTION_STATE_CONNECTED, "vpn0"))
        if tunnel.name == "openvpn":
            try:
                wait_until(lambda: c.GetStatus(pb.StatusRequest(), timeout=10).state == pb.CONNECTION_STATE_CONNECTED,
                           40, "the OpenVPN handshake")
            except AssertionError:
                self.fail("no handshake" + diagnosis())
        # The engine makes the device first and brings it up a moment later.
        try:
            wait_until(lambda: "UP" in (world.client_link("vpn0") or ""), 20, "vpn0")
        except AssertionError:
            self.fail("vpn0 never came up: %s" % world.client_link("vpn0") + diagnosis())
        if tunnel.request.protocol == pb.PROTOCOL_WIREGUARD:
            # The service's own routes in the kernel: the private ranges stay
            # on the client's link, everything else goes into vpn0.
            for address, dev in (("10.20.30.40", "vc"), ("192.168.77.1", "vc"), (OUTSIDE_IP, "vpn0")):
                self.assertIn(" dev %s " % dev, world.run_ip("-4", "route", "get", address), address + diagnosis())

        capture = Capture(world)
        try:
            hello = wait_until(lambda: ok_fetch(world, "http://%s/hello" % OUTSIDE_IP), 20, "the first fetch")
            # sing-box's totals count from the traffic reader's first
            # sample on (it starts 2 s after the engine), so the transfer
            # that the totals must show waits for that sample.
            wait_until(lambda: any(u.message == "updating stats" for u in stream.updates), 15, "a traffic sample")
            big = world.fetch("http://%s/bytes/%d" % (OUTSIDE_IP, PAYLOAD), timeout=30, output="/dev/null")
            # The first lookup may be lost while the tunnel settles.
            answer = wait_until(world.lookup, 15, "an answered lookup")
        except AssertionError:
            self.fail("nothing reached the outside" + diagnosis())
        finally:
            capture.stop()

        self.assertEqual(hello.stdout.splitlines()[0], "hello from outside")
        self.assertEqual(big.returncode, 0, big.stderr)
        self.assertEqual(big.stdout.split()[:2], ["200", str(PAYLOAD)])
        self.assertEqual(answer, [OUTSIDE_IP], "the lookup of %s" % OUTSIDE_NAME + diagnosis())
        seen = self.outside.entries()
        self.assertEqual({(e["kind"], e["what"]) for e in seen} >= {("http", "/hello"), ("http", "/bytes/%d" % PAYLOAD),
                                                                    ("dns", OUTSIDE_NAME + ".")}, True, seen)
        # Everything arrived from the server's side, nothing from the client's link.
        self.assertEqual({e["peer"] for e in seen}, {tunnel.outside_peer}, seen)

        packets = capture.packets()
        self.assertGreater(len(packets), 0, "the capture saw the tunnel's own packets")
        tunnel_end = "%s.%d" % (SERVER_IP, tunnel.port)
        outside_tunnel = [p for p in packets
                          if not ((p[0].startswith(CLIENT_IP + ".") and p[1] == tunnel_end)
                                  or (p[0] == tunnel_end and p[1].startswith(CLIENT_IP + ".")))
                          or p[2] != tunnel.transport]
        self.assertEqual(outside_tunnel, [], "packets beside the tunnel on the client's link")
        self.assertEqual([p for p in packets if OUTSIDE_IP in p[0] + p[1]], [])
        self.assertEqual([p for p in packets if p[0].endswith(".53") or p[1].endswith(".53")], [])

        # Totals, in GetStatus and in the stream.
        try:
            status = wait_until(lambda: received_at_least(c, PAYLOAD), 15, "the totals to count the transfer")
        except AssertionError:
            self.fail("totals %s%s" % (c.GetStatus(pb.StatusRequest(), timeout=10).traffic, diagnosis()))
        self.assertEqual((status.state, status.interface_name), (pb.CONNECTION_STATE_CONNECTED, "vpn0"))
        self.assertGreater(status.traffic.bytes_sent, 0)
        samples = wait_until(lambda: [u for u in stream.updates if u.message == "updating stats"
                                      and u.traffic.bytes_received >= PAYLOAD], 10, "a stream sample of the transfer")
        self.assertEqual(samples[0].state, pb.CONNECTION_STATE_CONNECTED)

        bye = c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60)
        self.assertTrue(bye.success, bye.message)
        self.assertGreaterEqual(bye.total_bytes_received, status.traffic.bytes_received)
        wait_until(lambda: world.client_link("vpn0") is None, 15, "vpn0 to go")
        self.assertEqual(world.client_routes(), routes)
        self.assert_rules_back(rules)
        self.assert_outside_out_of_reach("after the tunnel")
        wait_until(lambda: stream.states()[-1:] == [(pb.CONNECTION_STATE_DISCONNECTED, "disconnected")], 10,
                   "the disconnect events")
        states = [s for s, _ in stream.states()]
        self.assertEqual(states[:2], [pb.CONNECTION_STATE_CONNECTING, pb.CONNECTION_STATE_CONNECTED])
        self.assertEqual(states[-2:], [pb.CONNECTION_STATE_DISCONNECTING, pb.CONNECTION_STATE_DISCONNECTED])
        self.assertEqual(k.stop(signal.SIGINT), 0)

    def assert_rules_back(self, before):
        """The policy rules (IPv4 and IPv6) are exactly those of before: the
        service asks the engine to stop, and its own teardown removes the
        rules of its auto_route, the IPv6 refusal included."""
        self.assertEqual(self.world.client_rules(), before)
        # (A table that no longer exists at all lists nothing either.)
        self.assertEqual(self.world.run_ip("-4", "route", "show", "table", ENGINE_TABLE, check=False), "")

    def assert_outside_out_of_reach(self, when):
        self.outside.forget()
        out = self.world.fetch("http://%s/hello" % OUTSIDE_IP, timeout=2)
        self.assertNotEqual(out.returncode, 0, "the outside answered %s: %s" % (when, out.stdout))
        self.assertEqual(self.world.lookup(), [], "a lookup was answered " + when)
        self.assertEqual(self.outside.entries(), [], "the outside was reached " + when)

    # A structured request takes the tun address (and the DNS servers) only
    # from wireguard.local_address (and wireguard.dns). Without that message
    # a proxy protocol's vpn0 gets the service's fixed private address, so
    # the engine routes the fetch into it and the client's link carries
    # nothing but the tunnel's own packets. (Trojan's password travels in
    # that message too: its server here takes the empty one.)
    def test_vless_reality_without_a_wireguard_message(self):
        self.check_without_wireguard_message(tunnels.vless_reality(self.world, ENGINE, self.world.ca))

    def test_trojan_without_a_wireguard_message(self):
        self.check_without_wireguard_message(tunnels.trojan(self.world, ENGINE, self.world.ca, password=""))

    def test_hysteria2_without_a_wireguard_message(self):
        self.check_without_wireguard_message(tunnels.hysteria2(self.world, ENGINE, self.world.ca))

    def check_without_wireguard_message(self, tunnel):
        world = self.world
        tunnel.request.server_config.ClearField("wireguard")
        k, c = self.start(tunnel)
        reply = c.ConnectTunnel(tunnel.request, timeout=60)
        self.assertTrue(reply.success, reply.message)
        self.assertEqual(reply.state, pb.CONNECTION_STATE_CONNECTED)
        wait_until(lambda: "UP" in (world.client_link("vpn0") or ""), 20, "vpn0")
        self.assertIn("inet 172.19.0.1/30 ", world.run_ip("-4", "addr", "show", "vpn0"))

        self.outside.forget()
        capture = Capture(world)
        try:
            hello = wait_until(lambda: ok_fetch(world, "http://%s/hello" % OUTSIDE_IP), 20, "a fetch through vpn0")
        finally:
            capture.stop()
        self.assertEqual(hello.stdout.splitlines()[0], "hello from outside")
        self.assertEqual({e["peer"] for e in self.outside.entries()}, {tunnel.outside_peer})
        tunnel_end = "%s.%d" % (SERVER_IP, tunnel.port)
        packets = capture.packets()
        beside = [p for p in packets if tunnel_end not in (p[0], p[1]) or p[2] != tunnel.transport]
        self.assertEqual(beside, [], "packets beside the tunnel on the client's link")
        self.assertGreater(len(packets), 0, read_text(capture.log))
        self.assertTrue(c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60).success)
        wait_until(lambda: world.client_link("vpn0") is None, 15, "vpn0 to go")
        self.assert_outside_out_of_reach("after the tunnel")
        self.assertEqual(k.stop(signal.SIGINT), 0)

    def test_openvpn_server_refuses_a_wrong_password(self):
        world = self.world
        tunnel = tunnels.openvpn(world, ENGINE, world.ca)
        tunnel.request.server_config.openvpn.password = "not-" + tunnel.password
        k, c = self.start(tunnel)
        self.assertTrue(c.ConnectTunnel(tunnel.request, timeout=60).success)
        wait_until(lambda: "AUTH_FAILED" in read_text(os.path.join(k.data, "singbox.log")), 30,
                   "the client to hear the refusal")
        # The server's own check refused it (the profile has no client certificate).
        wait_until(lambda: "Username/Password verification failed" in tunnel.log(), 10, "the server's refusal")
        self.assertNotEqual(c.GetStatus(pb.StatusRequest(), timeout=10).state, pb.CONNECTION_STATE_CONNECTED)
        self.assertIsNone(world.client_link("vpn0"))
        self.assertTrue(c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60).success)

    def test_wireguard(self):
        self.check_tunnel(tunnels.wireguard)

    def test_vless_reality(self):
        self.check_tunnel(tunnels.vless_reality)

    def test_trojan(self):
        self.check_tunnel(tunnels.trojan)

    def test_hysteria2(self):
        self.check_tunnel(tunnels.hysteria2)

    def test_openvpn(self):
        # OpenVPN carries no DNS of its own here: the resolver is the
        # outside's, reached through the tunnel's routes.
        self.check_tunnel(tunnels.openvpn, resolver=OUTSIDE_IP)


def ok_fetch(world, url):
    out = world.fetch(url, timeout=3)
    return out if out.returncode == 0 and out.stdout.rsplit("\n", 1)[-1].startswith("200 ") else None


def received_at_least(client, count):
    status = client.GetStatus(pb.StatusRequest(), timeout=10)
    return status if status.traffic.bytes_received >= count else None


def read_tail(path, size=3000):
    return read_text(path)[-size:] or "(none)"


def own_rows(loader, cls):
    """Only the rows `cls` itself adds: those of the class it builds on run
    in their own test."""
    return unittest.TestSuite(cls(name) for name in loader.getTestCaseNames(cls) if name in cls.__dict__)


def main():
    """Runs the tests of the module started as the program."""
    if os.geteuid() != 0:
        print("needs root; skipped")
        sys.exit(0)
    # A stop by signal still runs the clean-ups that remove the namespaces.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
