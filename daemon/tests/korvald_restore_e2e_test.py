#!/usr/bin/python3
"""End-to-end tests of the user's own settings around korvald's connections,
with the stand-in Windows tools answering from the machine model (adapters,
routes, WinHTTP proxy; the Internet Settings values in the registry store):
a crash while idle restores nothing, a kill during a connection is undone at
the next start (routes included), a stop during a Connect leaves nothing up,
and a call whose caller gave up while it waited does nothing.

Environment: KORVALD_BIN, STAND_IN_DIR and the generated message classes on
PYTHONPATH. Runs as root.
"""
import copy
import fcntl
import json
import os
import signal
import subprocess
import threading
import time
import unittest

import grpc

from daemon.proto import daemon_pb2 as pb
from korvald_process import STAND_INS, Korvald, alive, wait_for

INTERNET_SETTINGS = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"
SERVER = "198.51.100.4"

# A DHCP adapter whose user set its DNS servers by hand, a static one, and a
# company WinHTTP proxy.
HOME = {
    "adapters": [
        {"InterfaceIndex": 7, "Name": "Ethernet", "InterfaceDescription": "Intel(R) Ethernet Connection",
         "Status": "Up", "Dhcp": "Enabled", "Addresses": [{"IPAddress": "192.0.2.10", "PrefixLength": 24}],
         "NameServer": "1.1.1.1,9.9.9.9",
         "Lease": {"Addresses": [{"IPAddress": "192.0.2.10", "PrefixLength": 24}], "Gateway": "192.0.2.1",
                   "DnsServers": ["192.0.2.53"]}},
        {"InterfaceIndex": 9, "Name": "Office", "InterfaceDescription": "Realtek USB GbE", "Status": "Up",
         "Dhcp": "Disabled", "Addresses": [{"IPAddress": "203.0.113.20", "PrefixLength": 24}],
         "NameServer": "203.0.113.53"},
    ],
    "routes": [{"Destination": "0.0.0.0", "Mask": "0.0.0.0", "Gateway": "192.0.2.1", "InterfaceIndex": 7}],
    "winhttp": {"ProxyServer": "proxy.corp.example:8080", "BypassList": "<local>"},
    "dns_flushes": 0,
}
USER_PROXY = {"ProxyEnable": ("REG_DWORD", "1"), "ProxyServer": ("REG_SZ", "proxy.corp.example:8080"),
              "ProxyOverride": ("REG_SZ", "<local>")}


def connect_request():
    # A road whose engine brings its own tun inbound: the stand-in engine
    # makes no interface for the service to route into.
    wg = pb.WireGuardConfig(private_key="s3cret", local_address="10.8.0.2", dns=["10.8.0.1"])
    config = pb.ServerConfig(protocol=pb.PROTOCOL_TROJAN, address=SERVER, port=443, wireguard=wg,
                             vless_reality=pb.VlessRealityConfig(server_name="vpn.example.com"))
    return pb.ConnectRequest(server_id="trojan", protocol=pb.PROTOCOL_TROJAN, server_config=config)


class RestoreCase(unittest.TestCase):
    def korvald(self):
        k = Korvald()
        self.addCleanup(k.cleanup)
        k.machine_path = os.path.join(k.dir, "machine.json")
        k.registry = os.path.join(k.dir, "registry")
        k.rules_path = os.path.join(k.dir, "rules.json")
        os.makedirs(k.registry)
        self.set_machine(k, HOME)
        self.set_rules(k, [])
        k.env.update({"STAND_IN_MACHINE": k.machine_path, "WINDOWS_REGISTRY_DIR": k.registry,
                      "STAND_IN_RULES": k.rules_path})
        for name, (kind, data) in USER_PROXY.items():
            self.reg(k, "add", INTERNET_SETTINGS, "/v", name, "/t", kind, "/d", data, "/f")
        return k

    def set_rules(self, k, rules):
        with open(k.rules_path, "w") as f:
            json.dump(rules, f)

    def locked(self, k, use):
        with open(k.machine_path, "r+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            return use(f)

    def machine(self, k):
        return self.locked(k, lambda f: json.loads(f.read()))

    def set_machine(self, k, state):
        if not os.path.exists(k.machine_path):
            open(k.machine_path, "w").close()

        def write(f):
            f.seek(0)
            f.truncate()
            f.write(json.dumps(state))
        self.locked(k, write)

    def reg(self, k, *args):
        env = dict(os.environ, WINDOWS_REGISTRY_DIR=k.registry, STAND_IN_LOG="", STAND_IN_RULES="")
        return subprocess.run([os.path.join(STAND_INS, "reg")] + list(args), env=env, capture_output=True, text=True)

    def settings(self, k):
        """What the user would see: adapters, routes, proxies (not the DNS cache)."""
        m = self.machine(k)
        m.pop("dns_flushes", None)
        m["routes"] = sorted(m["routes"], key=json.dumps)
        m["internet_settings"] = self.reg(k, "query", INTERNET_SETTINGS).stdout
        return m

    def tunnel_changes_the_machine(self, k):
        """What a full tunnel does while it is up."""
        m = self.machine(k)
        for a in m["adapters"]:
            a["NameServer"] = "10.8.0.1"
        for half in ("0.0.0.0", "128.0.0.0"):
            m["routes"].append({"Destination": half, "Mask": "128.0.0.0", "Gateway": "10.8.0.1", "InterfaceIndex": 9})
        m["winhttp"] = {"ProxyServer": "127.0.0.1:2080", "BypassList": ""}
        self.set_machine(k, m)
        self.reg(k, "add", INTERNET_SETTINGS, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:2080", "/f")

    def host_route_up(self, k):
        return any(r["Destination"] == SERVER for r in self.machine(k)["routes"])

    def connect(self, k, timeout=30):
        c = k.client()
        try:
            return c.ConnectTunnel(connect_request(), timeout=timeout)
        finally:
            c.close()

    def kill(self, k):
        engine = k.engine_pid()
        os.kill(k.proc.pid, signal.SIGKILL)
        k.proc.wait(10)
        k.proc.stdout.close()
        if engine:
            wait_for(lambda: not alive(engine), 5, "the engine to end with the service")
            os.remove(k.engine_pid_file)

    def restart(self, k, starts):
        k.start_console()
        wait_for(lambda: len(k.entries("gRPC server listening (Windows)")) >= starts, 20, "the restarted service")


class CrashTest(RestoreCase):
    def test_a_crash_while_idle_restores_nothing(self):
        k = self.korvald()
        k.start_console()
        self.assertFalse(os.path.exists(os.path.join(k.data, "network_backup.json")))
        self.kill(k)
        # The user moves on: other DNS servers, the office adapter unplugged.
        m = self.machine(k)
        m["adapters"][0]["NameServer"] = "192.168.178.1"
        m["adapters"][1]["Status"] = "Disconnected"
        self.set_machine(k, m)
        before = self.settings(k)
        self.restart(k, 2)
        self.assertEqual(self.settings(k), before)
        self.assertEqual(k.entries("previous run ended uncleanly, restoring the network settings from before its "
                                   "connection"), [])

    def test_a_kill_during_a_connection_is_undone_at_the_next_start(self):
        k = self.korvald()
        k.start_console()
        # Changed after the service started: this is what comes back.
        m = self.machine(k)
        m["adapters"][0]["NameServer"] = "192.168.178.1"
        self.set_machine(k, m)
        before = self.settings(k)
        reply = self.connect(k)
        self.assertTrue(reply.success, reply.message)
        self.assertTrue(self.host_route_up(k))
        self.tunnel_changes_the_machine(k)
        self.kill(k)

        self.restart(k, 2)
        self.assertEqual(len(k.entries("previous run ended uncleanly, restoring the network settings from before "
                                       "its connection")), 1)
        self.assertFalse(self.host_route_up(k), "the host route to the server")
        self.assertEqual(self.settings(k), before)
        self.assertFalse(os.path.exists(os.path.join(k.data, "network_backup.json")))
        self.assertGreaterEqual(self.machine(k)["dns_flushes"], 1)

        # The next start after a clean run has nothing to undo.
        k.stop()
        self.restart(k, 3)
        self.assertEqual(len(k.entries("previous run ended uncleanly, restoring the network settings from before "
                                       "its connection")), 1)


class OverlapTest(RestoreCase):
    def slow_clean_up(self, k):
        # The clean-up before a connection ends leftover engines first: made
        # slow, it holds the Connect in its first steps.
        self.set_rules(k, [{"tool": "taskkill", "sleep_ms": 1500}])

    def tool_runs(self, k, tool):
        try:
            with open(k.env["STAND_IN_LOG"]) as f:
                return [json.loads(line) for line in f if json.loads(line)["tool"] == tool]
        except FileNotFoundError:
            return []

    def test_a_stop_during_a_connect_waits_for_it_and_leaves_nothing_up(self):
        k = self.korvald()
        k.start_console()
        before = self.settings(k)
        self.slow_clean_up(k)
        replies = []
        connecting = threading.Thread(target=lambda: replies.append(self.connect(k)))
        connecting.start()
        wait_for(lambda: self.tool_runs(k, "taskkill"), 10, "the Connect's clean-up")
        self.assertEqual(k.stop(signal.SIGTERM, timeout=60), 0)
        connecting.join(30)
        self.assertEqual(len(k.entries("disconnecting active tunnel before shutdown")), 1)
        self.assertEqual(len(k.entries("VPN tunnel disconnected")), 1)
        pid = k.engine_pid()
        self.assertTrue(pid is None or not alive(pid), "no engine outlives the service")
        self.assertFalse(self.host_route_up(k))
        self.assertEqual(self.settings(k), before)
        self.assertFalse(os.path.exists(os.path.join(k.data, "network_backup.json")))

    def test_a_disconnect_whose_caller_gave_up_while_it_waited_never_runs(self):
        k = self.korvald()
        k.start_console()
        self.slow_clean_up(k)
        replies = []
        connecting = threading.Thread(target=lambda: replies.append(self.connect(k)))
        connecting.start()
        wait_for(lambda: self.tool_runs(k, "taskkill"), 10, "the Connect's clean-up")
        c = k.client()
        self.addCleanup(c.close)
        with self.assertRaises(grpc.RpcError) as raised:
            c.DisconnectTunnel(pb.DisconnectRequest(), timeout=0.3)
        self.assertEqual(raised.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        connecting.join(30)
        self.assertTrue(replies and replies[0].success)
        time.sleep(1)
        self.assertEqual(c.GetStatus(pb.StatusRequest(), timeout=5).state, pb.CONNECTION_STATE_CONNECTED)
        self.assertEqual(k.entries("VPN tunnel disconnected"), [])


def raw_request(raw):
    return pb.ConnectRequest(server_id="raw", protocol=pb.PROTOCOL_VLESS_REALITY, raw_config=raw)


def chattr(path, flag):
    subprocess.run(["chattr", flag, path], check=True)


class EveryEndCase(RestoreCase):
    """The user's settings after every way a connection can end."""

    def user_moves_on(self, k):
        """Changes the user makes after a connection: these must stay."""
        m = self.machine(k)
        m["adapters"][0]["NameServer"] = "192.168.178.1"
        m["adapters"][1]["Status"] = "Disconnected"
        self.set_machine(k, m)
        self.reg(k, "add", INTERNET_SETTINGS, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "other.proxy:3128", "/f")
        return self.settings(k)

    def disconnect(self, k):
        c = k.client()
        try:
            return c.DisconnectTunnel(pb.DisconnectRequest(), timeout=30)
        finally:
            c.close()

    def every_later_end(self, k, starts):
        """A Disconnect, a service stop, a start after a crash: none of them
        may put back anything of an attempt over `after`."""
        self.disconnect(k)
        yield "a Disconnect"
        k.stop()
        yield "a service stop"
        self.restart(k, starts + 1)
        self.kill(k)
        self.restart(k, starts + 2)
        yield "a start after a crash"

    def backup_path(self, k):
        return os.path.join(k.data, "network_backup.json")

    def tunnel_up(self, k):
        """Starts the service and a connection that changes the machine;
        the settings from before it."""
        k.start_console()
        before = self.settings(k)
        reply = self.connect(k)
        self.assertTrue(reply.success, reply.message)
        self.tunnel_changes_the_machine(k)
        return before

    def failing_restore(self, k):
        self.set_rules(k, [{"tool": "powershell", "match": "Set-DnsClientServerAddress", "exit": 1}])


class FailedConnectTest(EveryEndCase):
    def refuse_to_write_config(self, k):
        # A folder where the engine's configuration goes: it cannot be written.
        os.mkdir(os.path.join(k.data, "korvald-singbox.json"))
        return connect_request()

    def no_engine(self, k):
        os.remove(k.engine)
        return connect_request()

    def unreadable_text(self, k):
        return raw_request('{"outbounds": [')

    def test_a_failed_connect_leaves_the_machine_as_before_it(self):
        for cause in (self.no_engine, self.refuse_to_write_config, self.unreadable_text):
            with self.subTest(cause.__name__):
                k = self.korvald()
                k.start_console()
                before = self.settings(k)
                request = cause(k)
                c = k.client()
                reply = c.ConnectTunnel(request, timeout=30)
                c.close()
                self.assertFalse(reply.success)
                self.assertEqual(self.settings(k), before)
                self.assertFalse(os.path.exists(self.backup_path(k)), "the attempt's backup")
                after = self.user_moves_on(k)
                for end in self.every_later_end(k, 1):
                    self.assertEqual(self.settings(k), after, "after " + end)

    def test_a_failed_connect_with_a_kept_backup_takes_back_only_its_record(self):
        k = self.korvald()
        before = self.tunnel_up(k)
        # The restore fails: the backup stays, holding the settings from
        # before the connection.
        self.failing_restore(k)
        self.disconnect(k)
        self.assertTrue(os.path.exists(self.backup_path(k)))
        with open(self.backup_path(k)) as f:
            kept = json.load(f)
        self.failing_restore(k)
        c = k.client()
        reply = c.ConnectTunnel(raw_request("not json"), timeout=30)
        c.close()
        self.assertFalse(reply.success)
        with open(self.backup_path(k)) as f:
            self.assertEqual(json.load(f), kept, "the kept backup with its own record")
        self.set_rules(k, [])
        self.disconnect(k)
        self.assertEqual(self.settings(k), before)
        self.assertFalse(os.path.exists(self.backup_path(k)))


class OwnRoutesTest(EveryEndCase):
    USER_HALF = {"Destination": "0.0.0.0", "Mask": "128.0.0.0", "Gateway": "192.0.2.254", "InterfaceIndex": 7}

    def with_routes(self, k, routes):
        m = self.machine(k)
        m["routes"] += routes
        self.set_machine(k, m)

    def test_only_the_routes_this_service_added_are_removed(self):
        rows = [
            # Another VPN's half-default route.
            ("another VPN's route", [self.USER_HALF], []),
            # The user's own host route to the server: the service's add fails.
            ("the user's route to the server",
             [{"Destination": SERVER, "Mask": "255.255.255.255", "Gateway": "192.0.2.1", "InterfaceIndex": 7}], []),
            # The same, and the service's own add refused by the tool.
            ("the user's route when the add fails",
             [{"Destination": SERVER, "Mask": "255.255.255.0", "Gateway": "203.0.113.1", "InterfaceIndex": 9}],
             [{"tool": "route", "match": "^add ", "exit": 1}]),
        ]
        for name, routes, rules in rows:
            with self.subTest(name):
                k = self.korvald()
                self.with_routes(k, routes)
                self.set_rules(k, rules)
                before = self.tunnel_up(k)
                self.set_rules(k, [])
                self.disconnect(k)
                self.assertEqual(self.settings(k), before)

    def test_a_kill_in_the_last_steps_of_a_disconnect_leaves_the_record(self):
        k = self.korvald()
        before = self.tunnel_up(k)
        # The end of the clean-up made slow: the settings are back, the
        # tunnel's routes still being removed.
        self.set_rules(k, [{"tool": "route", "match": "^delete 128\\.0\\.0\\.0", "sleep_ms": 60000, "pass_on": True}])
        last_route = lambda: len([r for r in self.tool_runs(k, "route") if r["argv"][:2] == ["delete", "128.0.0.0"]])
        earlier = last_route()
        threading.Thread(target=self.disconnect_killed, args=(k,), daemon=True).start()
        wait_for(lambda: last_route() > earlier, 20, "the Disconnect's clean-up at its last route")
        self.kill(k)
        self.set_rules(k, [])
        self.restart(k, 2)
        self.assertEqual(self.settings(k), before)
        self.assertFalse(os.path.exists(self.backup_path(k)))

    def disconnect_killed(self, k):
        """A Disconnect whose service is killed under it."""
        try:
            self.disconnect(k)
        except grpc.RpcError:
            pass

    def tool_runs(self, k, tool):
        try:
            with open(k.env["STAND_IN_LOG"]) as f:
                return [r for r in map(json.loads, f) if r["tool"] == tool]
        except FileNotFoundError:
            return []


class UsedBackupTest(EveryEndCase):
    def test_a_restored_backup_that_cannot_be_deleted_is_never_applied_again(self):
        k = self.korvald()
        before = self.tunnel_up(k)
        chattr(k.data, "+i")
        self.addCleanup(chattr, k.data, "-i")
        self.disconnect(k)
        self.assertEqual(self.settings(k), before)
        self.assertTrue(os.path.exists(self.backup_path(k)), "the folder refuses the deletion")
        after = self.user_moves_on(k)
        self.disconnect(k)
        self.assertEqual(self.settings(k), after, "after a Disconnect")
        k.stop()
        self.assertEqual(self.settings(k), after, "after a service stop")
        # The folder works again: the used backup is not applied, and goes.
        chattr(k.data, "-i")
        self.restart(k, 2)
        self.assertEqual(self.settings(k), after, "after a start")
        self.assertFalse(os.path.exists(self.backup_path(k)))

    def test_a_record_in_a_refused_folder_is_applied_once(self):
        k = self.korvald()
        before = self.tunnel_up(k)
        self.kill(k)
        chattr(k.data, "+i")
        self.addCleanup(chattr, k.data, "-i")
        # Refused, the service runs in its fallback folder and logs there.
        k.folder = os.path.join(k.tmp, "korvald")
        self.restart(k, 1)
        self.assertEqual(self.settings(k), before, "the record applied at the start")
        after = self.user_moves_on(k)
        k.stop()
        chattr(k.data, "-i")
        k.folder = k.data
        self.restart(k, 2)
        self.assertEqual(self.settings(k), after, "the record is not applied a second time")
        self.assertFalse(os.path.exists(self.backup_path(k)))


class KeptBehaviourTest(EveryEndCase):
    def test_an_older_backup_without_a_record_is_discarded_at_the_start(self):
        k = self.korvald()
        # An older version's backup, taken at its start: other DNS servers.
        with open(self.backup_path(k), "w") as f:
            json.dump({"windows_adapters": [{"InterfaceIndex": 7, "InterfaceAlias": "Ethernet", "Dhcp": "Enabled",
                                             "IPConfigs": [{"IPAddress": "192.0.2.10", "PrefixLength": 24}],
                                             "Gateways": ["192.0.2.1"], "DNSServers": ["8.8.8.8"],
                                             "NameServer": "8.8.8.8"}]}, f)
        os.chmod(self.backup_path(k), 0o600)
        k.start_console()
        before = self.settings(k)
        self.assertFalse(os.path.exists(self.backup_path(k)))
        self.assertTrue(self.connect(k).success)
        self.tunnel_changes_the_machine(k)
        self.disconnect(k)
        self.assertEqual(self.settings(k), before)

    def test_a_disconnect_while_disconnected_puts_back_what_a_failed_clean_up_left(self):
        k = self.korvald()
        before = self.tunnel_up(k)
        self.failing_restore(k)
        self.disconnect(k)
        self.assertNotEqual(self.settings(k), before)
        self.set_rules(k, [])
        self.disconnect(k)
        self.assertEqual(self.settings(k), before)

    def test_name_servers_separated_by_blanks_are_put_back(self):
        k = self.korvald()
        m = self.machine(k)
        m["adapters"][0]["NameServer"] = "1.1.1.1 9.9.9.9"
        self.set_machine(k, m)
        k.start_console()
        before = self.settings(k)
        reply = self.connect(k)
        self.assertTrue(reply.success, reply.message)
        self.tunnel_changes_the_machine(k)
        self.disconnect(k)
        after = self.settings(k)
        # Windows keeps the servers; the value may come back comma-separated.
        for a in (before, after):
            a["adapters"][0]["NameServer"] = a["adapters"][0]["NameServer"].replace(" ", ",")
        self.assertEqual(after, before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
