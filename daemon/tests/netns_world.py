"""A small network of its own for the real-tunnel tests and benchmarks, made
of three network namespaces and removed again:

    client (korvald, the engine, vpn0) --veth-- server --veth-- outside
    198.18.0.2            198.18.0.1 | 203.0.113.1         203.0.113.80

The client's default route points at the server, which forwards nothing
(except while an OpenVPN server routes its tunnel subnet), so the outside is
reachable only through a tunnel.

Two switches, both off by default, give the client's link what most users'
networks have:
- `ipv6`: IPv6 on the client's link: global addresses, a default route over
  the link, and a host (the outside's IPV6_HOST) that the server forwards to,
  so it is reachable without any tunnel;
- `local_resolver`: the client's resolver on its own link, at the server
  namespace's link address (as a home router's), answering OUTSIDE_NAME;
  `Router` is that resolver. The calling process moves its own network
namespace into the client's (thread by thread, before any other thread
starts), so korvald, its RPC port, curl and the capture all live there;
everything else runs through `ip netns exec`. Nothing touches the machine's
own namespace, routes or DNS: the one file outside the temporary folder is
/etc/netns/NAME/resolv.conf, which `ip netns exec NAME` alone reads.
"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from korvald_process import read_json_lines

IP = "/usr/sbin/ip"
TCPDUMP = "/usr/bin/tcpdump"
OPENSSL = "/usr/bin/openssl"
OPENVPN = "/usr/sbin/openvpn"
CURL = "/usr/bin/curl"
GETENT = "/usr/bin/getent"
PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))

CLIENT_IP = "198.18.0.2"
SERVER_IP = "198.18.0.1"
SERVER_FAR_IP = "203.0.113.1"
OUTSIDE_IP = "203.0.113.80"
OUTSIDE_NAME = "outside.test"
HTTP_PORT = 80
# The client's resolver: an address that exists nowhere in this world, so a
# lookup is answered only when the tunnel takes DNS over.
NOWHERE_DNS = "192.0.2.53"
# The ipv6 switch's addresses: the client's link, and the host behind the
# server on the outside's link.
CLIENT_IP6 = "2001:db8:1::2"
SERVER_IP6 = "2001:db8:1::1"
SERVER_FAR_IP6 = "2001:db8:2::1"
IPV6_HOST = "2001:db8:2::80"

PREFIX = "kvnet"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def run(*args, check=True, timeout=30, **kwargs):
    out = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, **kwargs)
    if check and out.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(args), out.returncode, out.stdout, out.stderr))
    return out


def _setns(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + path)
    finally:
        os.close(fd)


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def _remove_namespace(name):
    """Ends what still runs in namespace `name` (all started by the test
    that made it) and removes it with its resolver file."""
    pids = [p for p in run(IP, "netns", "pids", name, check=False).stdout.split() if p != str(os.getpid())]
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    deadline = time.monotonic() + 5
    while pids and time.monotonic() < deadline and set(run(IP, "netns", "pids", name, check=False).stdout.split()) & set(pids):
        time.sleep(0.05)
    run(IP, "netns", "delete", name, check=False)
    shutil.rmtree(os.path.join("/etc/netns", name), ignore_errors=True)


def sweep_stale():
    """Removes the namespaces of earlier runs whose process has gone (a run
    that was killed before it could clean up)."""
    for line in run(IP, "netns", "list", check=False).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.fullmatch(PREFIX + r"(\d+)[a-z]", name)
        if m and not _alive(int(m.group(1))):
            _remove_namespace(name)


class World:
    """The three namespaces. `enter()` moves the calling process into the
    client namespace; `remove()` moves it back and removes all three."""

    def __init__(self, ipv6=False, local_resolver=False):
        self.ipv6 = ipv6
        self.local_resolver = local_resolver
        self.router = None
        tag = PREFIX + str(os.getpid())
        self.client, self.server, self.outside = tag + "c", tag + "s", tag + "o"
        self.names = [self.client, self.server, self.outside]
        self.dir = tempfile.mkdtemp(prefix="korvald-netns-")
        os.chmod(self.dir, 0o755)
        self._home = None

    def create(self):
        sweep_stale()
        try:
            for name in self.names:
                run(IP, "netns", "add", name)
                run(IP, "-n", name, "link", "set", "lo", "up")
                # IPv4 only, unless asked: no neighbour discovery or router
                # solicitations to tell apart from a leak in the capture.
                off = "0" if self.ipv6 else "1"
                self.sysctl(name, "net.ipv6.conf.all.disable_ipv6", off)
                self.sysctl(name, "net.ipv6.conf.default.disable_ipv6", off)
                if self.ipv6:
                    # Link-local addresses at once, so the tables are
                    # settled before any test reads them.
                    self.sysctl(name, "net.ipv6.conf.default.accept_dad", "0")
                self.sysctl(name, "net.ipv4.ip_forward", "0")
            run(IP, "-n", self.client, "link", "add", "vc", "type", "veth", "peer", "name", "vs", "netns", self.server)
            run(IP, "-n", self.server, "link", "add", "vo", "type", "veth", "peer", "name", "vx", "netns", self.outside)
            for ns, dev, addr in [(self.client, "vc", CLIENT_IP + "/24"), (self.server, "vs", SERVER_IP + "/24"),
                                  (self.server, "vo", SERVER_FAR_IP + "/24"), (self.outside, "vx", OUTSIDE_IP + "/24")]:
                run(IP, "-n", ns, "addr", "add", addr, "dev", dev)
                run(IP, "-n", ns, "link", "set", dev, "up")
            run(IP, "-n", self.client, "route", "add", "default", "via", SERVER_IP)
            # The server forwards nothing that comes from the client's link
            # (its own addresses are looked up before this rule), so only a
            # tunnel reaches the outside, even while OpenVPN forwards.
            run(IP, "-n", self.server, "rule", "add", "priority", "100", "iif", "vs", "blackhole")
            if self.ipv6:
                self._add_ipv6()
            self.set_resolver(NOWHERE_DNS)
            if self.local_resolver:
                self.router = Outside(self, self.server, SERVER_IP, name="router")
                self.set_resolver(SERVER_IP)
        except Exception:
            self.remove()
            raise
        return self

    def _add_ipv6(self):
        for ns, dev, addr in [(self.client, "vc", CLIENT_IP6), (self.server, "vs", SERVER_IP6),
                              (self.server, "vo", SERVER_FAR_IP6), (self.outside, "vx", IPV6_HOST)]:
            run(IP, "-n", ns, "-6", "addr", "add", addr + "/64", "dev", dev, "nodad")
        run(IP, "-n", self.client, "-6", "route", "add", "default", "via", SERVER_IP6)
        run(IP, "-n", self.outside, "-6", "route", "add", "default", "via", SERVER_FAR_IP6)
        self.sysctl(self.server, "net.ipv6.conf.all.forwarding", "1")

    def sysctl(self, ns, key, value):
        run(IP, "netns", "exec", ns, "sysctl", "-q", "-w", "%s=%s" % (key, value))

    def set_resolver(self, address):
        folder = os.path.join("/etc/netns", self.client)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "resolv.conf"), "w") as f:
            f.write("nameserver %s\noptions timeout:2 attempts:2\n" % address)

    def enter(self):
        """Moves this process (its only thread) into the client namespace;
        threads started afterwards are born there."""
        self._home = os.open("/proc/self/ns/net", os.O_RDONLY)
        _setns("/run/netns/" + self.client)

    def remove(self):
        if self.router:
            self.router.stop()
            self.router = None
        if self._home is not None:
            if _libc.setns(self._home, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
            os.close(self._home)
            self._home = None
        for name in self.names:
            _remove_namespace(name)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def end_client_processes(self):
        """Ends whatever this test started in the client namespace and left
        running (an engine whose service was killed, a capture)."""
        mine = str(os.getpid())
        for pid in run(IP, "netns", "pids", self.client, check=False).stdout.split():
            if pid != mine:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def spawn(self, ns, args, log_name, **kwargs):
        """Starts `args` in namespace `ns`, output to a log file of its own."""
        log = open(self.path(log_name), "ab")
        try:
            return subprocess.Popen([IP, "netns", "exec", ns] + list(args), stdout=log, stderr=subprocess.STDOUT,
                                    stdin=kwargs.pop("stdin", subprocess.DEVNULL), start_new_session=True, **kwargs)
        finally:
            log.close()

    def log_text(self, log_name):
        return read_text(self.path(log_name))

    # What the client namespace looks like, for before/after comparisons.
    def run_ip(self, *args, check=True):
        """`ip` in the client namespace; its output."""
        return run(IP, *args, check=check).stdout

    def client_routes(self):
        return self.run_ip("-4", "route", "show", "table", "all") + self.run_ip("-6", "route", "show", "table", "all")

    def client_rules(self):
        return self.run_ip("-4", "rule", "show") + self.run_ip("-6", "rule", "show")

    def client_link(self, name):
        out = run(IP, "-brief", "link", "show", name, check=False)
        return out.stdout if out.returncode == 0 else None

    # Traffic from the client namespace.
    def fetch(self, url, timeout=5, output=None):
        """curl from the client namespace; the result of the run."""
        args = [CURL, "-sS", "--noproxy", "*", "--max-time", str(timeout), "-o", output or "-",
                "-w", "\n%{http_code} %{size_download} %{time_starttransfer} %{time_total}", url]
        return run(*args, check=False, timeout=timeout + 10)

    def fetch6(self, timeout=3):
        """An IPv6 fetch of IPV6_HOST's /hello; its text, or None."""
        out = self.fetch("http://[%s]/hello" % IPV6_HOST, timeout=timeout)
        return out.stdout.splitlines()[0] if out.returncode == 0 and out.stdout else None

    def lookup(self, name=OUTSIDE_NAME):
        """A lookup through the client namespace's own resolver (its
        /etc/netns resolv.conf); the addresses answered."""
        out = run(IP, "netns", "exec", self.client, GETENT, "ahostsv4", name, check=False, timeout=20)
        return sorted({line.split()[0] for line in out.stdout.splitlines() if line.strip()})


class Outside:
    """The HTTP and DNS responder at OUTSIDE_IP (or an HTTP one elsewhere)."""

    def __init__(self, world, ns, address, dns=True, name="outside"):
        self.world = world
        self.journal = world.path(name + ".journal")
        args = [PYTHON, os.path.join(HERE, "netns_outside.py"), "--address", address, "--http-port", str(HTTP_PORT),
                "--log", self.journal, "--name", OUTSIDE_NAME, "--answer", OUTSIDE_IP]
        if dns:
            args += ["--dns-port", "53"]
        self.proc = world.spawn(ns, args, name + ".log", stdin=subprocess.PIPE)
        wait_until(lambda: "ready" in world.log_text(name + ".log") or self.proc.poll() is not None, 10,
                   "the %s responder" % name)
        if self.proc.poll() is not None:
            raise RuntimeError("responder ended: " + world.log_text(name + ".log"))

    def entries(self, kind=None):
        return [r for r in read_json_lines(self.journal) if kind is None or r["kind"] == kind]

    def forget(self):
        if os.path.exists(self.journal):
            os.unlink(self.journal)

    def stop(self):
        stop_process(self.proc)


def stop_process(proc, sig=signal.SIGTERM):
    if proc and proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(5)
    if proc and proc.stdin:
        proc.stdin.close()


def wait_until(predicate, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


class Capture:
    """tcpdump on the client's veth; `packets()` reads it back as
    (source, destination, protocol) with addresses as "ip.port"."""

    def __init__(self, world, device="vc"):
        stamp = time.monotonic_ns()
        self.file = world.path("capture-%d.pcap" % stamp)
        self.log = world.path("capture-%d.log" % stamp)
        with open(self.log, "ab") as log:
            # -Z root: it writes into the test's folder; -U and immediate
            # mode: each packet at once, so that a short capture that is
            # stopped right after its traffic still holds every packet.
            self.proc = subprocess.Popen([TCPDUMP, "-i", device, "-nn", "-U", "--immediate-mode", "-Z", "root",
                                          "-w", self.file],
                                         stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        wait_until(lambda: "listening on" in read_text(self.log), 10, "tcpdump to listen")

    def stop(self):
        time.sleep(0.3)
        stop_process(self.proc, signal.SIGINT)

    def packets(self):
        out = run(TCPDUMP, "-r", self.file, "-nn", "-q", "-t", check=False)
        rows = []
        for line in out.stdout.splitlines():
            m = re.match(r"IP6? (\S+) > (\S+): (\w+)", line)
            if m:
                rows.append((m.group(1), m.group(2).rstrip(":"), m.group(3).lower()))
            elif not line.startswith("ARP"):
                rows.append(("?", "?", line))
        return rows


# Keys and certificates made for one run.
def engine_keypair(engine, kind):
    """`sing-box generate wg-keypair` or `reality-keypair`: (private, public)."""
    out = run(engine, "generate", kind).stdout
    keys = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
    return keys["PrivateKey"].strip(), keys["PublicKey"].strip()


def engine_uuid(engine):
    return run(engine, "generate", "uuid").stdout.strip()


class TestCA:
    """A CA of the test and one server certificate for the given names."""

    def __init__(self, folder, names):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        p = self.path
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run(OPENSSL, "req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2",
            "-subj", "/CN=korvald netns test CA")
        with open(p("server.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                    "subjectAltName=%s\n" % ",".join("DNS:" + n for n in names))
        run(OPENSSL, "req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=" + names[0])
        run(OPENSSL, "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile", p("server.ext"))

    def path(self, name):
        return os.path.join(self.folder, name)
