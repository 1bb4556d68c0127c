#!/usr/bin/python3
"""The full tunnel against wireguard-go, the reference userspace WireGuard.

The same run as netns_tunnel_test's for its WireGuard row (a fetch, a 10 MB
transfer, a lookup through the tunnel, the capture on the client's link as
the leak check, the totals, the disconnect), with wireguard-go as the server
in the server namespace (netns_wireguard_go), which forwards the tunnel to
the outside: the outside sees the client's tunnel address, so the fetches
and the lookup came through that server's tunnel and nothing else.

Environment: as netns_tunnel_test, and WIREGUARD_GO. Runs as root; skips
as that test does, and without wireguard-go.
"""
import netns_tunnel_test as full
import netns_wireguard_go

# A long stream through a server that forwards at its own speed.
full.PAYLOAD = 10_000_000


class WireGuardGoTunnel(full.TunnelWorld):
    peer_missing = staticmethod(netns_wireguard_go.missing)

    def test_wireguard_against_wireguard_go(self):
        self.check_tunnel(netns_wireguard_go.server)


def load_tests(loader, tests, pattern):
    return full.own_rows(loader, WireGuardGoTunnel)


if __name__ == "__main__":
    full.main()
