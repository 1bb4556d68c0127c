#!/usr/bin/python3
"""Throughput through each real tunnel: korvald against the same engine
started by hand, and the time from ConnectTunnel to the first byte.

The test world of the real-tunnel tests (daemon/tests/netns_world.py): korvald
in a client network namespace with the real engines, each protocol's server
in a server namespace, an HTTP responder behind it. Each run, for each
protocol, side by side:

  bare       the download from a responder on the server's side of the link,
             no tunnel;
  korvald    one ConnectTunnel (the clock starts as it is sent), fetches of
             a small page until the first one answers (first byte = when that
             fetch's first byte came), then the download through the tunnel;
  by hand    sing-box started by hand in the client namespace with the very
             file korvald wrote for that connection, and with that file's tun
             inbound changed to each of the SETTINGS below (WireGuard's file
             has no tun inbound: its endpoint works alone on vpn0, whose
             half-default routes are set by hand as the service sets them);
             for OpenVPN,
             openvpn started by hand with the request's own profile and
             credentials.

korvald runs twice, before and after the engines by hand (a drift of the
machine's load falls on both sides); its figure is the mean of the two
times. The ratios are korvald's throughput over the hand-started engine's
with the generated file, and over its best setting (the one with the
highest median); min / median / max of the per-run ratios. Everything is
removed at the end.

WireGuard runs against two servers. The engine's own WireGuard server
(`wireguard`) takes several cores for what a client sends, so its rows show
that server's limit, not the client's. Against wireguard-go
(`wireguard_go`, the server namespace forwarding its tunnel) the client is
the bottleneck; there wireguard-go itself is the client anchor: korvald / wireguard-go is printed for the throughput and
for the engine's processor time per GB during the transfer (user and
system time of the engine's process; the kernel's own work for a tun
device falls on the sending process or on no process, alike on both
sides).

    sudo bench/tunnel_throughput_bench.py [--runs N] [--size BYTES] [--build BUILD_DIR] [--only NAME ...]
"""
import argparse
import json
import os
import statistics
import sys
import time

from korvald_build import ROOT, use_build

# Tun inbound settings tried on the generated file: (label, stack, MTU).
# The system and mixed stacks take the second address of the tun prefix as
# their own, so those run with a /30, one that leaves the tests' tunnel
# address (172.19.0.2, which WireGuard's endpoint holds on its own
# interface) outside it.
SETTINGS = [
    ("gvisor 1280", "gvisor", 1280),
    ("gvisor 9000", "gvisor", 9000),
    ("system 9000", "system", 9000),
    ("mixed 9000", "mixed", 9000),
]
ROOMY_ADDRESS = "172.19.0.5/30"
PROXY_PROTOCOLS = ("vless_reality", "trojan", "hysteria2")
HALF_DEFAULTS = ("0.0.0.0/1", "128.0.0.0/1")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def download(world, host, size):
    """Seconds to download `size` bytes from `host`, or None on failure."""
    out = world.fetch("http://%s/bytes/%d" % (host, size), timeout=300, output="/dev/null")
    fields = out.stdout.split()
    if out.returncode != 0 or fields[:2] != ["200", str(size)]:
        return None
    return float(fields[3])


def cpu_seconds(pid):
    """User and system time of process `pid` (all its threads) so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def engine_pid(world, names=("sing-box",)):
    """The tunnel engine running in the client namespace."""
    from netns_world import IP, read_text, run
    for pid in run(IP, "netns", "pids", world.client, check=False).stdout.split():
        if read_text("/proc/%s/comm" % pid).strip() in names:
            return int(pid)
    raise RuntimeError("no engine in the client namespace")


def measured_download(world, host, size, pid):
    """(seconds for the download, the processor seconds process `pid` spent
    meanwhile), or (None, None) on failure."""
    before = cpu_seconds(pid)
    seconds = download(world, host, size)
    return (seconds, cpu_seconds(pid) - before) if seconds else (None, None)


def first_byte(world, host, started, limit=30):
    """Seconds from `started` to the first byte of the first fetch that answers."""
    deadline = started + limit
    while time.monotonic() < deadline:
        sent = time.monotonic()
        # Short attempts: a first packet lost while the tunnel comes up
        # would otherwise wait for TCP's own retry.
        out = world.fetch("http://%s/hello" % host, timeout=0.25)
        fields = out.stdout.split()
        if out.returncode == 0 and len(fields) >= 4 and fields[-4] == "200":
            return sent + float(fields[-2]) - started
        time.sleep(0.02)
    return None


def has_tun(config):
    return any(i.get("type") == "tun" for i in config.get("inbounds", []))


def with_setting(config, stack, mtu):
    """The generated file with its tun inbound changed."""
    changed = json.loads(json.dumps(config))
    for inbound in changed["inbounds"]:
        if inbound.get("type") == "tun":
            inbound["stack"], inbound["mtu"] = stack, mtu
            if stack != "gvisor":
                inbound["address"] = [ROOMY_ADDRESS]
    return changed


class Bench:
    def __init__(self, args):
        from netns_world import NOWHERE_DNS, OUTSIDE_IP, SERVER_IP, Outside, World
        import netns_tunnels as tunnels
        self.args = args
        self.tunnels = tunnels
        self.outside_ip, self.server_ip, self.nowhere = OUTSIDE_IP, SERVER_IP, NOWHERE_DNS
        self.engine = os.path.join(args.build, "engines", "bin", "sing-box")
        self.world = World().create()
        self.world.ca = tunnels.make_ca(self.world)
        self.responders = [Outside(self.world, self.world.outside, OUTSIDE_IP),
                           Outside(self.world, self.world.server, SERVER_IP, dns=False, name="bare")]
        self.world.enter()

    def close(self):
        for r in self.responders:
            r.stop()
        self.world.remove()

    def wait_vpn0(self, up, what):
        from netns_world import wait_until
        if up:
            wait_until(lambda: "UP" in (self.world.client_link("vpn0") or ""), 20, what)
        else:
            wait_until(lambda: self.world.client_link("vpn0") is None, 15, what)

    def through_korvald(self, tunnel):
        """Through korvald: (seconds for the download, the engine's processor
        seconds during it, seconds to the first byte, the engine's file as
        korvald wrote it or None for OpenVPN)."""
        from daemon.proto import daemon_pb2 as pb
        world = self.world
        k = self.tunnels.service(world, self.engine)
        client = None
        try:
            k.start_console()
            client = k.client()
            if tunnel.request.singbox_binary:
                tunnel.request.singbox_binary = k.own_engine
            started = time.monotonic()
            reply = client.ConnectTunnel(tunnel.request, timeout=60)
            if not reply.success:
                raise RuntimeError("%s: ConnectTunnel failed: %s" % (tunnel.name, reply.message))
            ttfb = first_byte(world, self.outside_ip, started)
            seconds = cpu = None
            if ttfb is not None:
                names = ("openvpn", "openvpn.exe") if tunnel.name == "openvpn" else ("sing-box",)
                seconds, cpu = measured_download(world, self.outside_ip, self.args.size, engine_pid(world, names))
            config = None
            if tunnel.name != "openvpn":
                with open(os.path.join(k.data, "korvald-singbox.json")) as f:
                    config = json.load(f)
            client.DisconnectTunnel(pb.DisconnectRequest(), timeout=60)
            self.wait_vpn0(False, "vpn0 to go")
            k.stop()
            return seconds, cpu, ttfb, config
        finally:
            if client:
                client.close()
            k.cleanup()
            world.end_client_processes()

    def by_hand(self, tunnel, args, log, routes=()):
        """(Seconds for the download, the engine's processor seconds during
        it) through an engine started by hand in the client namespace with
        `args`; `routes` are set into vpn0 once it is up."""
        from netns_world import IP, run, stop_process
        env = dict(os.environ, SSL_CERT_FILE=self.world.ca.path("ca.crt"))
        proc = self.world.spawn(self.world.client, args, log, env=env)
        try:
            self.wait_vpn0(True, "vpn0 of the engine started by hand (%s)" % log)
            for route in routes:
                run(IP, "route", "add", route, "dev", "vpn0")
            if first_byte(self.world, self.outside_ip, time.monotonic()) is None:
                return None, None
            # `ip netns exec` runs the engine in its own place.
            return measured_download(self.world, self.outside_ip, self.args.size, proc.pid)
        finally:
            stop_process(proc)
            self.world.end_client_processes()
            self.wait_vpn0(False, "vpn0 to go after the engine started by hand")

    def engine_by_hand(self, tunnel, config, label, routes=()):
        name = "by-hand-%s-%s" % (tunnel.name, label.replace(" ", "-"))
        path = self.world.path(name + ".json")
        with open(path, "w") as f:
            json.dump(config, f)
        return self.by_hand(tunnel, [self.engine, "run", "-c", path], name + ".log", routes)

    def wireguard_go_by_hand(self, tunnel):
        """wireguard-go as the client: (seconds, processor seconds)."""
        import netns_wireguard_go
        device = netns_wireguard_go.client(self.world, tunnel, self.world.client + "g")
        try:
            if first_byte(self.world, self.outside_ip, time.monotonic()) is None:
                return None, None
            return measured_download(self.world, self.outside_ip, self.args.size, device.proc.pid)
        finally:
            device.stop()
            self.world.end_client_processes()

    def openvpn_by_hand(self, tunnel):
        from netns_world import OPENVPN
        folder = self.world.path("openvpn-by-hand")
        os.makedirs(folder, exist_ok=True)
        profile, auth = os.path.join(folder, "client.ovpn"), os.path.join(folder, "auth")
        ovpn = tunnel.request.server_config.openvpn
        with open(profile, "w") as f:
            f.write(ovpn.profile_content)
        with open(auth, "w") as f:
            f.write("%s\n%s\n" % (ovpn.username, ovpn.password))
        os.chmod(auth, 0o600)
        # The same engine options the service must give (no DCO: the
        # server side has none either).
        return self.by_hand(tunnel, [OPENVPN, "--config", profile, "--auth-user-pass", auth, "--disable-dco"],
                            "openvpn-by-hand.log")

    def one_protocol(self, make):
        """One run's figures for one protocol: {column: seconds or None},
        and under "cpu" {column: the engine's processor seconds}."""
        world = self.world
        row = {"bare": download(world, self.server_ip, self.args.size)}
        cpu = row["cpu"] = {}
        # A proxy protocol's request as a client sends it: no WireGuard
        # message (which would carry the tun address, the DNS servers and
        # Trojan's password), so no MTU either.
        tunnel = make(world, self.engine, world.ca, **({"password": ""} if make.__name__ == "trojan" else {}))
        if make.__name__ in PROXY_PROTOCOLS:
            tunnel.request.server_config.ClearField("wireguard")
        tunnel.start(world)
        try:
            self.tunnels.wait_server_ready(tunnel)
            if tunnel.name == "openvpn":
                world.set_resolver(self.outside_ip)
            row["korvald 1st"], cpu["korvald 1st"], row["first byte"], config = self.through_korvald(tunnel)
            if tunnel.name == "openvpn":
                row["by hand"], cpu["by hand"] = self.openvpn_by_hand(tunnel)
            elif not has_tun(config):
                # WireGuard's endpoint alone on vpn0: the routes the service
                # gives it are set by hand.
                row["by hand"], cpu["by hand"] = self.engine_by_hand(tunnel, config, "generated", HALF_DEFAULTS)
            else:
                row["by hand"], cpu["by hand"] = self.engine_by_hand(tunnel, config, "generated")
                for label, stack, mtu in SETTINGS:
                    row[label], cpu[label] = self.engine_by_hand(tunnel, with_setting(config, stack, mtu), label)
            if tunnel.name == "wireguard-go":
                row[ANCHOR], cpu[ANCHOR] = self.wireguard_go_by_hand(tunnel)
            # korvald before and after the engine by hand: a drift in the
            # machine's load or a first transfer's cost falls on both sides.
            row["korvald last"], cpu["korvald last"] = self.through_korvald(tunnel)[:2]
            for table in (row, cpu):
                both = [table["korvald 1st"], table["korvald last"]]
                table["korvald"] = sum(both) / 2 if all(both) else None
        finally:
            world.set_resolver(self.nowhere)
            tunnel.stop()
        return row


def spread(values, form):
    values = [v for v in values if v is not None]
    if not values:
        return "%26s" % "failed"
    return " ".join(form % v for v in (min(values), statistics.median(values), max(values)))


ANCHOR = "wireguard-go"
TITLES = {"wireguard": "wireguard against the engine's own server (the server's limit, not the client's)",
          "wireguard_go": "wireguard against wireguard-go's server (the client's limit)"}


def report(name, rows, size):
    mb = size / 1e6
    rate = lambda s: mb / s if s else None
    per_gb = lambda r, c: r["cpu"].get(c) / (size / 1e9) if r["cpu"].get(c) is not None else None
    own = ("bare", "korvald 1st", "korvald last", "korvald", "first byte", "cpu")
    columns = ["bare", "korvald 1st", "korvald last", "korvald"] + [c for c in rows[0] if c not in own]
    print("%s, %d runs (MB/s min / median / max; the engine's core-seconds per GB)" % (TITLES.get(name, name), len(rows)))
    for c in columns:
        gb = "" if c == "bare" else "   cpu/GB " + spread([per_gb(r, c) for r in rows], "%6.1f")
        print("  %-17s %s%s" % (c, spread([rate(r[c]) for r in rows], "%8.1f"), gb))
    ttfb = [r["first byte"] * 1000 if r["first byte"] is not None else None for r in rows]
    print("  %-14s %s ms" % ("connect->1st", spread(ttfb, "%8.0f")))
    settings = [c for c in columns if c not in ("bare", "korvald 1st", "korvald last", "korvald", "by hand", ANCHOR)]
    # Seconds for the same size: their inverse ratio is the throughputs'.
    ratio = lambda r, c: r[c] / r["korvald"] if r[c] and r["korvald"] else None
    print("  %-32s %s" % ("korvald / by hand, same file", spread([ratio(r, "by hand") for r in rows], "%6.2f")))
    if settings:
        medians = {c: statistics.median([rate(r[c]) or 0 for r in rows]) for c in settings}
        best = max(settings, key=medians.get)
        print("  %-32s %s" % ("korvald / best (%s)" % best, spread([ratio(r, best) for r in rows], "%6.2f")))
    if ANCHOR in columns:
        print("  %-32s %s" % ("korvald / wireguard-go", spread([ratio(r, ANCHOR) for r in rows], "%6.2f")))
        cost = lambda r: r["cpu"]["korvald"] / r["cpu"][ANCHOR] if r["cpu"]["korvald"] and r["cpu"][ANCHOR] else None
        print("  %-32s %s" % ("cpu/GB korvald / wireguard-go", spread([cost(r) for r in rows], "%6.2f")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="runs of every protocol (default 3)")
    parser.add_argument("--size", type=int, default=100_000_000, help="bytes per transfer (default 100 MB)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder")
    parser.add_argument("--only", nargs="*", help="protocols to measure (default all)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: it makes network namespaces and runs korvald as the service would")

    use_build(args.build)
    wireguard_go = os.path.join(args.build, "engines", "bin", "wireguard-go")
    os.environ["WIREGUARD_GO"] = wireguard_go
    import netns_tunnels as tunnels
    import netns_wireguard_go
    if not os.access(os.path.join(args.build, "engines", "bin", "sing-box"), os.X_OK):
        sys.exit("the engine is missing: run scripts/install-singbox.sh")
    if not os.access(wireguard_go, os.X_OK):
        sys.exit("wireguard-go is missing: run scripts/install-wireguard-go.sh")

    def wireguard_go(world, engine, ca):
        return netns_wireguard_go.server(world, engine, ca)

    makers = [tunnels.wireguard, wireguard_go] + tunnels.SINGBOX_TUNNELS[1:] + [tunnels.openvpn]
    if args.only:
        makers = [m for m in makers if m.__name__ in args.only]

    bench = Bench(args)
    results = {m.__name__: [] for m in makers}
    load_before = os.getloadavg()
    try:
        # Protocols alternate within a run, so a busy moment spreads over all.
        for _ in range(args.runs):
            for make in makers:
                results[make.__name__].append(bench.one_protocol(make))
    finally:
        bench.close()

    print("transfers of %d bytes; bare = the client-server link without a tunnel" % args.size)
    print("load average (1, 5, 15 min) at the start %.1f %.1f %.1f, at the end %.1f %.1f %.1f, %d cores"
          % (load_before + os.getloadavg() + (os.cpu_count(),)))
    for name, rows in results.items():
        report(name, rows, args.size)
    print("ratio = korvald's throughput / the hand-started engine's, per run")


if __name__ == "__main__":
    main()
