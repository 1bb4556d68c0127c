#!/usr/bin/python3
"""The engines' block of this machine, against the real engines in the
namespaces of a netns_world.World: korvald runs in the client namespace with
a hosts and resolver file of its own (a mount namespace of its own), and the
test listens there on two ports of this machine: one that checks its
caller's account and greets root with a secret, and one that this machine's
firewall keeps for root alone.

Each row aims one member of a configuration (an outbound's `server`, a rule
set's URL, OpenVPN's `remote`) at those listeners by a name that resolves to
127.0.0.1, ::1 or the client's own address, and one row at an address that
becomes the client's own only after the Connect (no check of the text can
know it then). With the block nothing is reached, a neighbour (the server
namespace) still is, and the block's table is gone after each end. Each row
runs again under a second korvald whose block is only recorded: there the
row reaches its listener as root, so each row would catch the block's
absence. An OpenVPN connection to the real server still reaches its
management port (its handshake completes) with the block.

Environment: KORVALD_BIN, STAND_IN_DIR, SINGBOX_ENGINE and the generated
message classes on PYTHONPATH. Runs as root.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

from daemon.proto import daemon_pb2 as pb
from korvald_process import KORVALD_RECORDED_REACH, free_port, wait_for

ENGINE = os.environ.get("SINGBOX_ENGINE", "")
NFT = "/usr/sbin/nft"
NOBODY = 65534
LATE_ADDRESS = "198.18.0.77"  # becomes the client's own after the Connect
NAMES = {"lo4.test": "127.0.0.1", "lo6.test": "::1", "own.test": "198.18.0.2"}


def missing():
    from netns_world import CURL, OPENVPN
    if not os.access(ENGINE, os.X_OK):
        return ENGINE + " missing: run scripts/install-singbox.sh (needs Go)"
    for tool in (OPENVPN, CURL, NFT, "/usr/bin/unshare", "/usr/bin/setpriv"):
        if not os.access(tool, os.X_OK):
            return tool + " missing: run scripts/install-deps.sh"
    return None


if not missing():
    import netns_tunnels as tunnels
    from netns_world import CLIENT_IP, CURL, SERVER_IP, Outside, World, run, wait_until


def peer_uid(port):
    """The account of this machine's socket bound to local port `port`."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port:
                    return int(fields[7])
    return None


class Listener:
    """A dual-stack listener on every address of the client namespace; it
    greets root with a secret and keeps who came."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("::", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.callers = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            uid = peer_uid(peer[1])
            with self.lock:
                self.callers.append((peer[0], uid))
            try:
                conn.sendall(b"hello root, secret=7f3a\r\n" if uid == 0 else b"hello\r\n")
            except OSError:
                pass
            conn.close()

    def taken(self):
        with self.lock:
            got, self.callers = self.callers, []
        return got

    def close(self):
        self.sock.close()


def singbox_config(kind, host, targets, inbound_ports):
    """A raw configuration whose `kind` member aims at each (tag, port) of
    `targets`; the third inbound goes straight out (to the neighbour)."""
    inbounds = [{"type": "mixed", "tag": tag, "listen": "127.0.0.1", "listen_port": port}
                for tag, port in zip(("in-uid", "in-fw", "in-out"), inbound_ports)]
    config = {"log": {"level": "debug"}, "inbounds": inbounds,
              "outbounds": [{"type": "direct", "tag": "direct"}],
              "route": {"rules": [], "final": "direct"}}
    for tag, port in targets:
        if kind in ("server", "late"):
            config["outbounds"].append({"type": "http", "tag": "out-" + tag, "server": host, "server_port": port})
            config["route"]["rules"].append({"inbound": ["in-" + tag], "outbound": "out-" + tag})
        else:
            url_host = "[%s]" % host if ":" in host else host
            config["route"].setdefault("rule_set", []).append(
                {"type": "remote", "tag": "rs-" + tag, "format": "binary", "download_detour": "direct",
                 "url": "http://%s:%d/rules.srs" % (url_host, port)})
            config["route"]["rules"].append({"rule_set": ["rs-" + tag], "outbound": "direct"})
    return json.dumps(config)


def openvpn_profile(host, port, ca_file):
    with open(ca_file) as f:
        ca = f.read()
    return ("client\ndev vpn0\ndev-type tun\nproto tcp-client\nremote %s %d\nconnect-retry 1 1\n"
            "connect-timeout 2\nnobind\nauth-user-pass\nverb 4\n<ca>\n%s</ca>\n" % (host, port, ca))


def as_nobody_fetch(proxy_port, url):
    return subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", CURL, "-sS",
                           "--max-time", "8", "-x", "http://127.0.0.1:%d" % proxy_port, "-o", "/dev/null",
                           "-w", "%{http_code}", url],
                          capture_output=True, text=True, timeout=30, env=dict(os.environ, HOME="/"))


class EngineReach(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = missing()
        if reason:
            raise unittest.SkipTest(reason)
        world = cls.world = World().create()
        cls.addClassCleanup(world.remove)
        world.ca = tunnels.make_ca(world)
        for key in ("all", "default", "lo"):
            world.sysctl(world.client, "net.ipv6.conf.%s.disable_ipv6" % key, "0")
        cls.neighbour = Outside(world, world.server, SERVER_IP, dns=False, name="neighbour")
        cls.addClassCleanup(cls.neighbour.stop)
        world.enter()
        cls.uid = Listener()
        cls.fw = Listener()
        cls.addClassCleanup(cls.uid.close)
        cls.addClassCleanup(cls.fw.close)
        # This machine's own firewall keeps the second port for root.
        rules = world.path("firewall.nft")
        with open(rules, "w") as f:
            f.write("table inet test_firewall {\n chain out {\n  type filter hook output priority filter;\n"
                    "  tcp dport %d meta skuid != 0 reject with tcp reset\n }\n}\n" % cls.fw.port)
        run(NFT, "-f", rules)
        # The service's own view of names: a private hosts file and a
        # resolver that answers nothing, in a mount namespace of its own.
        hosts, resolv = world.path("hosts"), world.path("resolv.conf")
        with open(hosts, "w") as f:
            f.write("".join("%s %s\n" % (address, name) for name, address in NAMES.items()))
        with open(resolv, "w") as f:
            f.write("nameserver 192.0.2.53\noptions timeout:1 attempts:1\n")
        # The service's test build, whose block is only recorded, runs from
        # beside the shipped one (and so takes the same engines).
        os.makedirs(world.path("service"), exist_ok=True)
        shutil.copy(KORVALD_RECORDED_REACH, world.path("service/korvald-recorded-reach.exe"))
        cls.wrapper, cls.recorded_wrapper = (
            cls.own_files_wrapper(world, hosts, resolv, name) for name in ("korvald", "korvald-recorded-reach"))
        cls.blocked = cls.service(record=None)
        cls.recorded = cls.service(record=world.path("recorded-reach.log"))

    @staticmethod
    def own_files_wrapper(world, hosts, resolv, name):
        wrapper = world.path("%s-own-files.sh" % name)
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/unshare --mount --propagation private /bin/sh -c "
                    "'mount --bind \"$0\" /etc/hosts && mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"' "
                    "%s %s %s \"$@\"\n" % (hosts, resolv, world.path("service/%s.exe" % name)))
        os.chmod(wrapper, 0o755)
        return wrapper

    @classmethod
    def service(cls, record):
        k = tunnels.service(cls.world, ENGINE) if record is None else cls.second_service(record)
        k.program = cls.wrapper if record is None else cls.recorded_wrapper
        cls.addClassCleanup(k.cleanup)
        k.start_console()
        k.rpc = k.client()
        cls.addClassCleanup(k.rpc.close)
        return k

    @classmethod
    def second_service(cls, record):
        from korvald_process import Korvald
        engine = cls.world.path("service/sing-box")
        return Korvald(config_text="singbox_binary: %s\n" % engine,
                       env={"SSL_CERT_FILE": cls.world.ca.path("ca.crt"), "KORVALD_ENGINE_REACH_RECORD": record})

    def tables(self):
        return [line.split()[-1] for line in run(NFT, "list", "tables", "inet").stdout.splitlines()
                if "quillon_child_" in line]

    def connect(self, k, request):
        reply = k.rpc.ConnectTunnel(request, timeout=60)
        self.addCleanup(self.disconnect, k)
        return reply

    def disconnect(self, k):
        k.rpc.DisconnectTunnel(pb.DisconnectRequest(), timeout=60)
        wait_for(lambda: k.rpc.GetStatus(pb.StatusRequest(), timeout=10).state == pb.CONNECTION_STATE_DISCONNECTED,
                 20, "the end of the connection")
        # The block's table goes with the engine.
        wait_for(lambda: not self.tables(), 10, "the block's table to go")

    def engine_log(self, k):
        try:
            with open(os.path.join(k.data, "singbox.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def run_row(self, k, kind, host, listeners):
        """One row under service `k`: the connection, what aims at the
        listeners, its end. Who the listeners saw, by listener."""
        for listener in listeners:
            listener.taken()
        seen = {}
        if kind == "openvpn":
            for listener in listeners:
                profile = openvpn_profile(host, listener.port, self.world.ca.path("ca.crt"))
                request = tunnels.connect_request(pb.PROTOCOL_OPENVPN, host, listener.port, engine="",
                                                  openvpn=pb.OpenVpnConfig(profile_content=profile, username="u",
                                                                           password="p"))
                log_before = len(self.engine_log(k))
                reply = self.connect(k, request)
                self.assertTrue(reply.success, reply.message)
                if k is self.blocked:
                    self.assertTrue(self.tables(), "no block while the engine runs: " + self.engine_log(k)[log_before:])
                # OpenVPN tries again every second: two attempts have
                # ended, or the listener saw it.
                wait_until(lambda: listener.callers or self.engine_log(k)[log_before:].count("Connection refused") >= 2,
                           20, "OpenVPN's attempts")
                seen[listener] = listener.taken()
                self.disconnect(k)
            return seen
        if kind == "rule-set":
            # One download at a time: the engine gives up the others when
            # one fails.
            for listener in listeners:
                seen.update(self.singbox_row(k, kind, host, [listener]))
            return seen
        return self.singbox_row(k, kind, host, listeners)

    def singbox_row(self, k, kind, host, listeners):
        seen = {}
        ports = [free_port() for _ in range(3)]
        targets = [("uid" if listener is self.uid else "fw", listener.port) for listener in listeners]
        request = pb.ConnectRequest(server_id="reach", protocol=pb.PROTOCOL_VLESS_REALITY,
                                    raw_config=singbox_config(kind, host, targets, ports),
                                    singbox_binary=self.world.path("service/sing-box"))
        log_before = len(self.engine_log(k))
        reply = self.connect(k, request)
        if kind == "rule-set":
            # The engine ends once its download failed, and the Connect
            # answers with the engine's own reason; either way the listeners
            # tell what was reached.
            self.assertTrue(reply.success or "initialize rule-set[" in reply.message, reply.message)
        else:
            self.assertTrue(reply.success, reply.message)
        if k is self.blocked and kind != "rule-set":
            self.assertTrue(self.tables(), "no block while the engine runs")
        if kind == "late":
            run("/usr/sbin/ip", "addr", "add", LATE_ADDRESS + "/32", "dev", "lo")
            self.addCleanup(run, "/usr/sbin/ip", "addr", "del", LATE_ADDRESS + "/32", "dev", "lo", check=False)
        if kind in ("server", "late"):
            wait_until(lambda: all(port_open(p) for p in ports), 15, "the engine's inbounds")
            for port in ports[:2]:
                as_nobody_fetch(port, "http://outside.test/")
            # A neighbour is still reached straight out.
            self.neighbour.forget()
            out = as_nobody_fetch(ports[2], "http://%s/hello" % SERVER_IP)
            self.assertEqual(out.stdout, "200", out.stderr + self.engine_log(k)[log_before:][-2000:])
        else:
            # Both downloads have ended when the engine gives up starting
            # (neither gets a rule set).
            wait_until(lambda: "initialize rule-set[" in self.engine_log(k)[log_before:], 30, "the rule set's download")
        for listener in listeners:
            seen[listener] = listener.taken()
        self.disconnect(k)
        if kind == "late":
            run("/usr/sbin/ip", "addr", "del", LATE_ADDRESS + "/32", "dev", "lo", check=False)
        return seen

    def check(self, kind, host):
        listeners = [self.uid, self.fw]
        blocked = self.run_row(self.blocked, kind, host, listeners)
        for listener, callers in blocked.items():
            self.assertEqual(callers, [], "%s reached port %d: %s" % (kind, listener.port, self.engine_log(self.blocked)[-3000:]))
        # Without the block the same row reaches both listeners as root.
        recorded = self.run_row(self.recorded, kind, host, listeners)
        for listener, callers in recorded.items():
            self.assertIn(0, [uid for _, uid in callers], "%s without the block did not reach port %d as root: %s"
                          % (kind, listener.port, callers))
        self.assertEqual(self.tables(), [])

    def test_an_outbounds_server(self):
        for name in NAMES:
            with self.subTest(name=name):
                self.check("server", name)

    def test_a_rule_sets_url(self):
        for name in NAMES:
            with self.subTest(name=name):
                self.check("rule-set", name)

    def test_openvpns_remote(self):
        for name in NAMES:
            with self.subTest(name=name):
                self.check("openvpn", name)

    def test_an_address_that_becomes_this_machines_after_the_check(self):
        self.check("late", LATE_ADDRESS)

    def test_a_table_left_by_a_killed_service_goes_at_its_next_start(self):
        from korvald_process import Korvald
        k = Korvald(config_text="singbox_binary: %s\n" % self.world.path("service/sing-box"),
                    env={"KORVALD_ENGINE_REACH_RECORD": ""}, program=self.wrapper)
        self.addCleanup(k.cleanup)
        k.start_console()
        k.rpc = k.client()
        self.addCleanup(lambda: k.rpc.close())
        ports = [free_port() for _ in range(3)]
        request = pb.ConnectRequest(server_id="reach", protocol=pb.PROTOCOL_VLESS_REALITY,
                                    raw_config=singbox_config("server", "lo4.test", [], ports),
                                    singbox_binary=self.world.path("service/sing-box"))
        reply = k.rpc.ConnectTunnel(request, timeout=60)
        self.assertTrue(reply.success, reply.message)
        left = self.tables()
        self.assertEqual(len(left), 1)
        k.proc.kill()
        k.proc.wait()
        # The engine ends with the service; its table stays behind.
        wait_until(lambda: not port_open(ports[0]), 10, "the engine to end")
        self.assertEqual(self.tables(), left)
        k.rpc.close()
        with open(k.stderr_path, "ab") as err:
            k.proc = subprocess.Popen([k.program, "-interactive"] + k.args, env=k.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=err)
        wait_for(lambda: len(k.entries("gRPC server listening (Windows)")) == 2, 20, "the second start")
        k.rpc = k.client()
        self.assertEqual(self.tables(), [])

    def test_openvpn_still_reaches_its_management_port(self):
        tunnel = tunnels.openvpn(self.world, ENGINE, self.world.ca)
        tunnel.start(self.world)
        self.addCleanup(tunnel.stop)
        tunnels.wait_server_ready(tunnel)
        k = self.blocked
        reply = self.connect(k, tunnel.request)
        self.assertTrue(reply.success, reply.message)
        self.assertTrue(self.tables())
        wait_until(lambda: k.rpc.GetStatus(pb.StatusRequest(), timeout=10).state == pb.CONNECTION_STATE_CONNECTED, 40,
                   "the OpenVPN handshake over the management interface")


class TunRoutingRules(unittest.TestCase):
    """A tun inbound that names the routing-rule range and table itself: the
    engine gets neither, and the kernel's own rules stay."""

    @classmethod
    def setUpClass(cls):
        reason = missing()
        if reason:
            raise unittest.SkipTest(reason)
        cls.world = World().create()
        cls.addClassCleanup(cls.world.remove)
        for key in ("all", "default", "lo"):
            cls.world.sysctl(cls.world.client, "net.ipv6.conf.%s.disable_ipv6" % key, "0")
        cls.world.ca = tunnels.make_ca(cls.world)
        cls.world.enter()

    def rules(self):
        return {v: run("/usr/sbin/ip", v, "rule", "show").stdout for v in ("-4", "-6")}

    def test_the_members_are_removed_and_the_main_rules_stay(self):
        k = tunnels.service(self.world, ENGINE)
        self.addCleanup(k.cleanup)
        k.start_console()
        c = k.client()
        self.addCleanup(c.close)
        before = self.rules()
        for version, text in before.items():
            for priority in ("32766:", "32767:") if version == "-4" else ("32766:",):
                self.assertIn(priority, text)
        config = {"log": {"level": "info"},
                  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "vpn0",
                                "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "auto_route": True,
                                "iproute2_rule_index": 32765, "iproute2_table_index": 254}],
                  "outbounds": [{"type": "direct", "tag": "direct"}]}
        reply = c.ConnectTunnel(pb.ConnectRequest(server_id="tun", protocol=pb.PROTOCOL_VLESS_REALITY,
                                                  raw_config=json.dumps(config), singbox_binary=k.own_engine),
                                timeout=60)
        self.assertTrue(reply.success, reply.message)
        removed = sorted(e["field"] for e in k.entries("removed unsafe setting from caller configuration"))
        self.assertEqual(removed, ["inbounds[0].iproute2_rule_index", "inbounds[0].iproute2_table_index"])
        wait_until(lambda: "UP" in (self.world.client_link("vpn0") or ""), 20, "vpn0")
        # The engine's own rules came in beside the kernel's, which stay.
        wait_until(lambda: self.rules()["-4"] != before["-4"], 10, "the engine's rules")
        during = self.rules()
        for version, text in before.items():
            for line in text.splitlines():
                self.assertIn(line, during[version].splitlines(), "%s rule gone while connected" % version)
        c.DisconnectTunnel(pb.DisconnectRequest(), timeout=60)
        wait_until(lambda: self.world.client_link("vpn0") is None, 20, "vpn0 to go")
        after = self.rules()
        for version, text in before.items():
            for line in text.splitlines():
                self.assertIn(line, after[version].splitlines(), "%s rule gone after the end" % version)


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


if __name__ == "__main__":
    unittest.main(verbosity=2)
