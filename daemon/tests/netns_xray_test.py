#!/usr/bin/python3
"""The full tunnel against Xray, the server most VLESS providers run.

The same run as netns_tunnel_test's for each protocol (a fetch, a 10 MB
transfer, a lookup through the tunnel, the capture on the client's link as
the leak check, the totals, the disconnect), with Xray in the server
namespace (netns_xray) for VLESS with Reality, with the vision flow and
with the empty one, and for Trojan. Xray's own access log must show the
tunnel's requests for the outside, and none for the engine's multiplexing
name, which only a server of the engine's own kind understands.

Environment: as netns_tunnel_test, and XRAY_SERVER. Runs as root; skips
as that test does, and without Xray.
"""
import netns_tunnel_test as full
import netns_xray
from netns_world import HTTP_PORT, OUTSIDE_IP

# Each row here moves 10 MB through the tunnel (the sing-box rows 1 MB): a
# server that drops or stalls a long stream shows it.
full.PAYLOAD = 10_000_000


class XrayTunnels(full.TunnelWorld):
    peer_missing = staticmethod(netns_xray.missing)

    def check_against_xray(self, make):
        made = []

        def keep(world, engine, ca):
            made.append(make(world, engine, ca))
            return made[-1]

        self.check_tunnel(keep)
        asked = made[0].destinations()
        # Xray itself carried the fetches and the lookup.
        self.assertIn("tcp:%s:%d" % (OUTSIDE_IP, HTTP_PORT), asked, made[0].log()[-3000:])
        self.assertIn("udp:%s:53" % OUTSIDE_IP, asked, made[0].log()[-3000:])
        self.assertEqual([d for d in asked if netns_xray.ENGINE_MUX_NAME in d], [])

    def test_vless_reality_vision(self):
        self.check_against_xray(netns_xray.vless_reality_vision)

    def test_vless_reality_empty_flow(self):
        self.check_against_xray(netns_xray.vless_reality)

    def test_trojan(self):
        self.check_against_xray(netns_xray.trojan)


def load_tests(loader, tests, pattern):
    return full.own_rows(loader, XrayTunnels)


if __name__ == "__main__":
    full.main()
