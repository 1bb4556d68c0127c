#!/usr/bin/python3
"""End-to-end tests of the desktop connection commands: quillon-cmd calls
them exactly as the page does against a real korvald (stand-in Windows
tools), over the stand-in sing-box engine and over Debian's OpenVPN talking
to an OpenVPN server on loopback with the "null" device (no tun, no route).

Environment: KORVALD_BIN, QUILLON_CMD, STAND_IN_DIR and the generated
message classes plus daemon/tests on PYTHONPATH. Runs as root.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from desktop_service import DesktopKorvald, alive, descendants, kill_group, poll, program_of, wait_for
from korvald_process import KORVALD_RECORDED_REACH, free_port

OPENVPN = "/usr/sbin/openvpn"
OPENSSL = "/usr/bin/openssl"


class CommandsTestCase(unittest.TestCase):
    def start(self, env=None, program=None):
        k = DesktopKorvald(env=env, program=program)
        self.addCleanup(k.cleanup)
        return k.start_console()

    def ok(self, k, name, args=None):
        answer, error = k.call(name, args)
        self.assertIsNone(error, "%s failed" % name)
        return answer


class SingBoxCommandsTest(CommandsTestCase):
    def test_connect_status_traffic_disconnect(self):
        k = self.start()
        inbound_port = free_port()
        config = {
            "log": {"level": "info"},
            "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": inbound_port}],
            "outbounds": [{"type": "direct", "tag": "direct"}],
        }
        connected = self.ok(k, "singbox_connect", {"configJson": json.dumps(config), "protocol": "vless_reality",
                                                   "vpnMode": "proxy"})
        self.assertEqual((connected["state"], connected["protocol"]), ("connected", "vless_reality"))
        self.assertIsInstance(connected["connected_since"], int)
        engine = wait_for(k.engine_pid, 10, "the stand-in engine")
        self.assertIn(engine, descendants(k.proc.pid))

        status = self.ok(k, "singbox_status")
        self.assertEqual(status["state"], "connected")
        self.assertEqual(status["connected_since"], connected["connected_since"])

        # The service's traffic reader begins 2 s after the engine.
        traffic = poll(lambda: self.ok(k, "singbox_traffic_stats"),
                       lambda t: t["total_upload"] > 0 and t["total_download"] > 0, 15, "traffic totals")
        self.assertGreaterEqual(traffic["total_download"], traffic["total_upload"])
        for key in ("upload_speed", "download_speed"):
            self.assertIsInstance(traffic[key], int)
        for key in ("upload_display", "download_display"):
            self.assertRegex(traffic[key], r"/s$")
        later = poll(lambda: self.ok(k, "singbox_traffic_stats"),
                     lambda t: t["total_upload"] > traffic["total_upload"], 10, "the totals to grow")
        self.assertGreater(later["total_download"], traffic["total_download"])

        bye = self.ok(k, "singbox_disconnect")
        self.assertEqual(bye["state"], "disconnected")
        self.assertEqual(self.ok(k, "singbox_status")["state"], "disconnected")
        wait_for(lambda: not alive(engine), 10, "the engine to end")
        self.assertEqual(descendants(k.proc.pid), [])


class OpenVpnServer:
    """A test PKI made by openssl and a point-to-point OpenVPN server on
    loopback (a point-to-point server cannot check usernames and passwords,
    so the link runs on certificates alone)."""

    def __init__(self, root):
        self.root = root
        self.pki = os.path.join(root, "pki")
        os.makedirs(self.pki)
        self.port = free_port()
        self.proc = None
        self.log_path = os.path.join(root, "server.log")
        self._make_pki()

    def _openssl(self, *args):
        subprocess.run([OPENSSL] + list(args), check=True, capture_output=True, timeout=60)

    def _make_pki(self):
        p = lambda name: os.path.join(self.pki, name)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self._openssl("req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2",
                      "-subj", "/CN=test-ca")
        for who, usage in (("server", "serverAuth"), ("client", "clientAuth")):
            with open(p(who + ".ext"), "w") as f:
                f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=%s\n" % usage)
            self._openssl("req", *ec, "-keyout", p(who + ".key"), "-out", p(who + ".csr"), "-subj", "/CN=" + who)
            self._openssl("x509", "-req", "-in", p(who + ".csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
                          "-CAcreateserial", "-out", p(who + ".crt"), "-days", "2", "-extfile", p(who + ".ext"))

    # The null device carries no packets and needs no tun; ifconfig-noexec
    # keeps the addresses off the machine.
    COMMON = "dev null\nproto udp\nifconfig-noexec\nverb 3\n"

    def start(self):
        conf = os.path.join(self.root, "server.conf")
        with open(conf, "w") as f:
            f.write(self.COMMON + "local 127.0.0.1\nlport %d\ntls-server\ndh none\nifconfig 10.8.0.1 10.8.0.2\n"
                    "ca %s\ncert %s\nkey %s\n"
                    % (self.port, os.path.join(self.pki, "ca.crt"), os.path.join(self.pki, "server.crt"),
                       os.path.join(self.pki, "server.key")))
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([OPENVPN, "--config", conf, "--disable-dco"], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def client_profile(self):
        def inline(tag, name):
            with open(os.path.join(self.pki, name)) as f:
                return "<%s>\n%s</%s>\n" % (tag, f.read(), tag)
        # The service refuses an address of this machine written out; a name
        # is left to the engine's block, which this korvald only records.
        # IPv4 only: the server listens on 127.0.0.1.
        return (self.COMMON.replace("proto udp", "proto udp4") + "remote localhost %d\nnobind\ntls-client\nremote-cert-tls server\n"
                "ifconfig 10.8.0.2 10.8.0.1\n" % self.port
                + inline("ca", "ca.crt") + inline("cert", "client.crt") + inline("key", "client.key"))

    def stop(self):
        kill_group(self.proc)


@unittest.skipUnless(os.access(OPENVPN, os.X_OK) and os.access(OPENSSL, os.X_OK), "needs openvpn and openssl")
class OpenVpnCommandsTest(CommandsTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="desktop-ovpn-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.server = OpenVpnServer(self.root)
        self.server.start()
        self.addCleanup(self.server.stop)
        # korvald takes openvpn from the "openvpn" folder beside its own
        # executable: a copy of korvald runs from a folder holding Debian's
        # openvpn there.
        own = os.path.join(self.root, "service")
        os.makedirs(os.path.join(own, "openvpn"))
        os.symlink(OPENVPN, os.path.join(own, "openvpn", "openvpn.exe"))
        program = os.path.join(own, "korvald.exe")
        shutil.copy(KORVALD_RECORDED_REACH, program)
        self.k = self.start(program=program)

    def test_profiles_connect_status_disconnect(self):
        k = self.k
        profiles = os.path.join(k.home, ".quillon", "profiles")
        profile = self.server.client_profile()

        saved = self.ok(k, "ovpn_save_profile", {"filename": "loopback.ovpn", "content": profile})
        self.assertEqual(saved, {"filename": "loopback.ovpn", "remote_ip": "localhost",
                                 "remote_port": self.server.port, "path": os.path.join(profiles, "loopback.ovpn")})
        with open(saved["path"]) as f:
            self.assertEqual(f.read(), profile)
        self.assertEqual(os.stat(saved["path"]).st_mode & 0o777, 0o600)

        source = os.path.join(self.root, "office.ovpn")
        with open(source, "w") as f:
            f.write("client\nremote vpn.example.test 443\n")
        imported = self.ok(k, "ovpn_import_profile", {"sourcePath": source})
        self.assertEqual((imported["filename"], imported["remote_ip"], imported["remote_port"], imported["path"]),
                         ("office.ovpn", "vpn.example.test", 443, os.path.join(profiles, "office.ovpn")))
        listed = self.ok(k, "ovpn_list_profiles")
        self.assertEqual(sorted(p["filename"] for p in listed), ["loopback.ovpn", "office.ovpn"])

        _, refused = k.call("ovpn_save_profile", {"filename": "loopback.conf", "content": profile})
        self.assertEqual(refused, "Filename must end with .ovpn")

        first = self.ok(k, "ovpn_connect", {"profileName": "loopback.ovpn"})
        self.assertIn(first["state"], ("Connecting", "Connected"))
        try:
            status = poll(lambda: self.ok(k, "ovpn_status"), lambda s: s["state"] == "Connected", 30,
                          "the OpenVPN link")
        except AssertionError:
            raise AssertionError("server log:\n" + self.server.log())
        self.assertEqual(status["assigned_ip"], "10.8.0.2")
        self.assertIsInstance(status["connected_since"], int)
        client = [pid for pid in descendants(k.proc.pid) if program_of(pid) == OPENVPN]
        self.assertEqual(len(client), 1)
        # The client really reached the test's server.
        wait_for(lambda: "[client] Peer Connection Initiated" in self.server.log(), 10, "the server's handshake")

        bye = self.ok(k, "ovpn_disconnect")
        self.assertEqual(bye["state"], "Disconnected")
        self.assertEqual(self.ok(k, "ovpn_status")["state"], "Disconnected")
        wait_for(lambda: not alive(client[0]), 10, "the OpenVPN client to end")
        self.assertEqual(descendants(k.proc.pid), [])


class VpnCommandsTest(CommandsTestCase):
    def test_status_servers_and_pings(self):
        k = self.start()
        status = self.ok(k, "vpn_status")
        self.assertEqual(status["state"], "disconnected")
        self.assertEqual(status["total_sent"], 0)
        servers = self.ok(k, "vpn_list_servers")
        self.assertGreater(len(servers), 0)
        ids = [s["id"] for s in servers]
        self.assertEqual(len(set(ids)), len(ids))
        pings = self.ok(k, "vpn_ping_servers", {"serverIds": ids[:2]})
        self.assertEqual([p["server_id"] for p in pings], ids[:2])
        for p in pings:
            self.assertIsInstance(p["reachable"], bool)
            self.assertIsInstance(p["latency_ms"], int)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root; skipped")
        sys.exit(0)
    unittest.main(verbosity=2)
