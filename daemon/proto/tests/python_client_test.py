#!/usr/bin/python3
"""An independent client of the korvald contract: Python's protobuf and grpc
against the C++ generated server (contract_peer).

Usage: python_client_test.py PATH_TO_CONTRACT_PEER
The generated daemon_pb2 must be importable (PYTHONPATH).
"""
import subprocess
import sys
import unittest

import grpc
from google.protobuf import timestamp_pb2

from daemon.proto import daemon_pb2 as pb

PEER = None
UNKNOWN = 9
U64_MAX = 2**64 - 1
I64_MIN = -(2**63)
I32_MIN = -(2**31)
I32_MAX = 2**31 - 1


def connect_request():
    r = pb.ConnectRequest(server_id="singbox", protocol=UNKNOWN)
    sc = r.server_config
    sc.protocol = pb.PROTOCOL_WIREGUARD
    sc.address = "203.0.113.7"
    sc.port = 51820
    wg = sc.wireguard
    wg.private_key, wg.public_key, wg.preshared_key = "priv", "pub", "psk"
    wg.endpoint = "203.0.113.7:51820"
    wg.allowed_ips.extend(["0.0.0.0/0", "::/0"])
    wg.persistent_keepalive = 25
    wg.local_address = "10.7.0.2/32"
    wg.mtu = 1380
    wg.dns.extend(["1.1.1.1", ""])
    wg.reserved_0, wg.reserved_1, wg.reserved_2 = -1, 0, 255
    sc.openvpn.profile_content = "client\ndev tun\n"
    sc.openvpn.username, sc.openvpn.password = "u", "p"
    r.dns_servers.extend(["8.8.8.8", ""])
    r.kill_switch = True
    r.split_tunnel_apps.extend(["firefox.exe", "caf\u00e9.exe"])
    r.mtu = -1
    r.raw_config = '{"log":{}}'
    r.username, r.password = "user", "p\u00e4ssword"
    r.singbox_binary = "C:\\Program Files\\sing-box.exe"
    return r


def fixtures():
    status = pb.StatusResponse(
        state=pb.CONNECTION_STATE_ERROR, active_protocol=UNKNOWN, server_name="203.0.113.7",
        server_ip="203.0.113.7", assigned_ip="10.7.0.2", interface_name="vpn0",
        traffic=pb.TrafficStats(bytes_sent=U64_MAX, bytes_received=1, packets_received=3,
                                upload_speed=1048576, download_speed=2**63),
        latency_ms=-1, public_ip="198.51.100.1", dns_server="1.1.1.1", kill_switch_active=True)
    status.connected_since.SetInParent()
    servers = pb.ListServersResponse()
    servers.servers.add(
        id="de-1", name="Frankfurt", hostname="de1.example.net", ip_address="203.0.113.7",
        country_code="DE", country_name="Deutschland", city="Frankfurt am Main",
        supported_protocols=[pb.PROTOCOL_WIREGUARD, pb.PROTOCOL_VLESS_REALITY, UNKNOWN],
        load_percent=12.5, premium=True, latency_ms=-3)
    servers.servers.add()
    return {
        "connect_request": connect_request(),
        "connect_response": pb.ConnectResponse(
            success=True, message="connected successfully", state=pb.CONNECTION_STATE_CONNECTED,
            assigned_ip="10.7.0.2/32", interface_name="vpn0", server_id="singbox",
            connected_at=timestamp_pb2.Timestamp(seconds=1765785845, nanos=999999999)),
        "disconnect_response": pb.DisconnectResponse(
            success=True, message="disconnected successfully", state=pb.CONNECTION_STATE_DISCONNECTED,
            total_bytes_sent=U64_MAX, total_bytes_received=2**40, session_duration_seconds=I64_MIN),
        "status_response": status,
        "list_servers_request": pb.ListServersRequest(country_code="DE", protocol=pb.PROTOCOL_TROJAN,
                                                      include_load=True),
        "list_servers_response": servers,
        "ping_request": pb.PingRequest(server_ids=["de-1", ""], count=-1, timeout_ms=I32_MAX),
        "ping_response_0": pb.PingResponse(server_id="de-1", server_name="Frankfurt", latency_ms=42,
                                           reachable=True),
        "ping_response_1": pb.PingResponse(latency_ms=I32_MIN, packet_loss_percent=100),
        "set_protocol_response": pb.SetProtocolResponse(success=True, active_protocol=UNKNOWN),
        "get_config_response": pb.GetConfigResponse(
            default_protocol=pb.PROTOCOL_WIREGUARD,
            dns_servers=["https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"], auto_connect=True,
            mtu=1420, log_level="info", socket_path="\\\\.\\pipe\\korvald", split_tunnel_apps=["a.exe"]),
        "status_update_0": pb.StatusUpdate(
            state=pb.CONNECTION_STATE_CONNECTED,
            traffic=pb.TrafficStats(bytes_sent=10, bytes_received=20, upload_speed=1, download_speed=2),
            timestamp=timestamp_pb2.Timestamp(seconds=1765785845), message="connected"),
        "status_update_1": pb.StatusUpdate(state=UNKNOWN, latency_ms=-5, error_code="E_X"),
    }


METHODS = [
    ("ConnectTunnel", "ConnectRequest", "ConnectResponse", False),
    ("DisconnectTunnel", "DisconnectRequest", "DisconnectResponse", False),
    ("GetStatus", "StatusRequest", "StatusResponse", False),
    ("ListServers", "ListServersRequest", "ListServersResponse", False),
    ("PingServers", "PingRequest", "PingResponse", True),
    ("SetProtocol", "SetProtocolRequest", "SetProtocolResponse", False),
    ("GetConfig", "GetConfigRequest", "GetConfigResponse", False),
    ("StreamStatus", "StatusRequest", "StatusUpdate", True),
]


class Descriptor(unittest.TestCase):
    def test_service_lists_eight_methods(self):
        service = pb.DESCRIPTOR.services_by_name["Korvald"]
        self.assertEqual(service.full_name, "korvald.Korvald")
        got = [(m.name, m.input_type.name, m.output_type.name) for m in service.methods]
        self.assertEqual(got, [(n, i, o) for n, i, o, _ in METHODS])
        self.assertEqual(len(pb.DESCRIPTOR.message_types_by_name), 22)
        self.assertEqual(list(pb.DESCRIPTOR.enum_types_by_name), ["ConnectionState", "Protocol"])

    def test_known_bytes(self):
        self.assertEqual(pb.DisconnectRequest(force=True).SerializeToString(), b"\x08\x01")
        self.assertEqual(pb.ConnectRequest(server_id="singbox", protocol=pb.PROTOCOL_VLESS_REALITY)
                         .SerializeToString(), bytes.fromhex("0a0773696e67626f781002"))
        self.assertEqual(pb.ServerInfo(supported_protocols=[1, 2]).SerializeToString(), bytes.fromhex("42020102"))
        self.assertEqual(pb.StatusRequest().SerializeToString(), b"")


class SameBytes(unittest.TestCase):
    """Both implementations encode every fixture to the same bytes, and each
    decodes the other's."""

    def test_fixtures(self):
        for name, message in fixtures().items():
            with self.subTest(name):
                encoded = message.SerializeToString()
                cpp = subprocess.run([PEER, "encode", name], capture_output=True, text=True, timeout=30)
                self.assertEqual(cpp.returncode, 0, cpp.stderr)
                self.assertEqual(cpp.stdout.strip(), encoded.hex())
                decoded = type(message).FromString(bytes.fromhex(cpp.stdout.strip()))
                self.assertEqual(decoded, message)
                check = subprocess.run([PEER, "check", name, encoded.hex()], capture_output=True, text=True,
                                       timeout=30)
                self.assertEqual(check.returncode, 0, check.stderr)


class OverTheWire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = subprocess.Popen([PEER, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = cls.peer.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            cls.peer.kill()
            raise RuntimeError("contract_peer did not report its port")
        # No proxy from the environment may stand between us and loopback.
        cls.channel = grpc.insecure_channel("127.0.0.1:" + line[1], options=[("grpc.enable_http_proxy", 0)])

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.peer.stdin.close()
        try:
            cls.peer.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.peer.kill()
            raise

    def call(self, method, request, stream=False):
        _, req_type, reply_type, streaming = next(m for m in METHODS if m[0] == method)
        self.assertEqual(type(request).__name__, req_type)
        self.assertEqual(stream, streaming)
        make = self.channel.unary_stream if stream else self.channel.unary_unary
        rpc = make("/korvald.Korvald/" + method, request_serializer=type(request).SerializeToString,
                   response_deserializer=getattr(pb, reply_type).FromString)
        result = rpc(request, timeout=10)
        return list(result) if stream else result

    def test_connect_tunnel(self):
        reply = self.call("ConnectTunnel", connect_request())
        self.assertTrue(reply.success)
        self.assertEqual(reply.message, "connected successfully")
        self.assertEqual(reply.state, pb.CONNECTION_STATE_CONNECTED)
        self.assertEqual(reply.assigned_ip, "10.7.0.2/32")
        self.assertEqual(reply.interface_name, "vpn0")
        self.assertEqual(reply.server_id, "singbox")
        self.assertEqual((reply.connected_at.seconds, reply.connected_at.nanos), (1765785845, 999999999))

    def test_disconnect_tunnel(self):
        reply = self.call("DisconnectTunnel", pb.DisconnectRequest(force=True))
        self.assertTrue(reply.success)
        self.assertEqual(reply.message, "disconnected successfully")
        self.assertEqual(reply.state, pb.CONNECTION_STATE_DISCONNECTED)
        self.assertEqual(reply.total_bytes_sent, U64_MAX)
        self.assertEqual(reply.total_bytes_received, 2**40)
        self.assertEqual(reply.session_duration_seconds, I64_MIN)

    def test_get_status(self):
        reply = self.call("GetStatus", pb.StatusRequest())
        self.assertEqual(reply.state, pb.CONNECTION_STATE_ERROR)
        self.assertEqual(reply.active_protocol, UNKNOWN)
        self.assertEqual(reply.server_id, "")
        self.assertEqual(reply.server_name, "203.0.113.7")
        self.assertTrue(reply.HasField("connected_since"))
        self.assertEqual(reply.connected_since.seconds, 0)
        self.assertEqual(reply.traffic.bytes_sent, U64_MAX)
        self.assertEqual(reply.traffic.download_speed, 2**63)
        self.assertEqual(reply.traffic.packets_sent, 0)
        self.assertEqual(reply.latency_ms, -1)
        self.assertTrue(reply.kill_switch_active)
        self.assertEqual(reply, fixtures()["status_response"])

    def test_list_servers(self):
        reply = self.call("ListServers", fixtures()["list_servers_request"])
        self.assertEqual(len(reply.servers), 2)
        first = reply.servers[0]
        self.assertEqual(list(first.supported_protocols), [1, 2, UNKNOWN])
        self.assertEqual(first.load_percent, 12.5)
        self.assertEqual(first.latency_ms, -3)
        self.assertEqual(first.city, "Frankfurt am Main")
        self.assertEqual(reply.servers[1], pb.ServerInfo())
        self.assertEqual(reply, fixtures()["list_servers_response"])

    def test_ping_servers_streams_two(self):
        replies = self.call("PingServers", fixtures()["ping_request"], stream=True)
        self.assertEqual(replies, [fixtures()["ping_response_0"], fixtures()["ping_response_1"]])
        self.assertEqual(replies[1].latency_ms, I32_MIN)

    def test_set_protocol_with_unknown_number(self):
        reply = self.call("SetProtocol", pb.SetProtocolRequest(protocol=UNKNOWN))
        self.assertTrue(reply.success)
        self.assertEqual(reply.message, "")
        self.assertEqual(reply.active_protocol, UNKNOWN)

    def test_get_config(self):
        reply = self.call("GetConfig", pb.GetConfigRequest())
        self.assertEqual(reply.default_protocol, pb.PROTOCOL_WIREGUARD)
        self.assertEqual(list(reply.dns_servers), ["https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"])
        self.assertFalse(reply.kill_switch_enabled)
        self.assertTrue(reply.auto_connect)
        self.assertEqual(reply.mtu, 1420)
        self.assertEqual(reply.socket_path, "\\\\.\\pipe\\korvald")
        self.assertEqual(reply.config_path, "")
        self.assertEqual(list(reply.split_tunnel_apps), ["a.exe"])

    def test_stream_status_streams_two(self):
        updates = self.call("StreamStatus", pb.StatusRequest(), stream=True)
        self.assertEqual(updates, [fixtures()["status_update_0"], fixtures()["status_update_1"]])
        self.assertEqual(updates[1].state, UNKNOWN)
        self.assertFalse(updates[1].HasField("timestamp"))

    def test_server_sees_a_wrong_request(self):
        wrong = connect_request()
        wrong.split_tunnel_apps[1] = "cafe.exe"
        with self.assertRaises(grpc.RpcError) as caught:
            self.call("ConnectTunnel", wrong)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        self.assertIn("split_tunnel_apps", caught.exception.details())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PEER = sys.argv.pop(1)
    unittest.main(verbosity=2)
