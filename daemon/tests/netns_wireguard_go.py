"""wireguard-go, the reference userspace WireGuard, in a netns_world.World:
as the WireGuard server of the real-tunnel tests (a server of another make
than the engine, and one that is not the bottleneck of a transfer), and as
the client the throughput benchmark compares the service with.

The server runs in the server namespace on its own interface, which the
namespace forwards to the outside (the outside routes the tunnel's
addresses back), so the outside sees the client's tunnel address. Both are
configured through wireguard-go's own control socket, with no other tool.
wireguard-go is a test peer only (scripts/install-wireguard-go.sh builds it).
"""
import base64
import os
import socket

from daemon.proto import daemon_pb2 as pb
import netns_tunnels as tunnels
from netns_world import IP, SERVER_FAR_IP, SERVER_IP, engine_keypair, run, stop_process, wait_until

WIREGUARD_GO = os.environ.get("WIREGUARD_GO", "")
CONTROL_FOLDER = "/var/run/wireguard"
SERVER_TUNNEL_ADDRESS = "172.19.0.1"
TUNNEL_PREFIX = "172.19.0.0/24"
PORT = 51820
MTU = 1420


def missing():
    if not os.access(WIREGUARD_GO, os.X_OK):
        return (WIREGUARD_GO or "WIREGUARD_GO") + " missing: run scripts/install-wireguard-go.sh (needs Go)"
    return None


def _hex(key):
    return base64.b64decode(key).hex()


class Device:
    """One wireguard-go process and its interface `name` in namespace `ns`.
    The control socket's folder is shared by every namespace, so the name
    carries the world's own tag."""

    def __init__(self, world, ns, name):
        self.world, self.ns, self.name = world, ns, name
        self.socket = os.path.join(CONTROL_FOLDER, name + ".sock")
        self.log_name = name + ".log"
        self.proc = None

    def start(self, settings):
        """Starts it in the foreground and gives it `settings`, the control
        protocol's lines (keys in hex)."""
        env = dict(os.environ, LOG_LEVEL="verbose")
        self.proc = self.world.spawn(self.ns, [WIREGUARD_GO, "-f", self.name], self.log_name, env=env)
        wait_until(lambda: os.path.exists(self.socket) or self.proc.poll() is not None, 10,
                   "wireguard-go's control socket " + self.socket)
        if self.proc.poll() is not None:
            raise RuntimeError("wireguard-go ended: " + self.log())
        self.set(settings)

    def set(self, settings):
        request = "set=1\n" + "".join(line + "\n" for line in settings) + "\n"
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.socket)
            s.sendall(request.encode())
            answer = b""
            while not answer.endswith(b"\n\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        if answer.decode().strip() != "errno=0":
            raise RuntimeError("wireguard-go refused its settings: %r" % answer)

    def ip(self, *args):
        run(IP, "-n", self.ns, *args)

    def stop(self):
        stop_process(self.proc)
        if os.path.exists(self.socket):
            os.unlink(self.socket)

    def log(self):
        return self.world.log_text(self.log_name)


class WireGuardGoTunnel(tunnels.Tunnel):
    """The server: a Tunnel whose process is a wireguard-go Device."""

    def start(self, world):
        self.world = world
        self.device = Device(world, world.server, world.server + "w")
        self.device.start(self.settings)
        self.proc = self.device.proc
        self.device.ip("addr", "add", SERVER_TUNNEL_ADDRESS + "/24", "dev", self.device.name)
        self.device.ip("link", "set", self.device.name, "mtu", str(MTU), "up")
        world.sysctl(world.server, "net.ipv4.ip_forward", "1")
        run(IP, "-n", world.outside, "route", "add", TUNNEL_PREFIX, "via", SERVER_FAR_IP)

    def stop(self):
        world = self.world
        run(IP, "-n", world.outside, "route", "del", TUNNEL_PREFIX, "via", SERVER_FAR_IP, check=False)
        world.sysctl(world.server, "net.ipv4.ip_forward", "0")
        self.device.stop()

    def log(self):
        return self.device.log()


def server(world, engine, ca):
    """The WireGuard server and the structured request for it."""
    server_key, server_pub = engine_keypair(engine, "wg-keypair")
    client_key, client_pub = engine_keypair(engine, "wg-keypair")
    request = tunnels.connect_request(pb.PROTOCOL_WIREGUARD, SERVER_IP, PORT, engine=engine,
                                      wireguard=pb.WireGuardConfig(private_key=client_key, public_key=server_pub))
    tunnel = WireGuardGoTunnel("wireguard-go", request, PORT, "udp", [], "")
    tunnel.settings = ["private_key=" + _hex(server_key), "listen_port=%d" % PORT, "replace_peers=true",
                       "public_key=" + _hex(client_pub), "allowed_ip=%s/32" % tunnels.TUN_ADDRESS]
    tunnel.ready_mark = "UAPI listener started"
    # Routed, not proxied: the outside sees the client's tunnel address.
    tunnel.outside_peer = tunnels.TUN_ADDRESS
    tunnel.client_key, tunnel.server_pub = client_key, server_pub
    return tunnel


def client(world, tunnel, name):
    """wireguard-go as the client of `tunnel`'s server in the client
    namespace, interface `name`, everything but the link routed into it
    (the link's own prefix, which holds the server, stays on the link)."""
    device = Device(world, world.client, name)
    device.start(["private_key=" + _hex(tunnel.client_key), "replace_peers=true",
                  "public_key=" + _hex(tunnel.server_pub), "endpoint=%s:%d" % (SERVER_IP, PORT),
                  "allowed_ip=0.0.0.0/0"])
    device.ip("addr", "add", tunnels.TUN_ADDRESS + "/32", "dev", name)
    device.ip("link", "set", name, "mtu", str(MTU), "up")
    for half in ("0.0.0.0/1", "128.0.0.0/1"):
        device.ip("route", "add", half, "dev", name)
    return device
