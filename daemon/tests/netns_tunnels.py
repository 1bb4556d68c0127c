"""The servers of the real-tunnel tests, one per protocol, in the server
namespace of a netns_world.World, and the ConnectTunnel request a client
would send for each: structured `server_config`, no `raw_config`.

The service copies only the `wireguard`, `vless_reality` and `openvpn`
messages of a `server_config` (its `trojan` message is not read and the
contract has no Hysteria2 message), and the tunnel interface's address and
DNS servers come only from `wireguard.local_address` and `wireguard.dns`.
So every request carries a `wireguard` message for those two; Trojan's
password travels in `wireguard.private_key`, Hysteria2's in
`openvpn.password`, and the TLS server name of all three TLS protocols in
`vless_reality.server_name`.
"""
import json
import os
import shutil

from daemon.proto import daemon_pb2 as pb
from netns_world import (OPENVPN, OUTSIDE_IP, SERVER_FAR_IP, SERVER_IP, TestCA, engine_keypair, engine_uuid, run,
                         stop_process, wait_until)

TUN_ADDRESS = "172.19.0.2"
TLS_NAME = "tunnel.test"
REALITY_TARGET_NAME = "reality.test"
OPENVPN_USER = "netns-user"


class Tunnel:
    """One protocol's server and the request for it."""

    def __init__(self, name, request, port, transport, server_args, server_log, before=None, after=None):
        self.name = name
        self.request = request
        self.port = port            # the server's port as the client dials it
        self.transport = transport  # "tcp" or "udp", as tcpdump names it
        self.server_args = server_args
        self.server_log = server_log
        self.before = before or (lambda: None)
        self.after = after or (lambda: None)
        self.proc = None
        # Where the outside sees the tunnel's requests come from.
        self.outside_peer = SERVER_FAR_IP

    def start(self, world):
        self.before()
        self.proc = world.spawn(world.server, self.server_args, self.server_log)
        self.world = world

    def stop(self):
        stop_process(self.proc)
        self.after()

    def log(self):
        return self.world.log_text(self.server_log)


def connect_request(protocol, address, port, local_address=TUN_ADDRESS, dns=(OUTSIDE_IP,), engine="", **messages):
    wg = messages.pop("wireguard", None) or pb.WireGuardConfig()
    wg.local_address = local_address
    wg.dns[:] = list(dns)
    config = pb.ServerConfig(protocol=protocol, address=address, port=port, wireguard=wg, **messages)
    return pb.ConnectRequest(server_id="netns-%d" % protocol, protocol=protocol, server_config=config,
                             singbox_binary=engine)


def _singbox_server(world, engine, name, config):
    path = world.path(name + "-server.json")
    config.setdefault("log", {"level": "info", "timestamp": True})
    config.setdefault("outbounds", [{"type": "direct", "tag": "direct"}])
    with open(path, "w") as f:
        json.dump(config, f, indent=2)
    run(engine, "check", "-c", path)
    return [engine, "run", "-c", path], name + "-server.log"


def wireguard(world, engine, ca):
    server_key, server_pub = engine_keypair(engine, "wg-keypair")
    client_key, client_pub = engine_keypair(engine, "wg-keypair")
    port = 51820
    args, log = _singbox_server(world, engine, "wireguard", {"endpoints": [{
        "type": "wireguard", "tag": "wg-in", "address": ["172.19.0.1/32"], "private_key": server_key,
        "listen_port": port, "mtu": 1280,
        "peers": [{"public_key": client_pub, "allowed_ips": [TUN_ADDRESS + "/32"]}]}]})
    request = connect_request(pb.PROTOCOL_WIREGUARD, SERVER_IP, port, engine=engine,
                              wireguard=pb.WireGuardConfig(private_key=client_key, public_key=server_pub))
    return Tunnel("wireguard", request, port, "udp", args, log)


def vless_reality(world, engine, ca):
    private, public = engine_keypair(engine, "reality-keypair")
    uuid = engine_uuid(engine)
    short_id = "0123456789abcdef"
    port, target = 443, 8443
    args, log = _singbox_server(world, engine, "vless", {"inbounds": [
        {"type": "vless", "tag": "vless-in", "listen": SERVER_IP, "listen_port": port,
         "users": [{"uuid": uuid, "flow": ""}],
         "tls": {"enabled": True, "server_name": REALITY_TARGET_NAME,
                 "reality": {"enabled": True, "private_key": private, "short_id": [short_id],
                             "handshake": {"server": "127.0.0.1", "server_port": target}}}},
        # The handshake target: a local TLS 1.3 site in the server namespace.
        {"type": "http", "tag": "reality-target", "listen": "127.0.0.1", "listen_port": target,
         "tls": {"enabled": True, "server_name": REALITY_TARGET_NAME,
                 "certificate_path": ca.path("server.crt"), "key_path": ca.path("server.key")}}],
        "route": {"rules": [{"inbound": ["reality-target"], "action": "reject"}]}})
    request = connect_request(pb.PROTOCOL_VLESS_REALITY, SERVER_IP, port, engine=engine,
                              vless_reality=pb.VlessRealityConfig(uuid=uuid, flow="", server_name=REALITY_TARGET_NAME,
                                                                  public_key=public, short_id=short_id))
    return Tunnel("vless_reality", request, port, "tcp", args, log)


def _tls(ca):
    return {"enabled": True, "server_name": TLS_NAME, "certificate_path": ca.path("server.crt"),
            "key_path": ca.path("server.key")}


def trojan(world, engine, ca, password=None):
    password = engine_uuid(engine) if password is None else password
    port = 8443
    args, log = _singbox_server(world, engine, "trojan", {"inbounds": [
        {"type": "trojan", "tag": "trojan-in", "listen": SERVER_IP, "listen_port": port,
         "users": [{"name": "netns", "password": password}], "tls": _tls(ca)}]})
    request = connect_request(pb.PROTOCOL_TROJAN, SERVER_IP, port, engine=engine,
                              wireguard=pb.WireGuardConfig(private_key=password),
                              vless_reality=pb.VlessRealityConfig(server_name=TLS_NAME))
    return Tunnel("trojan", request, port, "tcp", args, log)


def hysteria2(world, engine, ca):
    password = engine_uuid(engine)
    port = 8444
    tls = _tls(ca)
    tls["alpn"] = ["h3"]
    args, log = _singbox_server(world, engine, "hysteria2", {"inbounds": [
        {"type": "hysteria2", "tag": "hy2-in", "listen": SERVER_IP, "listen_port": port,
         "users": [{"name": "netns", "password": password}], "tls": tls}]})
    request = connect_request(pb.PROTOCOL_HYSTERIA2, SERVER_IP, port, engine=engine,
                              openvpn=pb.OpenVpnConfig(password=password),
                              vless_reality=pb.VlessRealityConfig(server_name=TLS_NAME))
    return Tunnel("hysteria2", request, port, "udp", args, log)


SINGBOX_TUNNELS = [wireguard, vless_reality, trojan, hysteria2]

# The user name and password check of the test's OpenVPN server.
VERIFY_SCRIPT = """#!/bin/sh
# openvpn --auth-user-pass-verify via-file: line 1 user, line 2 password.
{ read -r user && read -r pass; } < "$1" || exit 1
[ "$user" = "%s" ] && [ "$pass" = "$(cat '%s')" ]
"""


def openvpn(world, engine, ca, pushes=(), redirect="redirect-gateway local def1"):
    """Debian's OpenVPN on both sides with real tun devices: the server
    routes its tunnel subnet to the outside, which routes it back; the
    client's profile sends everything through the tunnel (`redirect`; none
    when the server pushes its own among `pushes`)."""
    folder = world.path("openvpn")
    os.makedirs(folder, exist_ok=True)
    password = engine_uuid(engine)
    secret = os.path.join(folder, "password")
    with open(secret, "w") as f:
        f.write(password)
    os.chmod(secret, 0o600)
    verify = os.path.join(folder, "verify.sh")
    with open(verify, "w") as f:
        f.write(VERIFY_SCRIPT % (OPENVPN_USER, secret))
    os.chmod(verify, 0o700)
    port = 1194
    conf = os.path.join(folder, "server.conf")
    with open(conf, "w") as f:
        f.write("mode server\ntls-server\nproto udp\nlocal %s\nport %d\ndev tun\ntopology subnet\n"
                "server 10.8.0.0 255.255.255.0\ndh none\nca %s\ncert %s\nkey %s\n"
                "verify-client-cert none\nusername-as-common-name\nscript-security 2\n"
                "auth-user-pass-verify %s via-file\ntmp-dir %s\nverb 3\n"
                % (SERVER_IP, port, ca.path("ca.crt"), ca.path("server.crt"), ca.path("server.key"), verify, folder))
        for push in pushes:
            f.write('push "%s"\n' % push)
    with open(ca.path("ca.crt")) as f:
        ca_text = f.read()
    profile = ("client\ndev vpn0\ndev-type tun\nproto udp\nremote %s %d\nnobind\nremote-cert-tls server\n"
               "verify-x509-name %s name\nauth-user-pass\n%sverb 3\n<ca>\n%s</ca>\n"
               % (SERVER_IP, port, TLS_NAME, redirect + "\n" if redirect else "", ca_text))
    request = connect_request(pb.PROTOCOL_OPENVPN, SERVER_IP, port, engine=engine,
                              openvpn=pb.OpenVpnConfig(profile_content=profile, username=OPENVPN_USER,
                                                       password=password))
    sysctl = lambda value: world.sysctl(world.server, "net.ipv4.ip_forward", value)
    route = lambda verb: run("/usr/sbin/ip", "-n", world.outside, "route", verb, "10.8.0.0/24", "via", SERVER_FAR_IP,
                             check=verb == "add")
    tunnel = Tunnel("openvpn", request, port, "udp", [OPENVPN, "--config", conf, "--disable-dco"],
                    "openvpn-server.log", before=lambda: (sysctl("1"), route("add")),
                    after=lambda: (route("del"), sysctl("0")))
    # Routed, not proxied: the outside sees the client's tunnel address.
    tunnel.outside_peer = "10.8.0.2"
    tunnel.password = password
    return tunnel


def service(world, engine):
    """korvald for the client namespace (not yet started): the engine named
    in its configuration, the test CA for the engines' TLS in its
    environment (the engines it starts inherit it; nothing else reads it),
    an own folder that holds Debian's openvpn under the name the service
    looks for, and the stand-in tools' kernel mode."""
    from korvald_process import KORVALD, Korvald
    # The service takes its engines only from beside itself or from its own
    # folder: a copy of korvald runs from a folder that holds the engine and
    # Debian's openvpn under the names it looks for.
    own = world.path("service")
    os.makedirs(os.path.join(own, "openvpn"), exist_ok=True)
    link = os.path.join(own, "openvpn", "openvpn.exe")
    if not os.path.lexists(link):
        os.symlink(OPENVPN, link)
    program = os.path.join(own, "korvald.exe")
    shutil.copy(KORVALD, program)
    own_engine = os.path.join(own, "sing-box")
    shutil.copy(engine, own_engine)
    # The stand-in route and netsh apply what the service gives them to the
    # client namespace's own routes and resolver.
    env = {"SSL_CERT_FILE": world.ca.path("ca.crt"), "KORVALD_ENGINE_REACH_RECORD": "", "STAND_IN_KERNEL": "1"}
    k = Korvald(config_text="singbox_binary: %s\n" % own_engine, env=env, program=program)
    k.own_engine = own_engine
    return k


def make_ca(world):
    return TestCA(world.path("pki"), [TLS_NAME, REALITY_TARGET_NAME])


def wait_server_ready(tunnel, timeout=15):
    """Waits for the server's own line that it listens (or its end)."""
    marks = {"openvpn": "Initialization Sequence Completed"}
    mark = getattr(tunnel, "ready_mark", None) or marks.get(tunnel.name, "sing-box started")
    wait_until(lambda: mark in tunnel.log() or tunnel.proc.poll() is not None, timeout, tunnel.name + " server")
    if tunnel.proc.poll() is not None:
        raise RuntimeError(tunnel.name + " server ended:\n" + tunnel.log())
