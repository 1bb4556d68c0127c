"""Servers of the real-tunnel tests run by Xray, the reference server of
VLESS that most providers run, instead of the engine: VLESS with Reality
(with the vision flow and with the empty one) and Trojan, in the server
namespace of a netns_world.World, each with the structured ConnectTunnel
request a client would send for it (see netns_tunnels).

Xray is a test peer only (scripts/install-xray.sh builds it); its access
log, on its standard output with the rest, names every destination it was
asked for.
"""
import json
import os

from daemon.proto import daemon_pb2 as pb
import netns_tunnels as tunnels
from netns_world import SERVER_IP, engine_keypair, engine_uuid, run

XRAY = os.environ.get("XRAY_SERVER", "")
VISION = "xtls-rprx-vision"
# The destination through which a multiplexing client of the engine's own
# kind asks for its streams; Xray treats it as an address like any other.
ENGINE_MUX_NAME = "sp.mux.sing-box.arpa"


def missing():
    if not os.access(XRAY, os.X_OK):
        return (XRAY or "XRAY_SERVER") + " missing: run scripts/install-xray.sh (needs Go)"
    return None


class XrayTunnel(tunnels.Tunnel):
    ready_mark = "core: Xray "

    def destinations(self):
        """What the clients asked Xray for, from its access log."""
        return [line.split(" accepted ", 1)[1].split()[0] for line in self.log().splitlines() if " accepted " in line]


def _xray_server(world, name, inbounds):
    path = world.path(name + "-xray.json")
    config = {"log": {"loglevel": "info", "access": ""},
              "inbounds": inbounds,
              "outbounds": [{"protocol": "freedom", "tag": "direct"},
                            {"protocol": "blackhole", "tag": "refused"}],
              # The multiplexing name is refused rather than looked up: the
              # server namespace has no resolver of its own.
              "routing": {"rules": [{"inboundTag": ["reality-target"], "outboundTag": "refused"},
                                    {"domain": ["full:" + ENGINE_MUX_NAME], "outboundTag": "refused"}]}}
    with open(path, "w") as f:
        json.dump(config, f, indent=2)
    run(XRAY, "run", "-test", "-c", path)
    return [XRAY, "run", "-c", path], name + "-xray.log"


def _tls_settings(ca, name):
    return {"serverName": name, "certificates": [{"certificateFile": ca.path("server.crt"),
                                                  "keyFile": ca.path("server.key")}]}


def _vless_reality(world, engine, ca, flow):
    private, public = engine_keypair(engine, "reality-keypair")
    uuid = engine_uuid(engine)
    short_id = "0123456789abcdef"
    port, target = 443, 8443
    name = "xray-vless-" + (flow or "plain")
    args, log = _xray_server(world, name, [
        {"tag": "vless-in", "listen": SERVER_IP, "port": port, "protocol": "vless",
         "settings": {"clients": [{"id": uuid, "flow": flow}], "decryption": "none"},
         "streamSettings": {"network": "raw", "security": "reality",
                            "realitySettings": {"target": "127.0.0.1:%d" % target,
                                                "serverNames": [tunnels.REALITY_TARGET_NAME],
                                                "privateKey": private, "shortIds": [short_id]}}},
        # The handshake target: a local TLS 1.3 site in the server namespace,
        # whose requests are refused.
        {"tag": "reality-target", "listen": "127.0.0.1", "port": target, "protocol": "http",
         "streamSettings": {"network": "raw", "security": "tls",
                            "tlsSettings": _tls_settings(ca, tunnels.REALITY_TARGET_NAME)}}])
    request = tunnels.connect_request(
        pb.PROTOCOL_VLESS_REALITY, SERVER_IP, port, engine=engine,
        vless_reality=pb.VlessRealityConfig(uuid=uuid, flow=flow, server_name=tunnels.REALITY_TARGET_NAME,
                                            public_key=public, short_id=short_id))
    return XrayTunnel(name, request, port, "tcp", args, log)


def vless_reality_vision(world, engine, ca):
    return _vless_reality(world, engine, ca, VISION)


def vless_reality(world, engine, ca):
    return _vless_reality(world, engine, ca, "")


def trojan(world, engine, ca):
    password = engine_uuid(engine)
    port = 8443
    args, log = _xray_server(world, "xray-trojan", [
        {"tag": "trojan-in", "listen": SERVER_IP, "port": port, "protocol": "trojan",
         "settings": {"clients": [{"password": password}]},
         "streamSettings": {"network": "raw", "security": "tls", "tlsSettings": _tls_settings(ca, tunnels.TLS_NAME)}}])
    request = tunnels.connect_request(pb.PROTOCOL_TROJAN, SERVER_IP, port, engine=engine,
                                      wireguard=pb.WireGuardConfig(private_key=password),
                                      vless_reality=pb.VlessRealityConfig(server_name=tunnels.TLS_NAME))
    return XrayTunnel("xray-trojan", request, port, "tcp", args, log)
