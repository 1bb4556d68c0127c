#!/usr/bin/python3
"""The stand-in tools' kernel mode, in a network namespace of the test's own:
the route and adapter DNS commands change that namespace's routes and
resolver file, and the mode refuses to act anywhere else.

Environment: STAND_IN_DIR. Runs as root; skips otherwise.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

IP = "/usr/sbin/ip"
NSENTER = "/usr/bin/nsenter"
UNSHARE = "/usr/bin/unshare"
MOUNT = "/usr/bin/mount"
STAND_INS = os.environ.get("STAND_IN_DIR", "")
MACHINE_RESOLVER = "/etc/resolv.conf"
RESOLVER = "nameserver 198.18.0.1\noptions timeout:2 attempts:2\n"


def run(*args, check=True):
    out = subprocess.run(list(args), capture_output=True, text=True, timeout=30)
    if check and out.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(args), out.returncode, out.stdout, out.stderr))
    return out


def machine_resolver():
    with open(MACHINE_RESOLVER, "rb") as f:
        return f.read()


@unittest.skipUnless(os.geteuid() == 0 and STAND_INS, "needs root and STAND_IN_DIR")
class KernelMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = "kvtool%d" % os.getpid()
        cls.bare = cls.ns + "b"  # a namespace without a resolver file of its own
        cls.dir = tempfile.mkdtemp(prefix="windows-tool-kernel-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.before = machine_resolver()
        for ns in (cls.ns, cls.bare):
            run(IP, "netns", "add", ns)
            cls.addClassCleanup(run, IP, "netns", "delete", ns, check=False)
        cls.addClassCleanup(shutil.rmtree, "/etc/netns/" + cls.ns, ignore_errors=True)
        n = ["-n", cls.ns]
        run(IP, *n, "link", "add", "d0", "type", "veth", "peer", "name", "d0peer")
        run(IP, *n, "addr", "add", "10.7.0.2/24", "dev", "d0")
        run(IP, *n, "-6", "addr", "add", "2001:db8:7::2/64", "dev", "d0", "nodad")
        for link in ("d0", "d0peer"):
            run(IP, *n, "link", "set", link, "up")
        cls.index = json.loads(run(IP, *n, "-j", "link", "show", "d0").stdout)[0]["ifindex"]

    def setUp(self):
        os.makedirs("/etc/netns/" + self.ns, exist_ok=True)
        self.resolver = "/etc/netns/%s/resolv.conf" % self.ns
        with open(self.resolver, "w") as f:
            f.write(RESOLVER)
        self.log = os.path.join(self.dir, "tools.log")
        open(self.log, "w").close()

    def tearDown(self):
        # Whatever a case did, this machine's resolver is as it was.
        self.assertEqual(machine_resolver(), self.before, "this machine's resolver file changed")

    def tool(self, *argv, ns=None, via="exec", kernel="1", wrap=()):
        env = dict(os.environ, STAND_IN_LOG=self.log, STAND_IN_KERNEL=kernel)
        for key in ("STAND_IN_RULES", "STAND_IN_MACHINE"):
            env.pop(key, None)
        program = [os.path.join(STAND_INS, argv[0])] + list(argv[1:])
        ns = ns or self.ns
        if via == "exec":
            prefix = [IP, "netns", "exec", ns]
        elif via == "nsenter":  # its network namespace only, this machine's files
            prefix = [NSENTER, "--net=/run/netns/" + ns]
        else:
            prefix = []
        return subprocess.run(list(wrap) + prefix + program, capture_output=True, text=True, timeout=30, env=env)

    def routes(self, family="-4"):
        return run(IP, "-n", self.ns, family, "route", "show").stdout

    def resolver_text(self):
        with open(self.resolver) as f:
            return f.read()

    def nameservers(self):
        seen = run(IP, "netns", "exec", self.ns, "/bin/cat", "/etc/resolv.conf").stdout
        return [line.split()[1] for line in seen.splitlines() if line.startswith("nameserver ")]

    def logged(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_routes_change_the_namespace_kernel(self):
        idx = str(self.index)
        # argv, status, the route line expected afterwards (or None: gone)
        cases = [
            (["route", "add", "0.0.0.0", "mask", "128.0.0.0", "10.7.0.2", "IF", idx], 0,
             ("-4", "0.0.0.0/1", "0.0.0.0/1 dev d0 scope link")),
            (["route", "add", "128.0.0.0", "mask", "128.0.0.0", "10.7.0.2", "if", idx], 0,
             ("-4", "128.0.0.0/1", "128.0.0.0/1 dev d0 scope link")),
            (["route", "ADD", "203.0.113.7", "MASK", "255.255.255.255", "10.7.0.1"], 0,
             ("-4", "203.0.113.7", "203.0.113.7 via 10.7.0.1 dev d0")),
            (["route", "add", "10.0.0.0", "mask", "255.0.0.0", "10.7.0.1", "METRIC", "5", "IF", idx], 0,
             ("-4", "10.0.0.0/8", "10.0.0.0/8 via 10.7.0.1 dev d0 metric 5")),
            (["route", "add", "192.168.0.0", "mask", "255.255.0.0", "0.0.0.0", "IF", idx], 0,
             ("-4", "192.168.0.0/16", "192.168.0.0/16 dev d0 scope link")),
            # An existing route, a mask with a hole, bits beside the mask,
            # an interface that does not exist, an option it does not know.
            (["route", "add", "203.0.113.7", "mask", "255.255.255.255", "10.7.0.1"], 1, None),
            (["route", "add", "198.51.100.0", "mask", "255.0.255.0", "10.7.0.1"], 1, ("-4", "198.51.100.0/24", "")),
            (["route", "add", "198.51.100.1", "mask", "255.255.255.0", "10.7.0.1"], 1, ("-4", "198.51.100.0/24", "")),
            (["route", "add", "198.51.100.0", "mask", "255.255.255.0", "10.7.0.1", "IF", "999999"], 1,
             ("-4", "198.51.100.0/24", "")),
            (["route", "-p", "add", "198.51.100.0", "mask", "255.255.255.0", "10.7.0.1"], 1,
             ("-4", "198.51.100.0/24", "")),
            (["route", "add", "198.51.100.0", "mask", "255.255.255.0", "0.0.0.0"], 1, ("-4", "198.51.100.0/24", "")),
            (["netsh", "interface", "ipv6", "add", "route", "prefix=::/1", "interface=" + idx, "store=active"], 0,
             ("-6", "::/1", "::/1 dev d0 metric 1024 pref medium")),
            (["netsh", "interface", "ipv6", "add", "route", "prefix=8000::/1", "interface=d0", "store=active"], 0,
             ("-6", "8000::/1", "8000::/1 dev d0 metric 1024 pref medium")),
            (["route", "-6", "add", "2001:db8:9::/48", "2001:db8:7::1", "IF", idx], 0,
             ("-6", "2001:db8:9::/48", "2001:db8:9::/48 via 2001:db8:7::1 dev d0 metric 1024 pref medium")),
            (["route", "add", "2001:db8:a::/48", "2001:db8:7::1", "METRIC", "7"], 0,
             ("-6", "2001:db8:a::/48", "2001:db8:a::/48 via 2001:db8:7::1 dev d0 metric 7 pref medium")),
            (["netsh", "interface", "ipv4", "add", "route", "prefix=198.51.100.0/24", "interface=d0",
              "nexthop=10.7.0.1", "metric=3"], 0,
             ("-4", "198.51.100.0/24", "198.51.100.0/24 via 10.7.0.1 dev d0 metric 3")),
            (["netsh", "interface", "ipv6", "add", "route", "prefix=2001:db8:b::/48", "interface=d0",
              "store=persistent"], 1, ("-6", "2001:db8:b::/48", "")),
        ]
        for argv, status, expect in cases:
            with self.subTest(argv=" ".join(argv)):
                out = self.tool(*argv)
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)
                if expect:
                    family, prefix, line = expect
                    self.assertEqual(run(IP, "-n", self.ns, family, "route", "show", prefix).stdout.strip(), line)

        printed = self.tool("route", "print", "-4")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        rows = [line.split() for line in printed.stdout.splitlines()]
        self.assertIn(["0.0.0.0", "128.0.0.0", "On-link", "10.7.0.2", "0"], rows)
        self.assertIn(["128.0.0.0", "128.0.0.0", "On-link", "10.7.0.2", "0"], rows)
        self.assertIn(["203.0.113.7", "255.255.255.255", "10.7.0.1", "10.7.0.2", "0"], rows)
        self.assertIn(["10.0.0.0", "255.0.0.0", "10.7.0.1", "10.7.0.2", "5"], rows)

        removals = [
            (["route", "delete", "0.0.0.0", "mask", "128.0.0.0", "10.7.0.2"], 0, ("-4", "0.0.0.0/1")),
            (["route", "delete", "128.0.0.0", "mask", "128.0.0.0", "10.7.0.2"], 0, ("-4", "128.0.0.0/1")),
            (["route", "delete", "203.0.113.7"], 0, ("-4", "203.0.113.7")),
            (["route", "delete", "203.0.113.7"], 1, ("-4", "203.0.113.7")),
            (["route", "delete", "10.0.0.0", "mask", "255.0.0.0", "10.7.0.1"], 0, ("-4", "10.0.0.0/8")),
            (["route", "delete", "192.168.0.0", "mask", "255.255.0.0"], 0, ("-4", "192.168.0.0/16")),
            (["netsh", "interface", "ipv6", "delete", "route", "prefix=::/1", "interface=" + idx, "store=active"], 0,
             ("-6", "::/1")),
            (["netsh", "interface", "ipv6", "delete", "route", "prefix=8000::/1", "interface=d0"], 0,
             ("-6", "8000::/1")),
            (["route", "-6", "delete", "2001:db8:9::/48"], 0, ("-6", "2001:db8:9::/48")),
            (["route", "delete", "2001:db8:a::/48", "2001:db8:7::1"], 0, ("-6", "2001:db8:a::/48")),
            (["netsh", "interface", "ipv4", "delete", "route", "prefix=198.51.100.0/24", "interface=d0"], 0,
             ("-4", "198.51.100.0/24")),
        ]
        for argv, status, (family, prefix) in removals:
            with self.subTest(argv=" ".join(argv)):
                out = self.tool(*argv)
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)
                self.assertEqual(run(IP, "-n", self.ns, family, "route", "show", prefix).stdout, "")
        self.assertEqual(self.routes("-4"), "10.7.0.0/24 dev d0 proto kernel scope link src 10.7.0.2 \n")
        # Every run is still recorded, refused or not.
        self.assertEqual(len(self.logged()), len(cases) + 1 + len(removals))
        self.assertEqual(self.logged()[0], {"tool": "route", "argv": cases[0][0][1:]})

    def test_the_default_gateway_query_reads_the_namespace_default_route(self):
        query = ("powershell", "-NoProfile", "-Command",
                 "Get-NetRoute -DestinationPrefix 0.0.0.0/0 -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
                 "Select-Object -ExpandProperty NextHop -First 1")
        out = self.tool(*query)
        self.assertEqual((out.returncode, out.stdout), (0, ""), out.stderr)
        run(IP, "-n", self.ns, "route", "add", "default", "via", "10.7.0.1", "dev", "d0")
        self.addCleanup(run, IP, "-n", self.ns, "route", "del", "default", check=False)
        out = self.tool(*query)
        self.assertEqual((out.returncode, out.stdout), (0, "10.7.0.1\n"), out.stderr)
        # Another script is not the mode's.
        other = self.tool("powershell", "-NoProfile", "-Command", "Get-NetAdapter")
        self.assertNotEqual(other.stdout, "10.7.0.1\n")

    def test_adapter_dns_changes_the_namespace_resolver(self):
        idx = str(self.index)
        ipv4 = ["netsh", "interface", "ipv4"]
        ipv6 = ["netsh", "interface", "ipv6"]
        # argv, status, the nameservers seen from inside afterwards
        cases = [
            (ipv4 + ["set", "dnsservers", "name=d0", "source=static", "address=10.7.0.53", "validate=no"], 0,
             ["10.7.0.53"]),
            (ipv4 + ["add", "dnsservers", "name=d0", "address=10.7.0.54", "index=1", "validate=no"], 0,
             ["10.7.0.54", "10.7.0.53"]),
            (ipv4 + ["add", "dnsservers", "name=" + idx, "address=10.7.0.55", "index=3", "validate=no"], 0,
             ["10.7.0.54", "10.7.0.53", "10.7.0.55"]),
            (ipv4 + ["add", "dnsservers", "name=d0", "address=10.7.0.55", "validate=no"], 1,
             ["10.7.0.54", "10.7.0.53", "10.7.0.55"]),
            (ipv4 + ["delete", "dnsservers", "name=d0", "address=10.7.0.54", "validate=no"], 0,
             ["10.7.0.53", "10.7.0.55"]),
            (ipv6 + ["set", "dnsservers", "name=d0", "source=static", "address=2001:db8:7::53", "validate=no"], 0,
             ["10.7.0.53", "10.7.0.55", "2001:db8:7::53"]),
            # Set again: the list is replaced, not grown.
            (ipv4 + ["set", "dnsservers", "name=d0", "source=static", "address=10.7.0.56", "register=primary",
                     "validate=no"], 0, ["2001:db8:7::53", "10.7.0.56"]),
            # What is refused leaves the file alone.
            (ipv4 + ["set", "dnsservers", "name=d0", "source=static", "address=2001:db8:7::54", "validate=no"], 1,
             ["2001:db8:7::53", "10.7.0.56"]),
            (ipv4 + ["set", "dnsservers", "name=d0", "source=static", "address=dns.example", "validate=no"], 1,
             ["2001:db8:7::53", "10.7.0.56"]),
            (ipv4 + ["set", "dnsservers", "name=nosuch0", "source=static", "address=10.7.0.57", "validate=no"], 1,
             ["2001:db8:7::53", "10.7.0.56"]),
            (ipv4 + ["set", "dnsservers", "name=d0", "source=static", "address=10.7.0.57", "bogus=1"], 1,
             ["2001:db8:7::53", "10.7.0.56"]),
            (ipv4 + ["set", "dnsservers", "d0", "static", "10.7.0.57"], 1, ["2001:db8:7::53", "10.7.0.56"]),
            (ipv4 + ["set", "dnsservers", "name=d0", "source=dhcp"], 0, ["2001:db8:7::53"]),
        ]
        for argv, status, servers in cases:
            with self.subTest(argv=" ".join(argv)):
                out = self.tool(*argv)
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)
                self.assertEqual(self.nameservers(), servers)
        # The other lines of the file stay while the servers are set.
        self.assertIn("options timeout:2 attempts:2\n", self.resolver_text())
        # The last interface back to DHCP: the file as it was, byte for byte.
        out = self.tool(*ipv6 + ["set", "dnsservers", "name=d0", "source=dhcp"])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(self.resolver_text(), RESOLVER)
        out = self.tool(*ipv6 + ["set", "dnsservers", "name=d0", "source=dhcp"])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(self.resolver_text(), RESOLVER)

    def test_an_interface_that_is_gone_is_still_set_back(self):
        n = ["-n", self.ns]
        run(IP, *n, "link", "add", "d1", "type", "veth", "peer", "name", "d1peer")
        out = self.tool("netsh", "interface", "ipv4", "set", "dnsservers", "name=d1", "source=static",
                        "address=10.9.0.1", "validate=no")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(self.nameservers(), ["10.9.0.1"])
        run(IP, *n, "link", "delete", "d1")
        out = self.tool("netsh", "interface", "ipv4", "set", "dnsservers", "name=d1", "source=dhcp")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(self.resolver_text(), RESOLVER)

    def test_a_process_that_only_entered_the_namespace_uses_its_resolver_file(self):
        # As korvald runs in the tests: the namespace's network, this
        # machine's files; the named namespace's own file is the one.
        out = self.tool("netsh", "interface", "ipv4", "set", "dnsservers", "name=d0", "source=static",
                        "address=10.7.0.53", "validate=no", via="nsenter")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(self.nameservers(), ["10.7.0.53"])
        out = self.tool("route", "add", "203.0.113.9", "mask", "255.255.255.255", "10.7.0.1", via="nsenter")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("203.0.113.9 via 10.7.0.1", self.routes())
        out = self.tool("route", "delete", "203.0.113.9", via="nsenter")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        out = self.tool("netsh", "interface", "ipv4", "set", "dnsservers", "name=d0", "source=dhcp", via="nsenter")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(self.resolver_text(), RESOLVER)

    def test_refuses_to_act_outside_a_namespace_of_its_own(self):
        # This machine's namespace, its resolver file covered by one of the
        # test's own in a mount namespace of its own, so even a mode that
        # failed to refuse could change nothing but that file (and no route:
        # the interface does not exist).
        cover = os.path.join(self.dir, "cover-resolv.conf")
        with open(cover, "w") as f:
            f.write(RESOLVER)
        dns = ["netsh", "interface", "ipv4", "set", "dnsservers", "name=lo", "source=static", "address=192.0.2.53",
               "validate=no"]
        route = ["route", "add", "192.0.2.0", "mask", "255.255.255.0", "0.0.0.0", "IF", "2147483000"]
        for argv in (dns, route):
            with self.subTest(where="this machine's namespace", argv=argv[0]):
                script = '%s --bind "$0" /etc/resolv.conf && exec "$@"' % MOUNT
                out = self.tool(*argv, via="none",
                                wrap=(UNSHARE, "-m", "--propagation", "private", "/bin/sh", "-c", script, cover))
                self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
                self.assertIn("not in a network namespace of its own", out.stderr)
                with open(cover) as f:
                    self.assertEqual(f.read(), RESOLVER)
        # A namespace whose resolver file would be this machine's.
        for via in ("exec", "nsenter"):
            for argv in (dns, route):
                with self.subTest(where="no resolver file of its own", via=via, argv=argv[0]):
                    out = self.tool(*argv, ns=self.bare, via=via)
                    self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
                    self.assertIn("no resolver file of its own", out.stderr)
        # A resolver file that is a link to another file is not the
        # namespace's own.
        os.makedirs("/etc/netns/" + self.bare)
        self.addCleanup(shutil.rmtree, "/etc/netns/" + self.bare, ignore_errors=True)
        os.symlink(cover, "/etc/netns/%s/resolv.conf" % self.bare)
        out = self.tool(*dns, ns=self.bare, via="nsenter")
        self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
        self.assertIn("no resolver file of its own", out.stderr)
        with open(cover) as f:
            self.assertEqual(f.read(), RESOLVER)
        self.assertEqual(len(self.logged()), 7)

    def test_off_unless_asked(self):
        for kernel in ("", "0", "yes"):
            with self.subTest(STAND_IN_KERNEL=kernel):
                out = self.tool("route", "add", "203.0.113.8", "mask", "255.255.255.255", "10.7.0.1", kernel=kernel)
                self.assertEqual(out.returncode, 0, out.stderr)
                out = self.tool("netsh", "interface", "ipv4", "set", "dnsservers", "name=d0", "source=static",
                                "address=10.7.0.53", "validate=no", kernel=kernel)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertNotIn("203.0.113.8", self.routes())
                self.assertEqual(self.resolver_text(), RESOLVER)


if __name__ == "__main__":
    unittest.main()
