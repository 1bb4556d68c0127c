#!/usr/bin/python3
"""End-to-end tests of korvald as a real process: the eight methods from an
independent client, the status stream through the stand-in engine, console
and service mode stops, -version, the caller check and malformed requests.

Environment: KORVALD_BIN, STAND_IN_DIR, EXPECTED_VERSION, EXPECTED_BUILD_TIME and the
generated message classes on PYTHONPATH. Runs as root.
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

import grpc

from daemon.proto import daemon_pb2 as pb
from korvald_process import (KORVALD, METHODS, RAW_SINGBOX_CONFIG, Korvald, StreamCollector, alive, subsequence,
                             wait_for)

NOBODY = 65534
VERSION = os.environ.get("EXPECTED_VERSION", "dev")
BUILD_TIME = os.environ.get("EXPECTED_BUILD_TIME", "unknown")


def connect_request():
    return pb.ConnectRequest(server_id="singbox", protocol=pb.PROTOCOL_VLESS_REALITY, raw_config=RAW_SINGBOX_CONFIG)


class KorvaldTestCase(unittest.TestCase):
    def start(self, **kwargs):
        k = Korvald(**kwargs)
        self.addCleanup(k.cleanup)
        return k

    def open_client(self, k):
        c = k.client()
        self.addCleanup(c.close)
        return c

    def wait_subscribed(self, k, streams=1):
        wait_for(lambda: len(k.entries("stream started")) >= streams, 10, "the stream to begin")
        time.sleep(0.2)  # the subscription follows the entry at once


class VersionTest(KorvaldTestCase):
    def test_version_prints_one_line_and_nothing_else(self):
        k = self.start()
        out = subprocess.run([KORVALD, "-version"], env=k.env, capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0)
        self.assertEqual(out.stdout, "korvald %s (built %s) windows/amd64\n" % (VERSION, BUILD_TIME))
        self.assertIn("windows/amd64", out.stdout)
        self.assertEqual(out.stderr, "")
        self.assertFalse(os.path.exists(k.log_path))


class RefusedStartTest(KorvaldTestCase):
    def run_korvald(self, k, args, **kwargs):
        with open(k.stderr_path, "wb") as err:
            return subprocess.run([KORVALD] + args, env=k.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=err, timeout=30, **kwargs)

    def test_outside_the_service_manager_without_interactive_fails(self):
        k = self.start()
        out = self.run_korvald(k, k.args)
        self.assertEqual(out.returncode, 1)
        fatal = k.entries("daemon execution failed")
        self.assertEqual(len(fatal), 1)
        self.assertEqual(fatal[0]["level"], "fatal")
        self.assertNotIn("gRPC server listening (Windows)", k.messages())

    def test_a_non_administrator_is_refused_before_anything_runs(self):
        k = self.start()
        out = self.run_korvald(k, ["-interactive"] + k.args, user=NOBODY, group=NOBODY, extra_groups=[])
        self.assertEqual(out.returncode, 1)
        # The data folder is the administrator's, so the entries go to standard error.
        with open(k.stderr_path) as f:
            entries = [json.loads(line) for line in f if line.strip()]
        self.assertEqual([e["message"] for e in entries], ["starting korvald", "privilege check failed"])
        self.assertEqual(entries[1]["error"], "korvald must run as Administrator (elevated privileges required)")
        self.assertFalse(os.path.exists(os.path.join(k.data, "network_backup.json")))


class MethodsTest(KorvaldTestCase):
    def test_start_up_entries_in_order(self):
        k = self.start().start_console()
        start = k.entries("starting korvald")[0]
        self.assertEqual((start["version"], start["build_time"], start["os"], start["arch"]),
                         (VERSION, BUILD_TIME, "windows", "amd64"))
        self.assertEqual(k.entries("effective configuration")[0]["config"]["SocketPath"], "127.0.0.1:%d" % k.port)
        self.assertEqual(k.entries("gRPC server starting")[0]["socket"], "127.0.0.1:%d" % k.port)
        listening = k.entries("gRPC server listening (Windows)")[0]
        self.assertEqual((listening["component"], listening["address"]), ("grpc", "127.0.0.1:%d" % k.port))
        self.assertTrue(subsequence(["starting korvald", "effective configuration", "gRPC server starting",
                                     "gRPC server listening (Windows)"], k.messages()), k.messages())

    def test_all_eight_methods_and_the_status_stream(self):
        k = self.start().start_console()
        c = self.open_client(k)

        config = c.GetConfig(pb.GetConfigRequest(), timeout=10)
        self.assertEqual(config.default_protocol, pb.PROTOCOL_WIREGUARD)
        self.assertEqual(config.socket_path, "127.0.0.1:%d" % k.port)
        self.assertEqual(config.mtu, 1420)
        self.assertEqual(config.config_path, "")
        self.assertEqual(c.ListServers(pb.ListServersRequest(country_code="DE"), timeout=10).ByteSize(), 0)
        self.assertEqual(list(c.PingServers(pb.PingRequest(server_ids=["de-1"]), timeout=10)), [])
        proto = c.SetProtocol(pb.SetProtocolRequest(protocol=pb.PROTOCOL_TROJAN), timeout=10)
        self.assertEqual((proto.success, proto.active_protocol, proto.message), (True, pb.PROTOCOL_TROJAN, ""))
        status = c.GetStatus(pb.StatusRequest(), timeout=10)
        self.assertEqual(status.state, pb.CONNECTION_STATE_DISCONNECTED)
        self.assertFalse(status.HasField("connected_since"))

        with self.assertRaises(grpc.RpcError) as refused:
            c.ConnectTunnel(pb.ConnectRequest(server_id="singbox"), timeout=10)
        self.assertEqual(refused.exception.code(), grpc.StatusCode.UNKNOWN)
        self.assertEqual(refused.exception.details(), "server configuration is required")

        stream = StreamCollector(c)
        self.wait_subscribed(k)
        reply = c.ConnectTunnel(connect_request(), timeout=30)
        self.assertTrue(reply.success, reply.message)
        self.assertEqual((reply.message, reply.state, reply.interface_name, reply.server_id, reply.assigned_ip),
                         ("connected successfully", pb.CONNECTION_STATE_CONNECTED, "vpn0", "singbox", ""))
        self.assertTrue(reply.HasField("connected_at"))
        engine = wait_for(k.engine_pid, 10, "the stand-in engine")
        self.assertTrue(alive(engine))

        status = c.GetStatus(pb.StatusRequest(), timeout=10)
        self.assertEqual((status.state, status.active_protocol, status.interface_name),
                         (pb.CONNECTION_STATE_CONNECTED, pb.PROTOCOL_VLESS_REALITY, "vpn0"))
        self.assertTrue(status.HasField("connected_since"))
        # The traffic reader starts 2 s after the engine; its samples arrive as events too.
        wait_for(lambda: any(u.message == "updating stats" for u in stream.updates), 15, "a traffic sample")
        sent = c.GetStatus(pb.StatusRequest(), timeout=10).traffic.bytes_sent
        self.assertGreater(sent, 0)

        bye = c.DisconnectTunnel(pb.DisconnectRequest(), timeout=30)
        self.assertEqual((bye.success, bye.message, bye.state),
                         (True, "disconnected successfully", pb.CONNECTION_STATE_DISCONNECTED))
        self.assertGreaterEqual(bye.total_bytes_sent, sent)
        wait_for(lambda: not alive(engine), 10, "the engine to end")
        wait_for(lambda: len(stream.states()) >= 4, 10, "the disconnect events")
        self.assertEqual(stream.states(), [
            (pb.CONNECTION_STATE_CONNECTING, "initiating connection"),
            (pb.CONNECTION_STATE_CONNECTED, "connected successfully"),
            (pb.CONNECTION_STATE_DISCONNECTING, "disconnecting"),
            (pb.CONNECTION_STATE_DISCONNECTED, "disconnected"),
        ])
        samples = [u for u in stream.updates if u.message == "updating stats"]
        self.assertTrue(all(u.state == pb.CONNECTION_STATE_CONNECTED for u in samples))
        self.assertGreater(samples[-1].traffic.bytes_sent, 0)

        after = c.GetStatus(pb.StatusRequest(), timeout=10)
        self.assertEqual(after.state, pb.CONNECTION_STATE_DISCONNECTED)
        self.assertEqual(after.server_ip, "")
        self.assertEqual(after.traffic.bytes_sent, bye.total_bytes_sent)

        stream.call.cancel()
        self.assertTrue(stream.finish())
        self.assertEqual(stream.error.code(), grpc.StatusCode.CANCELLED)
        self.assertEqual(k.stop(signal.SIGINT), 0)

    def test_an_unreadable_configuration_means_defaults(self):
        k = self.start(config_text="dns: [unclosed\n")
        k.start_console()
        warned = k.entries("could not load config, using defaults")
        self.assertEqual(len(warned), 1)
        self.assertEqual(warned[0]["level"], "warn")
        self.assertEqual(warned[0]["path"], os.path.join(k.data, "config.yaml"))
        self.assertIn("error", warned[0])
        c = self.open_client(k)
        config = c.GetConfig(pb.GetConfigRequest(), timeout=10)
        self.assertEqual((config.default_protocol, config.log_level, list(config.dns_servers)),
                         (pb.PROTOCOL_WIREGUARD, "info",
                          ["https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"]))


class ConsoleStopTest(KorvaldTestCase):
    def check_stop(self, sig, signal_name):
        k = self.start().start_console()
        c = self.open_client(k)
        stream = StreamCollector(c)
        self.wait_subscribed(k)
        self.assertTrue(c.ConnectTunnel(connect_request(), timeout=30).success)
        engine = wait_for(k.engine_pid, 10, "the stand-in engine")

        begun = time.monotonic()
        self.assertEqual(k.stop(sig), 0)
        # The open status stream does not hold the stop.
        self.assertLess(time.monotonic() - begun, 10)
        self.assertFalse(alive(engine))
        self.assertTrue(stream.finish())
        self.assertEqual(stream.error.code(), grpc.StatusCode.UNAVAILABLE)
        self.assertEqual(stream.states()[-2:], [(pb.CONNECTION_STATE_DISCONNECTING, "disconnecting"),
                                                (pb.CONNECTION_STATE_DISCONNECTED, "disconnected")])

        received = k.entries("received shutdown signal")
        self.assertEqual([e["signal"] for e in received], [signal_name])
        order = ["received shutdown signal", "disconnecting active tunnel before shutdown",
                 "VPN tunnel disconnected", "gRPC server stopped", "korvald shut down cleanly"]
        self.assertTrue(subsequence(order, k.messages()), k.messages())
        self.assertEqual(k.messages()[-1], "korvald shut down cleanly")
        self.assertEqual(k.proc.stdout.read(), b"")

    def test_sigint(self):
        self.check_stop(signal.SIGINT, "interrupt")

    def test_sigterm(self):
        self.check_stop(signal.SIGTERM, "terminated")

    def test_stop_without_a_tunnel_disconnects_nothing(self):
        k = self.start().start_console()
        self.assertEqual(k.stop(signal.SIGINT), 0)
        self.assertNotIn("disconnecting active tunnel before shutdown", k.messages())
        self.assertTrue(subsequence(["received shutdown signal", "gRPC server stopped", "korvald shut down cleanly"],
                                    k.messages()))


class ServiceModeTest(KorvaldTestCase):
    def test_start_interrogate_stop(self):
        k = self.start().start_service()
        lines = []

        def expect(prefix):
            while True:
                line = k.proc.stdout.readline()
                self.assertNotEqual(line, "", "manager ended; lines so far: %r" % lines)
                lines.append(line.rstrip("\n"))
                if line.startswith(prefix):
                    return line.rstrip("\n")

        expect("status RUNNING")
        k.wait_listening()
        c = self.open_client(k)
        self.assertTrue(c.ConnectTunnel(connect_request(), timeout=30).success)
        engine = wait_for(k.engine_pid, 10, "the stand-in engine")

        k.proc.stdin.write("interrogate\n")
        self.assertEqual(expect("status"), "status RUNNING accepts=STOP,SHUTDOWN")
        k.proc.stdin.write("stop\n")
        expect("exited")
        self.assertEqual(k.proc.wait(30), 0)
        statuses = [l for l in lines if l.startswith("status")]
        self.assertEqual(statuses, ["status START_PENDING", "status RUNNING accepts=STOP,SHUTDOWN",
                                    "status RUNNING accepts=STOP,SHUTDOWN", "status STOP_PENDING",
                                    "status STOPPED exit=0"])
        self.assertEqual(lines[-1], "exited code=0")
        self.assertFalse(alive(engine))
        order = ["running as Windows Service", "disconnecting active tunnel before service shutdown",
                 "VPN tunnel disconnected", "gRPC server stopped", "korvald shut down cleanly"]
        self.assertTrue(subsequence(order, k.messages()), k.messages())


CLIENT_AS_OTHER_ACCOUNT = r"""
import sys, grpc
port = sys.argv[1]
channel = grpc.insecure_channel("127.0.0.1:" + port, options=[("grpc.enable_http_proxy", 0)])
ident = lambda b: b
for name, stream in [("ConnectTunnel", 0), ("DisconnectTunnel", 0), ("GetStatus", 0), ("ListServers", 0),
                     ("PingServers", 1), ("SetProtocol", 0), ("GetConfig", 0), ("StreamStatus", 1)]:
    make = channel.unary_stream if stream else channel.unary_unary
    call = make("/korvald.Korvald/" + name, request_serializer=ident, response_deserializer=ident)
    try:
        r = call(b"", timeout=5)
        if stream:
            list(r)
        print(name, "OK")
    except grpc.RpcError as e:
        print(name, e.code().name, e.details())
reflect = channel.stream_stream("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                                request_serializer=ident, response_deserializer=ident)
try:
    print("reflection", len(list(reflect(iter([b"\x3a\x00"]), timeout=5))))
except grpc.RpcError as e:
    print("reflection", e.code().name, e.details())
"""


class SecurityTest(KorvaldTestCase):
    def test_another_account_is_refused_on_every_method(self):
        k = self.start().start_console()
        out = subprocess.run([sys.executable, "-c", CLIENT_AS_OTHER_ACCOUNT, str(k.port)], user=NOBODY,
                             group=NOBODY, extra_groups=[], env=dict(os.environ, HOME="/"), capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        denial = ('PERMISSION_DENIED permission denied: account 65534 is neither the administrator nor a member '
                  'of group "korvald" (unknown group: korvald)')
        self.assertEqual(lines[:8], ["%s %s" % (m[0], denial) for m in METHODS])
        self.assertEqual(lines[8], "reflection " + denial)
        self.assertEqual(len(k.entries("refused RPC caller")), 9)
        self.assertNotIn("state changed", k.messages())

    def test_malformed_requests_get_a_clear_status_and_the_service_goes_on(self):
        k = self.start().start_console()
        c = self.open_client(k)
        cases = [b"\x0a\x05\x61", b"\x08" + b"\xff" * 10 + b"\x01", b"\x0b\x08\x01", b"\x0f\x00"]
        for name, _, _, stream in METHODS:
            for data in cases:
                with self.assertRaises(grpc.RpcError, msg=name) as failed:
                    c.raw(name, data, stream)
                self.assertEqual(failed.exception.code(), grpc.StatusCode.INTERNAL, name)
                self.assertEqual(failed.exception.details(),
                                 "malformed request: the request message could not be decoded", name)
            with self.assertRaises(grpc.RpcError) as large:
                c.raw(name, b"\x42\x81\x80\x80\x02" + b"x" * (4 * 1024 * 1024 + 1), stream)
            self.assertEqual(large.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED, name)
        self.assertEqual(c.GetStatus(pb.StatusRequest(), timeout=10).state, pb.CONNECTION_STATE_DISCONNECTED)
        self.assertIsNone(k.proc.poll())
        self.assertNotIn("state changed", k.messages())


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root; skipped")
        sys.exit(0)
    unittest.main(verbosity=2)
