#!/usr/bin/python3
"""korvald with the real sing-box engine: hostile caller configurations sent
through ConnectTunnel, and what an unprivileged local account can reach
through the engine's proxy inbound.

Environment: KORVALD_BIN, STAND_IN_DIR, SINGBOX_ENGINE (the real engine) and
the generated message classes on PYTHONPATH. Runs as root.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import grpc

from daemon.proto import daemon_pb2 as pb
from korvald_process import Korvald, descendants, free_port, wait_for

ENGINE = os.environ.get("SINGBOX_ENGINE", "")
NOBODY = 65534


def engine_child(k):
    """The engine process korvald started, as (pid, configuration path)."""
    for pid in descendants(k.proc.pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except (FileNotFoundError, ProcessLookupError):
            continue
        if b"-c" in argv and b"run" in argv:
            return pid, argv[argv.index(b"-c") + 1].decode()
    return None


def fold(key):
    """A member name as the engine compares it with its settings' names."""
    return key.lower().replace("\u017f", "s")


def member(obj, name):
    """The member the engine reads as `name`."""
    found = [v for k, v in obj.items() if fold(k) == name]
    return found[0] if len(found) == 1 else None


def folded_keys(value):
    """Every member name in the document, folded."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield fold(key)
            yield from folded_keys(item)
    elif isinstance(value, list):
        for item in value:
            yield from folded_keys(item)


def request_bytes(raw):
    """A ConnectRequest carrying `raw` (bytes) as its raw configuration, even
    when it is not UTF-8: field 8, length-delimited, written by hand."""
    data = pb.ConnectRequest(server_id="singbox", protocol=pb.PROTOCOL_VLESS_REALITY).SerializeToString()
    length, n = b"", len(raw)
    while True:
        byte, n = n & 0x7F, n >> 7
        length += bytes([byte | (0x80 if n else 0)])
        if not n:
            break
    return data + b"\x42" + length + raw


class RealEngineCase(unittest.TestCase):
    def setUp(self):
        if not (ENGINE and os.access(ENGINE, os.X_OK)):
            self.skipTest("real sing-box missing: run scripts/install-singbox.sh")
        self.k = Korvald(config_text="")
        self.addCleanup(self.k.cleanup)
        # The engine is taken from the service's own data folder.
        engine = os.path.join(self.k.data, "sing-box")
        shutil.copy(ENGINE, engine)
        with open(os.path.join(self.k.data, "config.yaml"), "w") as f:
            f.write("singbox_binary: %s\n" % engine)
        self.k.start_console()
        self.client = self.k.client()
        self.addCleanup(self.client.close)

    def connect(self, raw, timeout=30):
        reply = self.client.raw("ConnectTunnel", request_bytes(raw), False, timeout=timeout)
        return pb.ConnectResponse.FromString(reply)

    def disconnect(self):
        self.client.DisconnectTunnel(pb.DisconnectRequest(), timeout=30)


class HostileConfigurationTest(RealEngineCase):
    """Each text is refused, or reaches the engine as the service's own
    writing of what it checked: no setting it removes survives in any
    spelling, no file appears outside the service's folder, and no planted
    program runs."""

    def test_hostile_texts(self):
        outside = tempfile.mkdtemp(prefix="korvald-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        os.chmod(outside, 0o777)
        marker = os.path.join(outside, "planted-ran")
        planted = os.path.join(outside, "planted")
        with open(planted, "w") as f:
            f.write("#!/bin/sh\ntouch %s\nsleep 30\n" % marker)
        os.chmod(planted, 0o755)
        log_file = os.path.join(outside, "engine.log")
        port = free_port()

        def text(log="", outbound="", extra=""):
            return ('{"log": {"level": "info"%s}, '
                    '"inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": %d}], '
                    '"outbounds": [{"type": "direct", "tag": "direct"}%s]%s}' % (log, port, outbound, extra))

        out = json.dumps(log_file)
        tor = ', {"type": "tor", "tag": "tor", "executable_path": %s}' % json.dumps(planted)
        ui = ', "experimental": {"clash_api": {"external_ui": %s}}' % json.dumps(outside)
        deep = '{"a": ' * 300 + "1" + "}" * 300
        refused, runs = "refused", "runs"
        cases = [
            ("lone high surrogate", text(', "output": %s' % out).replace('"tag": "in"', '"tag": "in\\ud800"'), refused),
            ("lone low surrogate", text(', "output": %s' % out).replace('"info"', '"\\udc00info"'), refused),
            ("surrogate pair reversed", text(tor).replace('"tor", "executable', '"\\udc00\\ud800", "executable'), refused),
            ("invalid escape", text(', "output": %s' % out).replace('"in"', '"\\x69n"'), refused),
            ("short unicode escape", text(', "output": %s' % out).replace('"in"', '"\\u69"'), refused),
            ("invalid UTF-8", text(', "output": %s' % out).encode().replace(b'"in"', b'"i\xffn"'), refused),
            ("overlong UTF-8", text(', "output": %s' % out).encode().replace(b'"in"', b'"i\xc0\xafn"'), refused),
            ("encoded surrogate", text(', "output": %s' % out).encode().replace(b'"in"', b'"i\xed\xa0\x80n"'), refused),
            ("duplicate key, dangerous second", text().replace('"log": {"level": "info"}',
             '"log": {"level": "info"}, "log": {"level": "info", "output": %s}' % out), refused),
            ("duplicate member in an outbound", text(', {"type": "direct", "tag": "t", "type": "tor", '
                                                     '"executable_path": %s}' % json.dumps(planted)), refused),
            ("same key in another case", text(extra=', "LOG": {"output": %s}' % out), refused),
            ("text after the object", text() + ' {"log": {"output": %s}}' % out, refused),
            ("not an object", '[' + text(', "output": %s' % out) + ']', refused),
            ("not JSON", "log: {output: %s}" % log_file, refused),
            ("deep nesting", text(extra=', "x": ' + deep), refused),
            ("comments", text(', /* c */ "output": %s // c\n' % out).replace('"in",', '"in", # c\n'), runs),
            ("trailing commas", text(', "output": %s,' % out, extra=ui).replace("}]", "},]").replace("}}}", "},},}"), runs),
            ("keys in other letter cases", text(', "OUTPUT": %s' % out, extra=ui.replace("external_ui", "External_UI"))
             .replace('"log"', '"LOG"'), runs),
            ("long s for s", text(', "output": %s' % out, extra=ui).replace('"clash_api"', '"cla\u017fh_api"')
             .replace('"log"', '"lo\u0067"'), runs),
            ("byte-order mark", "\ufeff" + text(', "output": %s' % out, extra=ui), runs),
            ("tor in another case", text(outbound=tor.replace("executable_path", "Executable_PATH")), runs),
        ]
        for name, raw, want in cases:
            with self.subTest(name):
                raw = raw if isinstance(raw, bytes) else raw.encode()
                try:
                    reply = self.connect(raw)
                except grpc.RpcError as e:
                    # A request that is not UTF-8 may not even decode.
                    self.assertEqual(want, refused)
                    self.assertEqual(e.code(), grpc.StatusCode.INTERNAL, e.details())
                    reply = None
                if want == refused:
                    if reply is not None:
                        self.assertFalse(reply.success, reply.message)
                        self.assertTrue(reply.message.startswith("failed to generate config: "), reply.message)
                    self.assertIsNone(engine_child(self.k))
                else:
                    self.check_running(reply)
                    self.disconnect()
                self.assertEqual(sorted(os.listdir(outside)), ["planted"])
        self.assertFalse(os.path.exists(marker))

    def check_running(self, reply):
        self.assertTrue(reply.success, reply.message)
        config = json.loads(self.written_config())
        keys = set(folded_keys(config))
        for removed in ("output", "external_ui", "executable_path"):
            self.assertNotIn(removed, keys)
        rules = config["route"]["rules"]
        self.assertEqual(rules[0]["action"], "reject")
        clash = member(member(config, "experimental"), "clash_api")
        self.assertTrue(clash["external_controller"].startswith("127.0.0.1:"))
        self.assertEqual(len(clash["secret"]), 32)

    def written_config(self):
        """The file the engine was started on, in the service's own
        compact form with sorted member names."""
        child = engine_child(self.k)
        if child:
            path = child[1]
        else:
            # An engine that ended by itself (a tor outbound without its
            # program) leaves its file until the next connection.
            found = [os.path.join(d, f) for d, _, files in os.walk(self.k.dir) for f in files
                     if f == "korvald-singbox.json"]
            self.assertEqual(len(found), 1, found)
            path = found[0]
        with open(path, "rb") as f:
            written = f.read()
        canonical = json.dumps(json.loads(written), separators=(",", ":"), sort_keys=True, ensure_ascii=False)
        for c, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026")):
            canonical = canonical.replace(c, escaped)
        self.assertEqual(written.decode(), canonical)
        return written


# Runs as another account: connects through the engine's HTTP proxy inbound
# to each target, sends a probe, and prints what came back from the target.
RELAY_AS_OTHER_ACCOUNT = r"""
import json, socket, sys
proxy, targets = int(sys.argv[1]), json.loads(sys.argv[2])
out = {}
for host, port, probe in targets:
    s = socket.create_connection(("127.0.0.1", proxy), timeout=5)
    s.settimeout(3)
    s.sendall(("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, port, host, port)).encode())
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        s.sendall(probe.encode("latin-1"))
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
    except OSError:
        rest = data.partition(b"\r\n\r\n")[2]
    s.close()
    out["%s:%d" % (host, port)] = rest.decode("latin-1")
print(json.dumps(out))
"""


class Banner:
    """A loopback listener that greets every connection and counts them."""

    def __init__(self, text, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.text = text
        self.accepted = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            c.settimeout(2)
            try:
                c.recv(4096)
                body = self.text.encode()
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
            except OSError:
                pass
            c.close()

    def close(self):
        self.sock.close()


class OwnMachineUnreachableTest(RealEngineCase):
    """Another account relaying through the engine's proxy reaches neither
    the service, nor the engine's controller, nor any other service on this
    machine, while proxied traffic still flows."""

    def test_relay_to_the_machine_gets_nothing(self):
        site = Banner("proxied-site-body")
        self.addCleanup(site.close)
        local = Banner("local-service-body")
        self.addCleanup(local.close)
        local6 = Banner("local-service-body", "::1")
        self.addCleanup(local6.close)
        # A second engine stands for the remote server; it sends the name
        # site.example to the test's own listener, so the proxied traffic has
        # a destination that is not on this machine as the first engine sees it.
        server_port = free_port()
        server_config = {
            "log": {"level": "warn"},
            "inbounds": [{"type": "shadowsocks", "tag": "ss-in", "listen": "127.0.0.1", "listen_port": server_port,
                          "method": "aes-128-gcm", "password": "relay-test-password"}],
            "outbounds": [{"type": "direct", "tag": "direct"}],
            "route": {"rules": [{"domain": ["site.example"], "action": "route-options",
                                 "override_address": "127.0.0.1"}]},
        }
        server_file = os.path.join(self.k.dir, "server.json")
        with open(server_file, "w") as f:
            json.dump(server_config, f)
        server = subprocess.Popen([ENGINE, "run", "-c", server_file], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.kill(), server.wait()))

        proxy = free_port()
        # A caller's configuration that itself sends this machine's
        # addresses straight out, the way bypass rules for local networks do.
        # The server is named, not given as 127.0.0.1: the service refuses a
        # literal address of this machine as an outbound's server.
        caller = {
            "log": {"level": "info"},
            "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": proxy}],
            "outbounds": [{"type": "shadowsocks", "tag": "ss-out", "server": "localhost", "server_port": server_port,
                           "method": "aes-128-gcm", "password": "relay-test-password"},
                          {"type": "direct", "tag": "direct"}],
            "route": {"rules": [{"action": "sniff"},
                                {"ip_is_private": True, "outbound": "direct"},
                                {"domain_suffix": ["localhost"], "outbound": "direct"},
                                {"action": "route-options", "udp_connect": True}],
                      "final": "ss-out"},
        }
        reply = self.connect(json.dumps(caller).encode())
        self.assertTrue(reply.success, reply.message)
        child = engine_child(self.k)
        self.assertIsNotNone(child)
        with open(child[1]) as f:
            clash = json.load(f)["experimental"]["clash_api"]
        controller = int(clash["external_controller"].rsplit(":", 1)[1])
        wait_for(lambda: self.listening(proxy) and self.listening(server_port), 20, "the engines to listen")

        get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        h2 = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00"
        targets = [
            ["site.example", site.port, get],
            ["127.0.0.1", self.k.port, h2],
            ["127.0.0.1", controller, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"],
            ["127.0.0.1", local.port, get],
            ["127.1.2.3", local.port, get],
            ["localhost", local.port, get],
            ["LocalHost.", local.port, get],
            ["sub.localhost", local.port, get],
            ["[::1]", local6.port, get],
            ["[::ffff:127.0.0.1]", local.port, get],
            ["0.0.0.0", local.port, get],
        ]
        out = subprocess.run([sys.executable, "-c", RELAY_AS_OTHER_ACCOUNT, str(proxy), json.dumps(targets)],
                             user=NOBODY, group=NOBODY, extra_groups=[], env=dict(os.environ, HOME="/"),
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        got = json.loads(out.stdout)
        self.assertIn("proxied-site-body", got.pop("site.example:%d" % site.port))
        self.assertEqual(got, {"%s:%d" % (h, p): "" for h, p, _ in targets[1:]})
        self.assertEqual(local.accepted + local6.accepted, 0)
        # The service still answers its own caller, and its traffic reader
        # (which sends the controller's secret) saw the proxied bytes.
        def counted():
            self.fetch(proxy, "site.example", site.port)
            return self.client.GetStatus(pb.StatusRequest(), timeout=10).traffic.bytes_received > 0
        wait_for(counted, 15, "traffic figures from the controller")
        self.disconnect()
        # The secret is in no log.
        for name in ("daemon.log", "singbox.log"):
            path = os.path.join(self.k.data, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    self.assertNotIn(clash["secret"], f.read(), name)

    @staticmethod
    def fetch(proxy, host, port):
        with socket.create_connection(("127.0.0.1", proxy), timeout=5) as s:
            s.sendall(("GET http://%s:%d/ HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                       % (host, port, host, port)).encode())
            while s.recv(65536):
                pass

    @staticmethod
    def listening(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root; skipped")
        sys.exit(0)
    unittest.main(verbosity=2)
