#!/usr/bin/python3
"""Nothing beside the tunnel, and everything as before after every end.

The namespace world of netns_tunnel_test with both of its switches on: IPv6
on the client's link (a host behind the server reachable over it without
any tunnel) and the client's resolver on its own link (the server
namespace's link address, as a home router's). For a generated sing-box
road (VLESS + Reality), the same file sent as a raw text without its tun
inbound's strict_route, generated WireGuard (the engine's endpoint alone on
vpn0, routed by the service through the stand-in tools' kernel mode), and
the OpenVPN road: before the connection the
IPv6 host answers and the local resolver is used; while connected (IPv4
through the tunnel working) the IPv6 fetch is not answered and a capture
on the client's link holds no packet to that host; lookups are answered
without reaching the local resolver (on the OpenVPN road through the
adapter DNS the service sets, which the stand-in tools' kernel mode applies
to the client namespace's resolver); after the end (a Disconnect, or a kill
of the engine and the service's clean-up) the routes and rules are those of
before, the IPv6 host answers and the local resolver is used again; a kill
of the service and its next start too. OpenVPN also with a server that
pushes a route via the client's gateway and its own redirect-gateway
(neither a Disconnect nor a kill of the engine leaves a route of either),
with a server that pushes its own DNS server, with a refused login,
connecting to a server that does not answer (IPv6 held by the service's
own block from before the engine starts; a kill of the service then leaves
the block, which its next start removes), and reconnecting after its
server went away, then connected again once it is back (the adapter's DNS
set again); the sing-box road with a key its server refuses and
reconnecting after its server stopped carrying traffic: meanwhile neither
IPv6 to the host nor (but while connecting) a lookup at the local
resolver.

Environment as netns_tunnel_test. Runs as root; skips without the engine,
tcpdump, openvpn or dnslib (the sing-box reconnecting row and the OpenVPN
connecting rows without nft).
"""
import json
import os
import signal

from daemon.proto import daemon_pb2 as pb
from netns_tunnel_test import ENGINE, WorldTest, main, missing, ok_fetch

if not missing():
    import netns_tunnels as tunnels
    from korvald_process import read_json_lines
    from netns_vanished_server_test import NFT, RECONNECTING_BOUND, start_check_responder
    from netns_world import stop_process
    from netns_world import IPV6_HOST, IP, OUTSIDE_IP, Capture, Outside, read_text, run, wait_until


def engine_pids(world):
    """The tunnel engines running in the client namespace."""
    pids = []
    for pid in run(IP, "netns", "pids", world.client, check=False).stdout.split():
        if read_text("/proc/%s/comm" % pid).strip() in ("sing-box", "openvpn", "openvpn.exe"):
            pids.append(int(pid))
    return pids


def leak_tables(world):
    """The service's IPv6 blocks in the client namespace."""
    out = run(IP, "netns", "exec", world.client, NFT, "list", "tables", "inet").stdout
    return [line for line in out.splitlines() if line.startswith("table inet quillon_leak_")]


def tool_runs(k, tool):
    """The argument vectors of `tool`'s runs, as the stand-in recorded them."""
    return [entry["argv"] for entry in read_json_lines(k.env["STAND_IN_LOG"]) if entry["tool"] == tool]


def adapter_dns_runs(k):
    return [argv for argv in tool_runs(k, "netsh") if "dnsservers" in argv]


# The tunnel adapter's DNS as the service sets it and puts it back: the
# request's server (the outside's, through the tunnel), then DHCP again.
SET_TUNNEL_DNS = ["interface", "ipv4", "set", "dnsservers", "name=vpn0", "source=static", "address=" + OUTSIDE_IP,
                  "validate=no"]
TUNNEL_DNS_BACK = [["interface", family, "set", "dnsservers", "name=vpn0", "source=dhcp"]
                   for family in ("ipv4", "ipv6")]


class LeakWorld(WorldTest):
    switches = {"ipv6": True, "local_resolver": True}
    # The stand-in tools apply routes and adapter DNS to the client
    # namespace (the OpenVPN road's rows, where the service sets them).
    kernel_mode = False
    # korvald checks the tunnel through the outside's HTTPS responder (the
    # sing-box roads' reconnecting row).
    tunnel_check = False

    def configure_service(self, k):
        if self.kernel_mode:
            k.env["STAND_IN_KERNEL"] = "1"
        if self.tunnel_check:
            k.env["SSL_CERT_FILE"] = self.bundle
            with open(os.path.join(k.data, "config.yaml"), "a") as f:
                f.write("tunnel_check_url: https://%s/generate_204\n" % OUTSIDE_IP)

    @classmethod
    def prepare_world(cls):
        cls.host6 = Outside(cls.world, cls.world.outside, IPV6_HOST, dns=False, name="outside6")
        cls.addClassCleanup(cls.host6.stop)
        # The tunnel check's responder needs what the reconnecting row needs.
        cls.bundle = None
        if os.access(NFT, os.X_OK):
            cls.bundle, checker = start_check_responder(cls.world)
            cls.addClassCleanup(stop_process, checker)

    def connect(self, k, c, tunnel, request):
        reply = c.ConnectTunnel(request, timeout=60)
        self.assertTrue(reply.success, reply.message + self.diagnosis(k, tunnel))
        try:
            wait_until(lambda: c.GetStatus(pb.StatusRequest(), timeout=10).state == pb.CONNECTION_STATE_CONNECTED,
                       40, "connected")
            wait_until(lambda: "UP" in (self.world.client_link("vpn0") or ""), 20, "vpn0")
            wait_until(lambda: ok_fetch(self.world, "http://%s/hello" % OUTSIDE_IP), 20, "a fetch through the tunnel")
        except AssertionError as e:
            self.fail(str(e) + self.diagnosis(k, tunnel))

    def assert_as_before(self, routes, rules, when):
        world = self.world
        self.assertEqual(world.client_routes(), routes, "the routes " + when)
        self.assertEqual(world.client_rules(), rules, "the rules " + when)
        self.assertEqual(world.fetch6(), "hello from outside", "IPv6 " + when)
        world.router.forget()
        self.assertEqual(world.lookup(), [OUTSIDE_IP], "a lookup " + when)
        self.assertTrue(world.router.entries("dns"), "the local resolver was not used " + when)

    def check_road(self, tunnel, request=None, lookups_in_tunnel=True, end="disconnect", while_connected=None):
        world = self.world
        request = request or tunnel.request
        k, c = self.start(tunnel)
        routes, rules = world.client_routes(), world.client_rules()
        self.assert_as_before(routes, rules, "before the connection")

        self.connect(k, c, tunnel, request)
        if while_connected:
            while_connected()
        world.router.forget()
        self.host6.forget()
        capture = Capture(world)
        try:
            refused = world.fetch6()
            answers = [wait_until(world.lookup, 15, "an answered lookup") for _ in range(3)]
        finally:
            capture.stop()
        self.assertIsNone(refused, "the IPv6 host answered while connected")
        self.assertEqual([p for p in capture.packets() if IPV6_HOST in p[0] + p[1]], [],
                         "IPv6 packets to the host on the client's link")
        self.assertEqual(self.host6.entries(), [])
        self.assertEqual(answers, [[OUTSIDE_IP]] * 3)
        if lookups_in_tunnel:
            self.assertEqual(world.router.entries("dns"), [], "lookups reached the local resolver")

        if end == "kill":
            pids = engine_pids(world)
            self.assertEqual(len(pids), 1, pids)
            cleanups = len(k.entries("system state cleanup completed"))
            os.kill(pids[0], signal.SIGKILL)
            # An engine killed under OpenVPN ends in the error state, a
            # sing-box one in disconnected.
            ended = (pb.CONNECTION_STATE_DISCONNECTED, pb.CONNECTION_STATE_ERROR)
            wait_until(lambda: c.GetStatus(pb.StatusRequest(), timeout=10).state in ended,
                       20, "the service to see the engine's end")
            wait_until(lambda: len(k.entries("system state cleanup completed")) > cleanups, 20, "the clean-up")
        elif end == "service-kill":
            # The engine ends with the service; the next start cleans up.
            k.proc.kill()
            k.proc.wait(10)
            k.proc.stdout.close()
            wait_until(lambda: engine_pids(world) == [], 10, "the engine to end with the service")
            # Its IPv6 block stays until the next start.
            if os.access(NFT, os.X_OK):
                self.assertEqual(len(leak_tables(world)), 1, "the killed service's block")
                self.assertIsNone(world.fetch6(), "the IPv6 host answered with the block left behind")
            cleanups = len(k.entries("system state cleanup completed"))
            k.start_console()
            wait_until(lambda: len(k.entries("system state cleanup completed")) > cleanups, 20, "the start's clean-up")
        else:
            self.assertTrue(c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60).success)
            self.assertEqual(engine_pids(world), [])
            # The engine's own teardown took its routes and rules down: it
            # ended when asked, and the clean-up found nothing of it left.
            self.assertEqual(k.entries("the engine has not stopped when asked, killing it"), [])
            self.assertEqual(k.entries("removed a route or rule added during the connection"), [])
        wait_until(lambda: world.client_link("vpn0") is None, 15, "vpn0 to go")
        self.assert_as_before(routes, rules, "after the end")
        if os.access(NFT, os.X_OK):
            self.assertEqual(leak_tables(world), [])
        self.assertEqual(k.stop(signal.SIGINT), 0)
        return k

    def test_singbox_generated(self):
        self.check_road(tunnels.vless_reality(self.world, ENGINE, self.world.ca))

    def test_singbox_generated_engine_killed(self):
        self.check_road(tunnels.vless_reality(self.world, ENGINE, self.world.ca), end="kill")

    def test_singbox_generated_service_killed(self):
        self.check_road(tunnels.vless_reality(self.world, ENGINE, self.world.ca), end="service-kill")

    # WireGuard's endpoint works alone on vpn0, whose routes and DNS the
    # service sets: they leave nothing beside the tunnel, and every end
    # takes them away.
    def test_wireguard_generated(self):
        self.check_road(tunnels.wireguard(self.world, ENGINE, self.world.ca))

    def test_wireguard_generated_engine_killed(self):
        self.check_road(tunnels.wireguard(self.world, ENGINE, self.world.ca), end="kill")

    def test_wireguard_generated_service_killed(self):
        self.check_road(tunnels.wireguard(self.world, ENGINE, self.world.ca), end="service-kill")

    def test_singbox_raw_text_without_strict_route(self):
        world = self.world
        tunnel = tunnels.vless_reality(world, ENGINE, world.ca)
        # The file the service writes for the structured request, with the
        # tun inbound's strict_route left out, is what the caller sends.
        k, c = self.start(tunnel)
        tunnel.request.singbox_binary = k.own_engine
        self.connect(k, c, tunnel, tunnel.request)
        with open(os.path.join(k.data, "korvald-singbox.json")) as f:
            config = json.load(f)
        self.assertTrue(c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60).success)
        self.assertEqual(k.stop(signal.SIGINT), 0)
        k.cleanup()
        tunnel.stop()
        config.pop("experimental", None)
        for inbound in config["inbounds"]:
            self.assertEqual(inbound.pop("strict_route"), True)
        raw = pb.ConnectRequest()
        raw.CopyFrom(tunnel.request)
        raw.raw_config = json.dumps(config)
        self.check_road(tunnel, request=raw)

    # The service points the tunnel adapter's DNS at the request's server
    # once the engine has connected and puts it back at the end; the
    # stand-in tools apply it to the client namespace's resolver.
    def check_openvpn(self, tunnel, end="disconnect", while_connected=None):
        self.kernel_mode = True
        k = self.check_road(tunnel, end=end, while_connected=while_connected)
        runs = adapter_dns_runs(k)
        self.assertEqual(runs[:1], [SET_TUNNEL_DNS], runs)
        self.assertEqual(runs[-2:], TUNNEL_DNS_BACK, runs)
        self.assertEqual(runs.count(SET_TUNNEL_DNS), 1, runs)
        return k

    def test_openvpn(self):
        self.check_openvpn(tunnels.openvpn(self.world, ENGINE, self.world.ca))

    def test_openvpn_engine_killed(self):
        self.check_openvpn(tunnels.openvpn(self.world, ENGINE, self.world.ca), end="kill")

    def test_openvpn_service_killed(self):
        self.check_openvpn(tunnels.openvpn(self.world, ENGINE, self.world.ca), end="service-kill")

    # A server that pushes a route via the client's own gateway, and its
    # redirect, whose host route to the server also leads there: routes
    # that outlive the engine's tun device unless its teardown, or after a
    # kill the service's clean-up, removes them.
    def check_pushed_routes(self, end):
        tunnel = tunnels.openvpn(self.world, ENGINE, self.world.ca, redirect=None,
                                 pushes=("route 192.0.2.0 255.255.255.0 net_gateway", "redirect-gateway def1"))
        pushed = []
        self.check_openvpn(tunnel, end=end,
                           while_connected=lambda: pushed.append(self.world.run_ip("-4", "route", "show")))
        self.assertIn("192.0.2.0/24 via 198.18.0.1 dev vc", pushed[0])
        self.assertIn("%s via 198.18.0.1 dev vc" % tunnels.SERVER_IP, pushed[0])

    def test_openvpn_server_pushed_routes(self):
        self.check_pushed_routes("disconnect")

    def test_openvpn_server_pushed_routes_engine_killed(self):
        self.check_pushed_routes("kill")

    # The servers the server pushes take the place of the request's.
    def test_openvpn_server_pushed_dns(self):
        tunnel = tunnels.openvpn(self.world, ENGINE, self.world.ca, pushes=("dhcp-option DNS " + OUTSIDE_IP,))
        tunnel.request.server_config.wireguard.dns[:] = ["192.0.2.99"]
        self.check_openvpn(tunnel)

    # While the service connects or reconnects: no IPv6 packet to the host
    # on the client's link and (but while connecting, when the engine may
    # look its server up there) no lookup at the local resolver; afterwards
    # everything as before.
    def check_not_connected(self, k, c, tunnel, state, what, rounds=30, resolver_held=True):
        world = self.world
        world.router.forget()
        self.host6.forget()
        capture = Capture(world)
        tried = 0
        try:
            while tried < rounds and c.GetStatus(pb.StatusRequest(), timeout=10).state == state:
                self.assertIsNone(world.fetch6(timeout=2), "the IPv6 host answered " + what)
                world.lookup()
                tried += 1
        finally:
            capture.stop()
        self.assertGreater(tried, 0, "nothing was tried " + what + self.diagnosis(k, tunnel))
        self.assertEqual([p for p in capture.packets() if IPV6_HOST in p[0] + p[1]], [],
                         "IPv6 packets to the host on the client's link " + what)
        self.assertEqual(self.host6.entries(), [])
        if resolver_held:
            self.assertEqual(world.router.entries("dns"), [], "lookups reached the local resolver " + what)

    # A server that refuses the user: the engine gives up at once, and the
    # clean-up leaves everything as before. (While OpenVPN connects, before
    # its routes are in place, the service's own block holds IPv6: see
    # test_openvpn_connecting.)
    def test_openvpn_failed_connect(self):
        world = self.world
        tunnel = tunnels.openvpn(world, ENGINE, world.ca)
        tunnel.request.server_config.openvpn.password = "not-the-password"
        self.kernel_mode = True
        k, c = self.start(tunnel)
        routes, rules = world.client_routes(), world.client_rules()
        cleanups = len(k.entries("system state cleanup completed"))
        reply = c.ConnectTunnel(tunnel.request, timeout=60)
        self.assertTrue(reply.success, reply.message)
        ended = (pb.CONNECTION_STATE_DISCONNECTED, pb.CONNECTION_STATE_ERROR)
        wait_until(lambda: c.GetStatus(pb.StatusRequest(), timeout=10).state in ended, 40, "the engine to give up")
        # The first service's first Connect cleans up before it starts; the
        # state is reported before the end's clean-up, which is the second.
        wait_until(lambda: len(k.entries("system state cleanup completed")) >= cleanups + 2, 20, "the clean-up")
        self.assertIn("AUTH_FAILED", tunnel.log() + read_text(os.path.join(k.data, "singbox.log")))
        self.assertEqual(adapter_dns_runs(k), [])
        wait_until(lambda: world.client_link("vpn0") is None, 15, "vpn0 to go")
        self.assert_as_before(routes, rules, "after the failed Connect")
        self.assertEqual(k.stop(signal.SIGINT), 0)

    # A server that does not answer: OpenVPN stays connecting, its routes
    # not yet in place. The service's block holds IPv6 from before the
    # engine starts: no IPv6 packet to the host on the client's link; after
    # the end everything as before.
    def connecting_openvpn(self):
        world = self.world
        if not os.access(NFT, os.X_OK):
            self.skipTest(NFT + " missing: run scripts/install-deps.sh")
        tunnel = tunnels.openvpn(world, ENGINE, world.ca)
        profile = tunnel.request.server_config.openvpn.profile_content
        tunnel.request.server_config.openvpn.profile_content = profile.replace(
            "remote %s %d\n" % (tunnels.SERVER_IP, tunnel.port), "remote %s %d\n" % (tunnels.SERVER_IP, tunnel.port + 1))
        self.kernel_mode = True
        k, c = self.start(tunnel)
        routes, rules = world.client_routes(), world.client_rules()
        reply = c.ConnectTunnel(tunnel.request, timeout=60)
        self.assertTrue(reply.success, reply.message)
        self.assertEqual(c.GetStatus(pb.StatusRequest(), timeout=10).state, pb.CONNECTION_STATE_CONNECTING)
        return k, c, tunnel, routes, rules

    def test_openvpn_connecting(self):
        world = self.world
        k, c, tunnel, routes, rules = self.connecting_openvpn()
        self.check_not_connected(k, c, tunnel, pb.CONNECTION_STATE_CONNECTING, "while connecting", rounds=3,
                                 resolver_held=False)
        self.assertEqual(c.GetStatus(pb.StatusRequest(), timeout=10).state, pb.CONNECTION_STATE_CONNECTING)
        self.assertTrue(c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60).success)
        self.assertEqual(engine_pids(world), [])
        self.assertEqual(leak_tables(world), [])
        self.assert_as_before(routes, rules, "after the end")
        self.assertEqual(k.stop(signal.SIGINT), 0)

    # A service killed while connecting leaves its block behind (the
    # machine has no IPv6 beside the tunnel meanwhile); its next start
    # removes it.
    def test_openvpn_connecting_service_killed(self):
        world = self.world
        k, c, tunnel, routes, rules = self.connecting_openvpn()
        k.proc.kill()
        k.proc.wait(10)
        k.proc.stdout.close()
        wait_until(lambda: engine_pids(world) == [], 10, "the engine to end with the service")
        self.assertEqual(len(leak_tables(world)), 1, "the killed service's block")
        self.assertIsNone(world.fetch6(), "the IPv6 host answered with the block left behind")
        cleanups = len(k.entries("system state cleanup completed"))
        k.start_console()
        wait_until(lambda: len(k.entries("system state cleanup completed")) > cleanups, 20, "the start's clean-up")
        self.assertEqual(leak_tables(world), [])
        self.assert_as_before(routes, rules, "after the next start")
        self.assertEqual(k.stop(signal.SIGINT), 0)

    # A server that went away: the engine restarts its session (the
    # tunnel device and its routes stay meanwhile); once the server is back
    # it connects again, and the service sets the adapter's DNS servers
    # again before it reports connected.
    def test_openvpn_reconnecting(self):
        world = self.world
        tunnel = tunnels.openvpn(world, ENGINE, world.ca)
        tunnel.request.server_config.openvpn.profile_content += "ping 1\nping-restart 4\n"
        self.kernel_mode = True
        k, c = self.start(tunnel)
        routes, rules = world.client_routes(), world.client_rules()
        self.connect(k, c, tunnel, tunnel.request)
        tunnel.stop()
        wait_until(lambda: c.GetStatus(pb.StatusRequest(), timeout=10).state == pb.CONNECTION_STATE_RECONNECTING,
                   30, "reconnecting")
        self.check_not_connected(k, c, tunnel, pb.CONNECTION_STATE_RECONNECTING, "while reconnecting", rounds=3)
        self.assertEqual(c.GetStatus(pb.StatusRequest(), timeout=10).state, pb.CONNECTION_STATE_RECONNECTING)
        self.assertEqual(adapter_dns_runs(k), [SET_TUNNEL_DNS])
        tunnel.start(world)
        tunnels.wait_server_ready(tunnel)
        try:
            wait_until(lambda: c.GetStatus(pb.StatusRequest(), timeout=10).state == pb.CONNECTION_STATE_CONNECTED,
                       60, "connected again")
        except AssertionError as e:
            self.fail(str(e) + self.diagnosis(k, tunnel))
        self.assertEqual(adapter_dns_runs(k), [SET_TUNNEL_DNS] * 2)
        wait_until(lambda: ok_fetch(world, "http://%s/hello" % OUTSIDE_IP), 20, "a fetch through the tunnel again")
        self.assertIsNone(world.fetch6(), "the IPv6 host answered once connected again")
        self.assertTrue(c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60).success)
        wait_until(lambda: world.client_link("vpn0") is None, 15, "vpn0 to go")
        self.assertEqual(adapter_dns_runs(k)[-2:], TUNNEL_DNS_BACK)
        self.assert_as_before(routes, rules, "after the end")
        self.assertEqual(k.stop(signal.SIGINT), 0)

    # A key the server refuses: the engine runs but no connection of it
    # gets through. Nothing goes beside it meanwhile, and after the end
    # everything is as before.
    def test_singbox_generated_refused_key(self):
        world = self.world
        tunnel = tunnels.vless_reality(world, ENGINE, world.ca)
        _, tunnel.request.server_config.vless_reality.public_key = tunnels.engine_keypair(ENGINE, "reality-keypair")
        k, c = self.start(tunnel)
        routes, rules = world.client_routes(), world.client_rules()
        reply = c.ConnectTunnel(tunnel.request, timeout=60)
        self.assertTrue(reply.success, reply.message)
        wait_until(lambda: "UP" in (world.client_link("vpn0") or ""), 20, "vpn0")
        self.assertIsNone(ok_fetch(world, "http://%s/hello" % OUTSIDE_IP), "a fetch passed with a refused key")
        self.check_not_connected(k, c, tunnel, pb.CONNECTION_STATE_CONNECTED, "with a refused key", rounds=2)
        self.assertTrue(c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60).success)
        wait_until(lambda: world.client_link("vpn0") is None, 15, "vpn0 to go")
        self.assert_as_before(routes, rules, "after the end")
        self.assertEqual(k.stop(signal.SIGINT), 0)

    # A sing-box tunnel whose server stops carrying traffic: reconnecting
    # after the failed checks, and nothing beside the tunnel meanwhile.
    def test_singbox_generated_reconnecting(self):
        world = self.world
        if not os.access(NFT, os.X_OK):
            self.skipTest(NFT + " missing: run scripts/install-deps.sh")
        tunnel = tunnels.vless_reality(world, ENGINE, world.ca)
        self.tunnel_check = True
        k, c = self.start(tunnel)
        routes, rules = world.client_routes(), world.client_rules()
        self.connect(k, c, tunnel, tunnel.request)
        wait_until(lambda: c.GetStatus(pb.StatusRequest(), timeout=10).latency_ms > 0, 20, "a measured delay")
        nft = lambda *rule: run(IP, "netns", "exec", world.server, NFT, *rule, check=rule[0] != "delete")
        nft("add", "table", "inet", "leakcut")
        self.addCleanup(nft, "delete", "table", "inet", "leakcut")
        nft("add", "chain", "inet", "leakcut", "output", "{ type filter hook output priority 0 ; }")
        nft("add", "rule", "inet", "leakcut", "output", "ip", "daddr", OUTSIDE_IP, "drop")
        wait_until(lambda: c.GetStatus(pb.StatusRequest(), timeout=10).state == pb.CONNECTION_STATE_RECONNECTING,
                   RECONNECTING_BOUND + 10, "reconnecting")
        self.check_not_connected(k, c, tunnel, pb.CONNECTION_STATE_RECONNECTING, "while reconnecting", rounds=3)
        self.assertTrue(c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60).success)
        wait_until(lambda: world.client_link("vpn0") is None, 15, "vpn0 to go")
        self.assert_as_before(routes, rules, "after the end")
        self.assertEqual(k.stop(signal.SIGINT), 0)


if __name__ == "__main__":
    main()
