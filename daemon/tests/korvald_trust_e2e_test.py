#!/usr/bin/python3
"""End-to-end tests of what korvald trusts and what it leaves behind: its
folder and files against another account, engine paths, a kill -9 in the
middle of a connection on both roads, log modes, the listen address flags,
the graceful stop and the start-up backup.

Environment: KORVALD_BIN, STAND_IN_DIR and the generated message classes on
PYTHONPATH. Runs as root.
"""
import grp
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import grpc

from daemon.proto import daemon_pb2 as pb
from korvald_process import KORVALD, KORVALD_RECORDED_REACH, RAW_SINGBOX_CONFIG, STAND_INS, Korvald, alive, wait_for

NOBODY = 65534
ADAPTER_QUERY = "Get-NetAdapter"
SECRET_FILES = ("vpn-auth.tmp", "openvpn-management.tmp", "openvpn.ovpn", "korvald-singbox.json")


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def adapter(dns):
    """The stand-in PowerShell's answer: one adapter with static settings."""
    return json.dumps({"InterfaceIndex": 7, "InterfaceAlias": "Ethernet", "Dhcp": "Disabled",
                       "IPConfigs": [{"IPAddress": "192.0.2.10", "PrefixLength": 24}],
                       "Gateways": ["192.0.2.1"], "DNSServers": [dns]})


WIREGUARD_KEY = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="


def raw_connect(**kwargs):
    return pb.ConnectRequest(server_id="singbox", protocol=pb.PROTOCOL_VLESS_REALITY, raw_config=RAW_SINGBOX_CONFIG,
                             **kwargs)


class TrustCase(unittest.TestCase):
    def korvald(self, **kwargs):
        k = Korvald(**kwargs)
        self.addCleanup(k.cleanup)
        answers = os.path.join(k.dir, "answers")
        os.makedirs(answers)
        k.rules_path = os.path.join(answers, "rules.json")
        k.env["STAND_IN_RULES"] = k.rules_path
        self.answer_adapters(k, "192.0.2.53")
        return k

    def answer_adapters(self, k, dns):
        out = os.path.join(os.path.dirname(k.rules_path), "adapters-%s.json" % dns)
        with open(out, "w") as f:
            f.write(adapter(dns))
        with open(k.rules_path, "w") as f:
            json.dump([{"tool": "powershell", "match": ADAPTER_QUERY, "stdout": os.path.basename(out), "exit": 0}], f)

    def client(self, k):
        c = k.client()
        self.addCleanup(c.close)
        return c

    def tool_calls(self, k):
        try:
            with open(k.env["STAND_IN_LOG"]) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def dns_restores(self, k):
        """The DNS servers each adapter restore put back, in order."""
        out = []
        for call in self.tool_calls(k):
            if call["tool"] != "powershell":
                continue
            script = call["argv"][-1]
            if script.startswith("Set-DnsClientServerAddress -InterfaceIndex 7 -ServerAddresses"):
                out.append(script.split("-ServerAddresses ")[1].split(" ")[0])
        return out


class FolderTrustTest(TrustCase):
    def test_another_accounts_folder_is_moved_aside_never_read(self):
        k = self.korvald()
        planted_mark = os.path.join(k.dir, "planted-ran")
        planted = os.path.join(k.data, "planted")
        with open(planted, "w") as f:
            f.write("#!/bin/sh\ntouch %s\n" % planted_mark)
        os.chmod(planted, 0o755)
        with open(os.path.join(k.data, "config.yaml"), "w") as f:
            f.write("singbox_binary: %s\n" % planted)
        # The other account made the fallback first too.
        fallback = os.path.join(k.tmp, "korvald")
        os.makedirs(fallback)
        for entry in (k.data, os.path.join(k.data, "config.yaml"), planted, fallback):
            os.chown(entry, NOBODY, NOBODY)
        os.chmod(k.data, 0o777)
        k.start_console()

        moved = k.entries("service folder not the administrator's, moved aside and made anew")
        self.assertEqual(len(moved), 1)
        self.assertEqual(moved[0]["path"], k.data)
        aside = moved[0]["moved_to"]
        self.assertTrue(aside.startswith(k.data + ".untrusted-"), aside)
        self.assertEqual(k.entries("service folder refused, using the fallback folder"), [])
        warned = k.entries("could not load config, using defaults")
        self.assertEqual(warned[0]["path"], os.path.join(k.data, "config.yaml"))
        self.assertEqual(mode_of(k.data), 0o700)
        self.assertEqual(os.stat(k.data).st_uid, 0)

        reply = self.client(k).ConnectTunnel(raw_connect(), timeout=20)
        time.sleep(0.5)
        self.assertFalse(os.path.exists(planted_mark), "a program of another account's ran: %s" % reply)
        self.assertEqual(sorted(os.listdir(aside)), ["config.yaml", "planted", "sing-box"])
        self.assertEqual(os.stat(aside).st_uid, NOBODY)
        self.assertEqual(os.listdir(fallback), [], "the fallback of the other account's was not used")

    def test_a_read_only_service_folder_gives_way_to_the_fallback(self):
        k = self.korvald()
        os.chmod(k.data, 0o755)
        # korvald runs in a mount namespace of its own, in which its folder
        # is mounted read-only.
        wrapper = os.path.join(k.dir, "korvald-read-only-folder")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec unshare -m --propagation private sh -c "
                    "'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"' "
                    "%s %s \"$@\"\n" % (k.data, k.program))
        os.chmod(wrapper, 0o755)
        k.program = wrapper
        k.folder = os.path.join(k.tmp, "korvald")
        k.start_console()
        refused = k.entries("service folder refused, using the fallback folder")
        self.assertEqual(len(refused), 1)
        self.assertEqual(refused[0]["level"], "warn")
        self.assertEqual(refused[0]["error"], "chown %s: read-only file system" % k.data)
        self.assertEqual(refused[0]["fallback"], k.folder)
        self.assertEqual(self.client(k).GetStatus(pb.StatusRequest(), timeout=10).state,
                         pb.CONNECTION_STATE_DISCONNECTED)

    def test_an_open_folder_of_the_administrators_is_repaired_and_used(self):
        k = self.korvald()
        os.chmod(k.data, 0o777)
        k.start_console()
        self.assertEqual(mode_of(k.data), 0o700)
        reply = self.client(k).ConnectTunnel(raw_connect(), timeout=20)
        self.assertTrue(reply.success, reply.message)
        wait_for(k.engine_pid, 10, "the configured engine to start")

    def test_a_config_others_may_write_is_not_obeyed(self):
        k = self.korvald(config_text="mtu: 1380\n")
        os.chmod(os.path.join(k.data, "config.yaml"), 0o666)
        k.start_console()
        warned = k.entries("could not load config, using defaults")
        self.assertEqual(len(warned), 1)
        config = os.path.join(k.data, "config.yaml")
        self.assertEqual(warned[0]["error"], "read %s: %s is writable by group or others" % (config, config))
        self.assertEqual(self.client(k).GetConfig(pb.GetConfigRequest(), timeout=10).mtu, 1420)

    def test_a_link_in_place_of_a_generated_file_is_replaced_not_followed(self):
        k = self.korvald()
        victim = os.path.join(k.dir, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        # (daemon.log is left out only because this test reads it while the
        # service starts; the platform's tests cover a link there.)
        planted = ("korvald-singbox.json", "network_backup.json", "singbox.log", "openvpn.ovpn")
        for name in planted:
            os.symlink(victim, os.path.join(k.data, name))
        k.start_console()
        reply = self.client(k).ConnectTunnel(raw_connect(), timeout=20)
        self.assertTrue(reply.success, reply.message)
        wait_for(lambda: os.path.exists(os.path.join(k.data, "singbox.log")), 10, "the engine's log")
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")
        self.assertFalse(os.path.lexists(os.path.join(k.data, "openvpn.ovpn")), "a leftover link is removed at start")
        for name in ("korvald-singbox.json", "network_backup.json", "singbox.log"):
            path = os.path.join(k.data, name)
            self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode), name)
            self.assertEqual(os.lstat(path).st_uid, 0, name)
            self.assertEqual(mode_of(path), 0o600, name)


class EnginePathTest(TrustCase):
    def test_engines_outside_the_engine_folders_are_refused(self):
        outside = os.path.join(os.path.dirname(KORVALD), "..", "stand-ins", "sing-box")
        k = self.korvald(config_text="singbox_binary: /bin/sh\n")
        k.start_console()
        refused = k.entries("refused configured sing-box path, using the service's own search")
        self.assertEqual(refused[0]["path"], "/bin/sh")
        self.assertIn("is not in the service's engine folders", refused[0]["error"])

        c = self.client(k)
        for proposed in ("/bin/sh", "/sbin/reboot", outside):
            c.ConnectTunnel(raw_connect(singbox_binary=proposed), timeout=20)
        paths = [e["path"] for e in k.entries("refused client-supplied sing-box path, using the service's own search")]
        self.assertEqual(paths, ["/bin/sh", "/sbin/reboot", outside])
        self.assertIsNone(k.engine_pid(), "no engine outside the engine folders ran")

        # The same request naming the engine in the service's folder runs it.
        reply = c.ConnectTunnel(raw_connect(singbox_binary=k.engine), timeout=20)
        self.assertTrue(reply.success, reply.message)
        pid = wait_for(k.engine_pid, 10, "the engine from the service's folder")
        self.assertEqual(os.readlink("/proc/%d/exe" % pid), k.engine)


    def test_the_own_path_cannot_be_overridden(self):
        fake = os.path.join(self.korvald_dir_for_fake(), "fake")
        os.makedirs(fake)
        shutil.copy(os.path.join(STAND_INS, "sing-box"), os.path.join(fake, "sing-box"))
        k = self.korvald(env={"PLATFORM_EXECUTABLE_PATH": os.path.join(fake, "korvald.exe")})
        k.start_console()
        self.client(k).ConnectTunnel(raw_connect(singbox_binary=os.path.join(fake, "sing-box")), timeout=20)
        refused = k.entries("refused client-supplied sing-box path, using the service's own search")
        self.assertEqual([e["path"] for e in refused], [os.path.join(fake, "sing-box")])

    def test_the_service_itself_is_never_its_engine(self):
        # A link to korvald beside it, named like an engine, passes every
        # folder and name check: only its being the service's own file tells.
        k = self.korvald()
        own = os.path.join(k.dir, "service")
        os.makedirs(own)
        k.program = os.path.join(own, "korvald.exe")
        shutil.copy(KORVALD_RECORDED_REACH, k.program)
        itself = os.path.join(own, "sing-box.exe")
        os.link(k.program, itself)
        with open(os.path.join(k.data, "config.yaml")) as f:
            config = f.read()
        k.start_console()
        c = self.client(k)

        reply = c.ConnectTunnel(raw_connect(singbox_binary=itself), timeout=30)
        self.assertTrue(reply.success, reply.message)
        refused = k.entries("Client-supplied sing-box path not found, using fallback")
        self.assertEqual([(e["path"], e["reason"]) for e in refused], [(itself, "the service's own executable")])
        pid = wait_for(k.engine_pid, 10, "the configured engine")
        self.assertEqual(os.readlink("/proc/%d/exe" % pid), k.engine, "the engine that ran is the configured one")
        self.assertEqual(len(k.entries("gRPC server listening (Windows)")), 1, "no second service started")
        self.assertEqual(k.entries("previous run ended uncleanly, restoring the network settings from before its "
                                   "connection"), [])
        backup = os.path.join(k.data, "network_backup.json")
        with open(backup) as f:
            self.assertEqual(json.load(f)["windows_adapters"][0]["DNSServers"], ["192.0.2.53"], "the live backup")
        self.assertEqual(self.dns_restores(k), [], "nothing restored while connected")
        with open(os.path.join(k.data, "config.yaml")) as f:
            self.assertEqual(f.read(), config)
        self.assertEqual(c.GetStatus(pb.StatusRequest(), timeout=10).state, pb.CONNECTION_STATE_CONNECTED)

    def korvald_dir_for_fake(self):
        root = tempfile.mkdtemp(prefix="korvald-fake-own-")
        os.chmod(root, 0o755)
        self.addCleanup(shutil.rmtree, root, True)
        return root


class CrashTest(TrustCase):
    """kill -9 of korvald in the middle of a connection."""

    def openvpn_korvald(self):
        # korvald looks for openvpn in the "openvpn" folder beside itself: a
        # copy of it runs from a folder holding the stand-in there.
        k = self.korvald()
        own = os.path.join(k.dir, "service")
        os.makedirs(os.path.join(own, "openvpn"))
        os.symlink(os.path.join(STAND_INS, "openvpn"), os.path.join(own, "openvpn", "openvpn.exe"))
        k.program = os.path.join(own, "korvald.exe")
        shutil.copy(KORVALD_RECORDED_REACH, k.program)
        return k

    def crash_and_restart(self, k, request, secret_files):
        k.start_console()
        backup = os.path.join(k.data, "network_backup.json")
        self.assertFalse(os.path.exists(backup), "no backup before a connection")
        c = k.client()
        reply = c.ConnectTunnel(request, timeout=30)
        c.close()
        self.assertTrue(reply.success, reply.message)
        with open(backup) as f:
            self.assertEqual(json.load(f)["windows_adapters"][0]["DNSServers"], ["192.0.2.53"], "the connection's backup")
        self.assertEqual(mode_of(backup), 0o600)
        engine = wait_for(k.engine_pid, 10, "the engine")
        for name in secret_files:
            wait_for(lambda: os.path.exists(os.path.join(k.data, name)), 10, name)
        # The tunnel has changed the adapter: a backup now would hold these.
        self.answer_adapters(k, "10.8.0.1")

        before = len(self.dns_restores(k))
        os.kill(k.proc.pid, signal.SIGKILL)
        k.proc.wait(10)
        k.proc.stdout.close()
        wait_for(lambda: not alive(engine), 5, "the engine to end with the service")

        os.remove(k.engine_pid_file)
        k.start_console()
        wait_for(lambda: len(k.entries("gRPC server listening (Windows)")) >= 2, 20, "the restarted service")
        self.assertEqual(len(k.entries("previous run ended uncleanly, restoring the network settings from before its "
                                       "connection")), 1)
        self.assertEqual(self.dns_restores(k)[before:], ["'192.0.2.53'"], "the settings from before the connection")
        for name in SECRET_FILES:
            self.assertFalse(os.path.exists(os.path.join(k.data, name)), name)
        self.assertIsNone(k.engine_pid())

    def test_sing_box_road(self):
        k = self.korvald()
        self.crash_and_restart(k, raw_connect(), ["korvald-singbox.json"])

    def test_openvpn_road(self):
        k = self.openvpn_korvald()
        profile = "client\nremote 198.51.100.4 1194\nauth-user-pass\n# stand-in: {}\n"
        request = pb.ConnectRequest(server_id="ovpn", protocol=pb.PROTOCOL_OPENVPN, raw_config=profile,
                                    username="alice", password="s3cret")
        self.crash_and_restart(k, request, ["vpn-auth.tmp", "openvpn-management.tmp", "openvpn.ovpn"])


class KillInsideWriteTest(TrustCase):
    """A kill (or a power cut) inside the write of a secret's file."""

    def test_no_temporary_copy_of_a_secret_outlives_the_next_start(self):
        preload = os.environ.get("KILL_IN_WRITE", "")
        if not preload:
            self.skipTest("KILL_IN_WRITE not given")
        profile = "client\nremote 198.51.100.4 1194\nauth-user-pass\n# stand-in: {}\n"
        rows = [
            ("the OpenVPN password", ".vpn-auth.tmp.tmp-", True,
             pb.ConnectRequest(server_id="ovpn", protocol=pb.PROTOCOL_OPENVPN, raw_config=profile,
                               username="alice", password="s3cret")),
            ("the WireGuard private key", ".korvald-singbox.json.tmp-", False,
             pb.ConnectRequest(server_id="wg", protocol=pb.PROTOCOL_WIREGUARD, server_config=pb.ServerConfig(
                 protocol=pb.PROTOCOL_WIREGUARD, address="198.51.100.4", port=51820,
                 wireguard=pb.WireGuardConfig(private_key=WIREGUARD_KEY, public_key=WIREGUARD_KEY,
                                              local_address="10.8.0.2")))),
        ]
        for name, prefix, openvpn, request in rows:
            with self.subTest(name):
                k = CrashTest.openvpn_korvald(self) if openvpn else self.korvald()
                k.env.update({"LD_PRELOAD": preload, "KILL_INSIDE_WRITE": prefix})
                k.start_console()
                c = k.client()
                with self.assertRaises(grpc.RpcError):
                    c.ConnectTunnel(request, timeout=30)
                c.close()
                k.proc.wait(10)
                k.proc.stdout.close()
                self.assertEqual(k.proc.returncode, -signal.SIGKILL)
                left = [f for f in os.listdir(k.data) if f.startswith(prefix)]
                self.assertTrue(left, "the kill came inside the write")
                del k.env["LD_PRELOAD"]
                k.start_console()
                wait_for(lambda: len(k.entries("gRPC server listening (Windows)")) >= 2, 20, "the restarted service")
                self.assertEqual([f for f in os.listdir(k.data) if ".tmp-" in f], [])


class LogModeTest(TrustCase):
    def test_logs_are_for_the_administrator_alone(self):
        k = self.korvald()
        with open(os.path.join(k.data, "daemon.log"), "w") as f:
            f.write("")
        os.chmod(os.path.join(k.data, "daemon.log"), 0o644)
        k.start_console()
        self.assertEqual(self.client(k).ConnectTunnel(raw_connect(), timeout=20).success, True)
        wait_for(lambda: os.path.exists(os.path.join(k.data, "singbox.log")), 10, "the engine's log")
        for name in ("daemon.log", "singbox.log"):
            self.assertEqual(mode_of(os.path.join(k.data, name)), 0o600, name)
        self.assertEqual(mode_of(k.data), 0o700)

    def test_and_the_allowed_group(self):
        try:
            group = grp.getgrnam("adm")
        except KeyError:
            self.skipTest("no group adm here")
        k = self.korvald()
        with open(os.path.join(k.data, "config.yaml"), "a") as f:
            f.write("rpc_allowed_group: adm\n")
        k.start_console()
        for path, mode in ((k.data, 0o710), (os.path.join(k.data, "daemon.log"), 0o640)):
            self.assertEqual(mode_of(path), mode, path)
            self.assertEqual(os.lstat(path).st_gid, group.gr_gid, path)
        self.assertTrue(self.client(k).ConnectTunnel(raw_connect(), timeout=20).success)
        self.assertEqual(mode_of(os.path.join(k.data, "network_backup.json")), 0o600)

    def test_without_program_data_the_engine_log_goes_to_the_fallback_folder(self):
        k = self.korvald()
        k.env["ProgramData"] = ""
        k.folder = os.path.join(k.tmp, "korvald")
        os.makedirs(k.folder, mode=0o700)
        shutil.copy(k.engine, os.path.join(k.folder, "sing-box"))
        with open(os.path.join(k.folder, "config.yaml"), "w") as f:
            f.write("singbox_binary: %s\n" % os.path.join(k.folder, "sing-box"))
        k.start_console()
        self.assertEqual(self.client(k).ConnectTunnel(raw_connect(), timeout=20).success, True)
        wait_for(lambda: os.path.exists(os.path.join(k.folder, "singbox.log")), 10, "singbox.log in the fallback")
        self.assertEqual(mode_of(os.path.join(k.folder, "singbox.log")), 0o600)
        self.assertFalse(os.path.exists(os.path.join(k.data, "daemon.log")))


class ListenAndStopTest(TrustCase):
    def test_localhost_is_a_loopback_address(self):
        k = self.korvald()
        k.args = ["-socket", "localhost:%d" % k.port, "-log-level", "debug"]
        k.start_console()
        listening = k.entries("gRPC server listening (Windows)")[0]
        self.assertEqual(listening["address"], "127.0.0.1:%d" % k.port)
        self.client(k).GetStatus(pb.StatusRequest(), timeout=10)

    def test_socket_given_its_own_default_keeps_the_configured_address(self):
        k = self.korvald()
        with open(os.path.join(k.data, "config.yaml"), "w") as f:
            f.write("socket_path: 127.0.0.1:%d\nsingbox_binary: %s\n" % (k.port, k.engine))
        k.args = ["-socket", r"\\.\pipe\korvald", "-log-level", "debug"]
        k.start_console()
        self.assertEqual(k.entries("gRPC server listening (Windows)")[0]["address"], "127.0.0.1:%d" % k.port)

    def test_an_idle_client_connection_does_not_hold_the_stop(self):
        k = self.korvald()
        k.start_console()
        c = self.client(k)
        c.GetStatus(pb.StatusRequest(), timeout=10)  # the connection stays open, idle
        started = time.monotonic()
        self.assertEqual(k.stop(signal.SIGTERM, timeout=30), 0)
        self.assertLess(time.monotonic() - started, 3.0, "the stop waited for an idle connection")
        self.assertIn("korvald shut down cleanly", k.messages())

    def test_an_open_status_stream_is_ended_at_once(self):
        k = self.korvald()
        k.start_console()
        c = self.client(k)
        stream = c.StreamStatus(pb.StatusRequest(), timeout=30)
        wait_for(lambda: k.entries("stream started"), 10, "the stream")
        started = time.monotonic()
        self.assertEqual(k.stop(signal.SIGTERM, timeout=30), 0)
        self.assertLess(time.monotonic() - started, 3.0, "an open status stream held the stop")
        with self.assertRaises(grpc.RpcError):
            for _ in stream:
                pass

    def test_a_relative_config_is_read_from_the_start_folder(self):
        k = self.korvald()
        start = os.path.join(k.dir, "start")
        os.makedirs(os.path.join(start, "conf"))
        with open(os.path.join(start, "conf", "korvald.yaml"), "w") as f:
            f.write("mtu: 1380\nsingbox_binary: %s\n" % k.engine)
        with open(os.path.join(k.data, "conf.yaml"), "w") as f:
            f.write("mtu: 1300\n")
        k.args += ["-config", "conf/korvald.yaml"]
        k.cwd = start
        k.start_console()
        self.assertEqual(k.entries("could not load config, using defaults"), [])
        self.assertEqual(self.client(k).GetConfig(pb.GetConfigRequest(), timeout=10).mtu, 1380)

    def test_an_accept_loop_that_cannot_start_ends_start_up(self):
        # With a small descriptor table the framework or the accept loop
        # finds no room; whichever it is, start-up ends with the failure and
        # never claims to listen. Tables with room to spare serve.
        started = []
        for descriptors in range(12, 40, 3):
            k = self.korvald()
            # prlimit sets the table and then becomes the service: a fork of
            # this process, whose gRPC threads run, can hang in gRPC's own
            # fork handlers before it runs anything.
            with open(k.stderr_path, "ab") as err:
                k.proc = subprocess.Popen(["/usr/bin/prlimit", "--nofile=%d:%d" % (descriptors, descriptors), k.program,
                                           "-interactive"] + k.args, env=k.env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=err)
            wait_for(lambda: k.proc.poll() is not None or "gRPC server listening (Windows)" in k.messages(), 120,
                     "the end of start-up with %d descriptors" % descriptors)
            if k.proc.poll() is None and descriptors >= 24:
                try:
                    self.client(k).GetStatus(pb.StatusRequest(), timeout=60)
                except grpc.RpcError as e:
                    self.fail("listening with %d descriptors, but: %s" % (descriptors, e))
            started.append((descriptors, k))
        # Judged once every start-up has ended, so one that claimed to listen
        # and ended after is seen too.
        failures = 0
        for descriptors, k in started:
            code = k.proc.poll()
            messages = k.messages()
            if code is None:
                self.assertIn("gRPC server listening (Windows)", messages, descriptors)
                continue
            failed = [e for e in k.entries() if "failed to listen on 127.0.0.1:%d: " % k.port in e.get("error", "")]
            if not failed:
                continue  # ran out of descriptors before it came to listening
            failures += 1
            self.assertEqual(code, 1, descriptors)
            self.assertEqual(failed[-1]["level"], "fatal")
            self.assertNotIn("gRPC server listening (Windows)", messages, descriptors)
        self.assertGreater(failures, 0, "no descriptor limit made listening fail")

    def test_a_squatted_port_is_waited_for_and_its_answers_never_believed(self):
        k = self.korvald()
        squatter = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", sys.executable, "-c",
             IMPOSTOR, str(k.port)], env=dict(k.env, HOME="/"), stdout=subprocess.PIPE, text=True)
        self.addCleanup(squatter.kill)
        self.assertEqual(squatter.stdout.readline().strip(), "LISTENING")
        with open(k.stderr_path, "ab") as err:
            k.proc = subprocess.Popen([k.program, "-interactive"] + k.args, env=k.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=err)
        wait_for(lambda: k.entries("RPC port taken by another program, trying again every second"), 20,
                 "the warning")
        time.sleep(2.5)
        self.assertIsNone(k.proc.poll(), "korvald gave up")
        taken = k.entries("RPC port taken by another program, trying again every second")
        self.assertEqual(len(taken), 1, "one warning, not one a second")
        self.assertEqual(taken[0]["port"], k.port)
        self.assertEqual(taken[0]["owner_uid"], NOBODY)
        self.assertEqual(taken[0]["owner_pid"], squatter.pid)
        self.assertEqual(k.entries("gRPC server listening (Windows)"), [])

        if QUILLON_CMD:
            env = dict(os.environ, KORVALD_PORT=str(k.port), HOME=k.dir)
            for command in ("singbox_status", "vpn_status", "ovpn_status", "singbox_traffic_stats"):
                out = subprocess.run([QUILLON_CMD, "call", command], env=env, capture_output=True, text=True,
                                     timeout=30)
                self.assertNotEqual(out.returncode, 0, out.stdout)
                self.assertNotIn("Impostor", out.stdout + out.stderr)
                self.assertIn("Service was not ready: the listener on 127.0.0.1:%d is not the administrator's "
                              "service (owner uid %d)" % (k.port, NOBODY), out.stderr)

        squatter.kill()
        squatter.wait()
        k.wait_listening(timeout=10)
        self.assertEqual(self.client(k).GetStatus(pb.StatusRequest(), timeout=10).state,
                         pb.CONNECTION_STATE_DISCONNECTED)


# A gRPC listener of another account's that answers GetStatus as if a tunnel
# were up: PORT; prints LISTENING once it listens.
IMPOSTOR = r"""
import sys
from concurrent import futures
import grpc
from daemon.proto import daemon_pb2 as pb
def status(request, context):
    return pb.StatusResponse(state=pb.CONNECTION_STATE_CONNECTED, server_name="Impostor", server_ip="203.0.113.9")
handler = grpc.method_handlers_generic_handler("korvald.Korvald", {"GetStatus": grpc.unary_unary_rpc_method_handler(
    status, request_deserializer=pb.StatusRequest.FromString, response_serializer=pb.StatusResponse.SerializeToString)})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), handlers=[handler])
server.add_insecure_port("127.0.0.1:" + sys.argv[1])
server.start()
print("LISTENING", flush=True)
server.wait_for_termination()
"""
QUILLON_CMD = os.environ.get("QUILLON_CMD", "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
