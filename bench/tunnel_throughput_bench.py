#!/usr/bin/python3
"""Throughput through each real tunnel against the bare link, and the time
from ConnectTunnel to the first byte through the tunnel.

The test world of the real-tunnel tests (daemon/tests/netns_world.py): korvald
in a client network namespace with the real engines, each protocol's server
in a server namespace, an HTTP responder behind it. For each of WireGuard,
VLESS with Reality, Trojan, Hysteria2 and OpenVPN: one ConnectTunnel (the
clock starts as it is sent), fetches of a small page until the first one
answers (first byte = when that fetch's first byte came), then a download of
SIZE bytes through the tunnel. The bare figure is the same download from a
responder on the server's side of the link, with no tunnel, taken before
every protocol in the same run. Everything is removed at the end.

    sudo bench/tunnel_throughput_bench.py [--size BYTES] [--build BUILD_DIR] [--only NAME ...]
"""
import argparse
import os
import sys
import time

from korvald_build import ROOT, use_build



def download(world, host, size):
    """Seconds to download `size` bytes from `host`, or None on failure."""
    out = world.fetch("http://%s/bytes/%d" % (host, size), timeout=300, output="/dev/null")
    fields = out.stdout.split()
    if out.returncode != 0 or fields[:2] != ["200", str(size)]:
        return None
    return float(fields[3])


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=100_000_000, help="bytes per transfer (default 100 MB)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder")
    parser.add_argument("--only", nargs="*", help="protocols to measure (default all)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: it makes network namespaces and runs korvald as the service would")

    use_build(args.build)
    from daemon.proto import daemon_pb2 as pb
    import netns_tunnels as tunnels
    from netns_world import NOWHERE_DNS, OUTSIDE_IP, SERVER_IP, Outside, World, wait_until

    engine = os.path.join(args.build, "engines", "bin", "sing-box")
    if not os.access(engine, os.X_OK):
        sys.exit(engine + " missing: run scripts/install-singbox.sh")
    makers = tunnels.SINGBOX_TUNNELS + [tunnels.openvpn]
    if args.only:
        makers = [m for m in makers if m.__name__ in args.only]

    world = World().create()
    rows = []
    try:
        world.ca = tunnels.make_ca(world)
        outside = Outside(world, world.outside, OUTSIDE_IP)
        bare = Outside(world, world.server, SERVER_IP, dns=False, name="bare")
        world.enter()
        for make in makers:
            bare_s = download(world, SERVER_IP, args.size)
            tunnel = make(world, engine, world.ca)
            tunnel.start(world)
            k = tunnels.service(world, engine)
            client = None
            try:
                tunnels.wait_server_ready(tunnel)
                if tunnel.name == "openvpn":
                    world.set_resolver(OUTSIDE_IP)
                k.start_console()
                client = k.client()
                started = time.monotonic()
                reply = client.ConnectTunnel(tunnel.request, timeout=60)
                if not reply.success:
                    raise RuntimeError("%s: ConnectTunnel failed: %s" % (tunnel.name, reply.message))
                ttfb = first_byte(world, OUTSIDE_IP, started)
                tunnel_s = download(world, OUTSIDE_IP, args.size) if ttfb is not None else None
                rows.append((tunnel.name, bare_s, tunnel_s, ttfb))
                client.DisconnectTunnel(pb.DisconnectRequest(), timeout=60)
                wait_until(lambda: world.client_link("vpn0") is None, 15, "vpn0 to go")
                k.stop()
            finally:
                if client:
                    client.close()
                k.cleanup()
                world.end_client_processes()
                world.set_resolver(NOWHERE_DNS)
                tunnel.stop()
        bare.stop()
        outside.stop()
    finally:
        world.remove()

    mb = args.size / 1e6
    print("transfer of %d bytes, same run; bare = the client-server link without a tunnel" % args.size)
    print("  %-14s %12s %12s %8s %22s" % ("protocol", "bare MB/s", "tunnel MB/s", "ratio", "connect->first byte"))
    for name, bare_s, tunnel_s, ttfb in rows:
        rate = lambda s: "%12.1f" % (mb / s) if s else "%12s" % "failed"
        ratio = "%8.3f" % (bare_s / tunnel_s) if bare_s and tunnel_s else "%8s" % "-"
        first = "%20.0f ms" % (ttfb * 1000) if ttfb is not None else "%22s" % "no answer"
        print("  %-14s %s %s %s %s" % (name, rate(bare_s), rate(tunnel_s), ratio, first))
    print("ratio = tunnel throughput / bare throughput")


if __name__ == "__main__":
    main()
