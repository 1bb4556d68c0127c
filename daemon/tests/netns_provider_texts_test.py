#!/usr/bin/python3
"""Client texts as providers and converters hand them out, through a real
ConnectTunnel against the real engines, in the namespaces of netns_world.

korvald runs in the client namespace with the real sing-box 1.12 and
Debian's OpenVPN. The server namespace holds a Shadowsocks server (the real
sing-box, which resolves names with the outside's DNS), a DNS responder that
answers "vpn.test" with the server's address, a file server with a rule set,
a DNS responder at the address the engine's "local" DNS server asks (the
first nameserver of this machine's /etc/resolv.conf, which the engine reads:
only the network namespace is the client's), and an OpenVPN server. Each row
is one text: it connects and carries what it says, or it is refused with a
text that names what the caller must change.

Environment as netns_tunnel_test.py. Runs as root; skips as it does.
"""
import ipaddress
import json
import os
import socket
import unittest

from daemon.proto import daemon_pb2 as pb
from netns_tunnel_test import ENGINE, missing
from netns_tunnel_test import main as tunnel_tests_main

SS_PORT = 8388
SS_METHOD = "aes-128-gcm"
SS_PASSWORD = "provider-texts-password"
PROXY_NAME = "vpn.test"
RULE_SET_PORT = 8082
FAKE_RANGE = "100.80.0.0/16"
TUN = "172.19.0.1/30"


if not missing():
    import dnslib
    import netns_tunnels as tunnels
    from netns_world import (HERE, NOWHERE_DNS, OUTSIDE_IP, OUTSIDE_NAME, PYTHON, SERVER_IP, Outside, World, read_text,
                             run, wait_until)


def machine_resolver():
    """The first nameserver of this machine's resolv.conf (what the engine's
    "local" DNS server asks), or None."""
    for line in read_text("/etc/resolv.conf").splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == "nameserver":
            try:
                address = ipaddress.ip_address(words[1])
            except ValueError:
                continue
            return address if address.version == 4 else None
    return None


# The pieces of a client text.
def proxy(server=SERVER_IP, **extra):
    out = {"type": "shadowsocks", "tag": "proxy", "server": server, "server_port": SS_PORT, "method": SS_METHOD,
           "password": SS_PASSWORD}
    out.update(extra)
    return out


def tun_inbound():
    return {"type": "tun", "tag": "tun-in", "interface_name": "vpn0", "address": [TUN], "mtu": 9000,
            "auto_route": True, "strict_route": True, "stack": "mixed"}


def client_text(dns=None, outbounds=None, rules=None, final="proxy", inbounds=None, **top):
    route = {"rules": [{"port": 53, "action": "hijack-dns"}] + (rules or []), "final": final,
             "auto_detect_interface": True}
    route.update(top.pop("route", {}))
    text = {"log": {"level": "info"}, "inbounds": [tun_inbound()] + (inbounds or []),
            "outbounds": outbounds or [proxy(), {"type": "direct", "tag": "direct"}], "route": route}
    if dns is not None:
        text["dns"] = dns
    text.update(top)
    return text


REMOTE_DNS_112 = {"type": "udp", "tag": "remote", "server": OUTSIDE_IP, "detour": "proxy"}


def dns_query(name, port, address="127.0.0.1", timeout=3):
    """An A query to address:port; the answered addresses."""
    try:
        reply = dnslib.DNSRecord.parse(dnslib.DNSRecord.question(name).send(address, port, timeout=timeout))
    except (socket.timeout, OSError):
        return []
    return sorted(str(r.rdata) for r in reply.rr if r.rtype == dnslib.QTYPE.A)


class ProviderTexts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = missing()
        if reason:
            raise unittest.SkipTest(reason)
        cls.world = world = World().create()
        cls.addClassCleanup(world.remove)
        world.ca = tunnels.make_ca(world)
        cls.outside = Outside(world, world.outside, OUTSIDE_IP)
        cls.addClassCleanup(cls.outside.stop)
        cls.spawn_responder(world.server, SERVER_IP, "names")
        rules = world.path("rules")
        os.makedirs(rules)
        with open(os.path.join(rules, "tunnel.json"), "w") as f:
            json.dump({"version": 2, "rules": [{"ip_cidr": ["203.0.113.0/24"]}]}, f)
        cls.files = world.spawn(world.server, [PYTHON, "-m", "http.server", "--bind", SERVER_IP, "--directory", rules,
                                               str(RULE_SET_PORT)], "rule-files.log")
        cls.addClassCleanup(lambda: tunnels.stop_process(cls.files))
        # The machine's resolver, as the engine's "local" server reaches it
        # from the client namespace.
        cls.resolver = machine_resolver()
        if cls.resolver and not cls.resolver.is_loopback:
            run("/usr/sbin/ip", "-n", world.server, "addr", "add", "%s/32" % cls.resolver, "dev", "lo")
            cls.spawn_responder(world.server, str(cls.resolver), "machine-resolver")
        elif cls.resolver:
            cls.spawn_responder(world.client, str(cls.resolver), "machine-resolver")
        cls.proxy_server = cls.shadowsocks_server(world)
        cls.world.enter()
        cls.k = tunnels.service(world, ENGINE)
        cls.addClassCleanup(cls.k.cleanup)
        cls.k.start_console()
        cls.c = cls.k.client()
        cls.addClassCleanup(cls.c.close)

    @classmethod
    def spawn_responder(cls, ns, address, name):
        """netns_outside.py answering PROXY_NAME with the server's address."""
        proc = cls.world.spawn(ns, [PYTHON, os.path.join(HERE, "netns_outside.py"), "--address", address,
                                    "--http-port", "8081", "--dns-port", "53", "--log", cls.world.path(name + ".journal"),
                                    "--name", PROXY_NAME, "--answer", SERVER_IP], name + ".log", stdin=-1)
        cls.addClassCleanup(lambda: tunnels.stop_process(proc))
        wait_until(lambda: "ready" in cls.world.log_text(name + ".log") or proc.poll() is not None, 10, name)
        if proc.poll() is not None:
            raise RuntimeError(name + " ended: " + cls.world.log_text(name + ".log"))

    @classmethod
    def shadowsocks_server(cls, world):
        args, log = tunnels._singbox_server(world, ENGINE, "shadowsocks", {
            "inbounds": [{"type": "shadowsocks", "tag": "ss-in", "listen": SERVER_IP, "listen_port": SS_PORT,
                          "method": SS_METHOD, "password": SS_PASSWORD}],
            "dns": {"servers": [{"type": "udp", "tag": "outside", "server": OUTSIDE_IP}]},
            "route": {"default_domain_resolver": "outside"}})
        server = tunnels.Tunnel("shadowsocks", None, SS_PORT, "tcp", args, log)
        server.start(world)
        cls.addClassCleanup(server.stop)
        tunnels.wait_server_ready(server)
        return server

    def setUp(self):
        self.world.set_resolver(NOWHERE_DNS)

    # Connecting and what passes.
    def connect(self, text, expect=True, **request):
        if isinstance(text, dict):
            text = json.dumps(text, indent=2)
        protocol = request.pop("protocol", pb.PROTOCOL_VLESS_REALITY)
        reply = self.c.ConnectTunnel(pb.ConnectRequest(server_id="provider-text", protocol=protocol, raw_config=text,
                                                       **request), timeout=60)
        if expect:
            self.addCleanup(self.disconnect)
            self.assertTrue(reply.success, reply.message + self.diagnosis())
            if protocol == pb.PROTOCOL_OPENVPN:
                return reply
            try:
                wait_until(lambda: "UP" in (self.world.client_link("vpn0") or ""), 20, "vpn0")
            except AssertionError:
                self.fail("vpn0 never came up" + self.diagnosis())
        return reply

    def disconnect(self):
        self.assertTrue(self.c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60).success)
        wait_until(lambda: self.world.client_link("vpn0") is None, 15, "vpn0 to go")

    def diagnosis(self):
        entries = [e for e in self.k.entries() if e["message"] != "unary RPC"][-25:]
        return "\nkorvald:\n%s\nengine:\n%s" % ("\n".join(str(e) for e in entries),
                                                read_text(os.path.join(self.k.data, "singbox.log"))[-3000:])

    def fetch_hello(self, url="http://%s/hello" % OUTSIDE_IP, host=None, timeout=20):
        def once():
            out = self.world.fetch(url, timeout=3) if host is None else run(
                "/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "3", "-H", "Host: " + host, url, check=False)
            return out if out.returncode == 0 and out.stdout.startswith("hello from outside") else None
        try:
            return wait_until(once, timeout, "a fetch of " + url)
        except AssertionError:
            self.fail("nothing came back from %s%s" % (url, self.diagnosis()))

    def lookup(self, name, timeout=15):
        try:
            return wait_until(lambda: self.world.lookup(name), timeout, "an answer for " + name)
        except AssertionError:
            self.fail("no answer for %s%s" % (name, self.diagnosis()))

    def assert_refused(self, text, *parts, **request):
        reply = self.connect(text, expect=False, **request)
        self.assertFalse(reply.success, "connected: " + reply.message)
        for part in parts:
            self.assertIn(part, reply.message)
        self.assertIsNone(self.world.client_link("vpn0"))

    # FakeIP.
    def fakeip_text(self, older, **top):
        if older:
            dns = {"fakeip": {"enabled": True, "inet4_range": FAKE_RANGE},
                   "servers": [{"tag": "remote", "address": OUTSIDE_IP, "detour": "proxy"},
                               {"tag": "fake", "address": "fakeip"}],
                   "rules": [{"query_type": ["A", "AAAA"], "server": "fake"}], "final": "remote",
                   "independent_cache": True}
        else:
            dns = {"servers": [REMOTE_DNS_112, {"type": "fakeip", "tag": "fake", "inet4_range": FAKE_RANGE}],
                   "rules": [{"query_type": ["A", "AAAA"], "server": "fake"}], "final": "remote"}
        return client_text(dns=dns, **top)

    def check_fakeip(self, older):
        self.connect(self.fakeip_text(older))
        answer = self.lookup(OUTSIDE_NAME)
        self.assertEqual(len(answer), 1)
        self.assertIn(ipaddress.ip_address(answer[0]), ipaddress.ip_network(FAKE_RANGE), answer)
        self.fetch_hello("http://%s/hello" % answer[0], host=OUTSIDE_NAME)

    def test_fakeip_older_form(self):
        self.check_fakeip(older=True)

    def test_fakeip(self):
        self.check_fakeip(older=False)

    # The proxy given by name, resolved by a plain resolver of its own.
    def test_proxy_by_name_behind_a_resolver(self):
        self.connect(client_text(
            dns={"servers": [REMOTE_DNS_112, {"type": "udp", "tag": "boot", "server": SERVER_IP}], "final": "remote"},
            outbounds=[proxy(PROXY_NAME), {"type": "direct", "tag": "direct"}],
            route={"default_domain_resolver": "boot"}))
        self.fetch_hello()

    def test_proxy_by_name_behind_a_resolver_older_form(self):
        self.connect(client_text(
            dns={"servers": [{"tag": "remote", "address": OUTSIDE_IP, "detour": "proxy"},
                             {"tag": "boot", "address": SERVER_IP}],
                 "rules": [{"outbound": "any", "server": "boot"}], "final": "remote"},
            outbounds=[proxy(PROXY_NAME), {"type": "direct", "tag": "direct"}]))
        self.fetch_hello()

    def test_proxy_by_name_with_its_own_resolver(self):
        self.connect(client_text(
            dns={"servers": [REMOTE_DNS_112, {"type": "udp", "tag": "boot", "server": SERVER_IP}], "final": "remote"},
            outbounds=[proxy(PROXY_NAME, domain_resolver={"server": "boot", "strategy": "ipv4_only"}),
                       {"type": "direct", "tag": "direct"}]))
        self.fetch_hello()

    # A "local" DNS server of the 1.12 form: the system's resolver, direct.
    def test_local_dns_server_answers(self):
        if not self.resolver:
            self.skipTest("this machine's resolv.conf names no IPv4 nameserver")
        self.connect(client_text(dns={"servers": [{"type": "local", "tag": "local"}], "final": "local"}))
        self.assertEqual(self.lookup(PROXY_NAME), [SERVER_IP])

    # The engine's cache: a rule set downloaded once serves the next
    # connection when its server no longer has it, from the service folder
    # only, whatever path the caller names.
    def test_cache_file_survives_a_reconnect(self):
        backup = os.path.join(self.k.data, "network_backup.json")
        before = read_text(backup)
        served = os.path.join(self.world.path("rules"), "cached.json")
        with open(served, "w") as f:
            json.dump({"version": 2, "rules": [{"ip_cidr": ["203.0.113.0/24"]}]}, f)
        text = self.rule_set_text("http://%s:%d/cached.json" % (SERVER_IP, RULE_SET_PORT))
        text["experimental"] = {"cache_file": {"enabled": True, "path": backup}}
        self.connect(text)
        self.fetch_hello()
        self.disconnect()
        own = os.path.join(self.k.data, "engine-cache-0.db")
        self.assertTrue(os.path.exists(own), os.listdir(self.k.data))
        self.assertEqual(read_text(backup), before, "the caller's path was not the cache")
        os.unlink(served)
        self.connect(text)
        self.fetch_hello()

    # The controller's mode of the caller decides the route.
    def test_controller_default_mode_kept(self):
        self.connect(client_text(
            dns={"servers": [REMOTE_DNS_112]},
            outbounds=[proxy(), {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
            rules=[{"clash_mode": "Tunnel", "outbound": "proxy"}], final="block",
            experimental={"clash_api": {"default_mode": "Tunnel", "external_controller": "0.0.0.0:9090",
                                        "external_ui": "ui"}}))
        self.fetch_hello()
        fields = [dict((f, e.get(f)) for f in ("field", "reason")) for e in self.k.entries()
                  if e["message"] == "removed unsafe setting from caller configuration"]
        self.assertIn({"field": "experimental.clash_api.external_ui",
                       "reason": "the engine would download, write and serve that folder as the administrator"}, fields)

    # Hosts entries and a rule set inline.
    def test_inline_hosts_and_inline_rule_set(self):
        self.connect(client_text(
            dns={"servers": [REMOTE_DNS_112, {"type": "hosts", "tag": "hosts", "predefined": {"router.test": "10.9.9.9"}}],
                 "rules": [{"domain": ["router.test"], "server": "hosts"}], "final": "remote"},
            outbounds=[proxy(), {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
            rules=[{"rule_set": "tunnelled", "outbound": "proxy"}], final="block",
            route={"rule_set": [{"type": "inline", "tag": "tunnelled", "rules": [{"ip_cidr": ["203.0.113.0/24"]}]}]}))
        self.assertEqual(self.lookup("router.test"), ["10.9.9.9"])
        self.fetch_hello()

    # A local DNS port: a direct inbound on loopback.
    def test_loopback_direct_inbound(self):
        port, relay = tunnels_free_port(), tunnels_free_port()
        self.connect(client_text(
            dns={"servers": [REMOTE_DNS_112]},
            inbounds=[{"type": "direct", "tag": "dns-in", "listen": "127.0.0.1", "listen_port": port, "network": "udp"},
                      {"type": "direct", "tag": "relay-in", "listen": "127.0.0.1", "listen_port": relay,
                       "network": "tcp", "override_address": "127.0.0.1", "override_port": self.k.port}],
            rules=[{"inbound": ["dns-in"], "action": "hijack-dns"}]))
        self.assertEqual(wait_until(lambda: dns_query(OUTSIDE_NAME, port), 15, "the local DNS port"), [OUTSIDE_IP])
        fields = [e.get("field") for e in self.k.entries()
                  if e["message"] == "removed unsafe setting from caller configuration"]
        self.assertIn("inbounds[2].override_address", fields)
        self.assertIn("inbounds[2].override_port", fields)

    # Rule sets: downloaded from the web only, never from this machine.
    def rule_set_text(self, url):
        return client_text(
            dns={"servers": [REMOTE_DNS_112]},
            outbounds=[proxy(), {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
            rules=[{"rule_set": "tunnelled", "outbound": "proxy"}], final="block",
            route={"rule_set": [{"type": "remote", "tag": "tunnelled", "format": "source", "url": url,
                                 "download_detour": "direct"}]})

    def test_remote_rule_set_loads(self):
        self.connect(self.rule_set_text("http://%s:%d/tunnel.json" % (SERVER_IP, RULE_SET_PORT)))
        self.fetch_hello()

    def test_remote_rule_set_on_this_machine_refused(self):
        for host in ("127.0.0.1", "[::1]"):
            with self.subTest(host=host):
                self.assert_refused(self.rule_set_text("http://%s:%d/tunnel.json" % (host, self.k.port)),
                                    "route.rule_set[0].url", "is this machine")

    def test_dhcp_dns_server_refused(self):
        self.assert_refused(client_text(dns={"servers": [{"type": "dhcp", "tag": "dhcp"}]}),
                            "dns.servers[0] is a DHCP server, which this client cannot use")

    # OpenVPN profiles.
    def openvpn_request(self, extra=""):
        server = tunnels.openvpn(self.world, ENGINE, self.world.ca)
        config = server.request.server_config.openvpn
        return server, config.profile_content + extra, config.username, config.password

    def start_openvpn(self, server):
        server.start(self.world)
        self.addCleanup(server.stop)
        tunnels.wait_server_ready(server)

    def test_openvpn_float_and_disable_dco(self):
        server, profile, user, password = self.openvpn_request("float\ndisable-dco\n")
        self.start_openvpn(server)
        self.connect(profile, protocol=pb.PROTOCOL_OPENVPN, username=user, password=password)
        try:
            wait_until(lambda: self.c.GetStatus(pb.StatusRequest(), timeout=10).state == pb.CONNECTION_STATE_CONNECTED,
                       40, "the OpenVPN handshake")
        except AssertionError:
            self.fail("no handshake" + self.diagnosis())

    def test_openvpn_static_challenge_refused(self):
        _, profile, user, password = self.openvpn_request('static-challenge "Enter your one-time code" 1\n')
        line = profile.count("\n")
        self.assert_refused(profile, 'the directive "static-challenge" (line %d) asks for a one-time code, which this '
                            "client cannot give" % line, protocol=pb.PROTOCOL_OPENVPN, username=user, password=password)

    def test_openvpn_removed_directive_named(self):
        _, profile, user, password = self.openvpn_request()
        profile = profile.replace("nobind\n", "nobind\nkeysize 256\n")
        line = profile[:profile.index("keysize")].count("\n") + 1
        log = os.path.join(self.k.data, "singbox.log")
        self.connect(profile, protocol=pb.PROTOCOL_OPENVPN, username=user, password=password)
        wait_until(lambda: "Options error" in read_text(log), 20, "the engine's option error")
        self.assertIn("in the profile, line %d: keysize" % line, read_text(log), read_text(log)[-2000:])


def tunnels_free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    tunnel_tests_main()
