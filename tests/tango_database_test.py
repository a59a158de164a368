#!/usr/bin/python3
"""ondix1-tango with a Tango database: MariaDB and DataBaseds of the test's own on free ports, the
server registered with tango_admin and reached through TANGO_HOST, its devices' properties read
from the database, its names kept over a restart; then across hosts, in network namespaces on one
bridge: a database host, two gateway hosts with their own virtual generators, and a client host.

Usage: tango_database_test.py ONDIX1_VIRTUAL ONDIX1_TANGO [TESTS...]
Run in a user, network and mount namespace of its own (in_network_namespace.sh): every address,
port and /run is the test's. Exit 77 (skipped) without mariadb-server and tango-db."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

VIRTUAL, TANGO_SERVER = sys.argv[1], sys.argv[2]
os.environ["PATH"] += ":/usr/sbin:/sbin"
del sys.argv[1:3]
SCHEMA = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
DATABASEDS = "/usr/lib/tango/DataBaseds"
for needed in (shutil.which("mariadbd", path="/usr/sbin:/usr/bin"), shutil.which("mariadb-install-db"),
               os.path.exists(DATABASEDS) and DATABASEDS, os.path.exists(SCHEMA) and SCHEMA):
    if not needed:
        print("skipped: mariadb-server and tango-db are not installed (./scripts/test.sh installs them)")
        sys.exit(77)
import tango  # noqa: E402


from tango_run import WORK, Popen, free_port, until  # noqa: E402


def on_host(namespace, command):
    """`command` on the host that `namespace` stands for: its network, and a host name of its own, so
    that omniORB takes no shortcut through a Unix socket it would find on the same host."""
    return ["ip", "netns", "exec", namespace, "unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"',
            namespace] + command


def start(command, log, namespace=None, env=None):
    if namespace:
        command = on_host(namespace, command)
    process = Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env)
    return process


def text(path):
    with open(path, errors="replace") as f:
        return f.read()


class Database:
    """A MariaDB with the tango schema, and DataBaseds on `address`:`port`, in `namespace`."""

    def __init__(self, address="127.0.0.1", namespace=None):
        self.folder = tempfile.mkdtemp(dir=WORK, prefix="db-")
        data, home = os.path.join(self.folder, "data"), os.path.join(self.folder, "home")
        os.mkdir(home)
        sock = os.path.join(self.folder, "sock")
        subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + data, "--user=root",
                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = open(os.path.join(self.folder, "log"), "a")
        # On the socket only: the database is this host's; DataBaseds is what others reach.
        start(["mariadbd", "--no-defaults", "--datadir=" + data, "--socket=" + sock, "--skip-networking",
               "--user=root", "--pid-file=" + os.path.join(self.folder, "pid"),
               "--log-error=" + os.path.join(self.folder, "mariadb.log")], log, namespace)
        until(lambda: os.path.exists(sock), "MariaDB's socket")
        client = ["mariadb", "--no-defaults", "-S", sock, "-u", "root"]
        until(lambda: subprocess.run(client + ["-e", "select 1"], capture_output=True).returncode == 0, "MariaDB")
        subprocess.run(client + ["-e", "create database tango"], check=True)
        # The schema as tango-db's own install loads it, from where its files are.
        with open(SCHEMA) as schema:
            subprocess.run(client + ["tango"], stdin=schema, check=True, cwd="/usr/share/tango-db")
        with open(os.path.join(home, ".my.cnf"), "w") as f:
            f.write("[client]\nuser=root\npassword=\nsocket=%s\n" % sock)
        self.port = free_port() if address == "127.0.0.1" else 10000
        self.host = "%s:%d" % (address, self.port)
        env = dict(os.environ, HOME=home)
        self.process = start([DATABASEDS, "2", "-ORBendPoint", "giop:tcp:%s:%d" % (address, self.port)], log,
                             namespace, env)
        until(lambda: "Ready to accept request" in text(os.path.join(self.folder, "log")), "DataBaseds")

    def admin(self, *args, namespace=None):
        command = ["tango_admin", *args]
        if namespace:
            command = on_host(namespace, command)
        subprocess.run(command, check=True, env=dict(os.environ, TANGO_HOST=self.host))


class Gateway:
    """ondix1-virtual's generators behind ondix1-tango INSTANCE, registered in `database`."""

    def __init__(self, database, instance, serials, address="127.0.0.1", namespace=None):
        self.database, self.instance = database, instance
        self.address, self.namespace = address, namespace
        self.serials = serials
        self.orb = free_port() if address == "127.0.0.1" else 45450
        self.raw = free_port() if address == "127.0.0.1" else 5025
        self.log_path = os.path.join(WORK, "gateway-%s.log" % instance)
        self.start()

    def start(self):
        virtual_args = []
        for serial in self.serials:
            virtual_args += ["-m", "d", "--serial", serial]
        log = open(self.log_path, "a")
        mark = text(self.log_path).count("ondix1-tango: ready")
        self.process = start(
            [VIRTUAL, "--state", os.path.join(WORK, "state-" + self.instance), *virtual_args, "--", TANGO_SERVER, "--listen", "%s:%d" % (self.address, self.raw),
             "--allow", "10.88.0.0/24", "--no-web", "--no-vxi11", "--no-hislip", self.instance,
             "-ORBendPoint", "giop:tcp:%s:%d" % (self.address, self.orb)],
            log, self.namespace, dict(os.environ, TANGO_HOST=self.database.host))
        until(lambda: text(self.log_path).count("ondix1-tango: ready") > mark or self.process.poll() is not None,
              "the gateway's start")
        if self.process.poll() is not None:
            raise RuntimeError("the gateway did not start:\n" + text(self.log_path))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise AssertionError("the gateway did not stop:\n" + text(self.log_path)[-3000:])


class WithDatabase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.database = Database()
        os.environ["TANGO_HOST"] = cls.database.host
        # Registered as Tango users do; the second device names its generator by serial, the first
        # takes the second generator by its instrument's name.
        cls.database.admin("--add-server", "Ondix1Tango/lab", "Ondix1Generator", "lab/dds/1,lab/dds/2")
        cls.database.admin("--add-property", "lab/dds/1", "Generator", "inst1")
        cls.database.admin("--add-property", "lab/dds/2", "Generator", "SN-A")
        cls.gateway = Gateway(cls.database, "lab", ["SN-A", "SN-B"])

    @classmethod
    def tearDownClass(cls):
        status = cls.gateway.stop()
        if status != 0:
            raise AssertionError("the server stopped with %d:\n%s" % (status, text(cls.gateway.log_path)[-3000:]))

    def test_devices_take_their_generators_from_the_databases_properties(self):
        one, two = tango.DeviceProxy("lab/dds/1"), tango.DeviceProxy("lab/dds/2")
        until(lambda: one.state() == two.state() == tango.DevState.ON, "both devices ON")
        self.assertEqual((one.serialNumber, two.serialNumber), ("SN-B", "SN-A"))
        self.assertEqual(list(tango.Database().get_device_exported("lab/dds/*")), ["lab/dds/1", "lab/dds/2"])
        one.write_attribute("frequency", 1000.0)
        self.assertEqual(one.word, 42949)

    def test_a_restart_keeps_the_devices_and_their_names(self):
        self.gateway.stop()
        self.gateway.start()
        for name, serial in (("lab/dds/1", "SN-B"), ("lab/dds/2", "SN-A")):
            device = tango.DeviceProxy(name)
            until(lambda: device.state() == tango.DevState.ON, name + " ON again")
            self.assertEqual(device.serialNumber, serial)
        info = tango.Database().get_device_info("lab/dds/2")
        self.assertEqual((info.ds_full_name, info.class_name), ("Ondix1Tango/lab", "Ondix1Generator"))


def ip(*args):
    subprocess.run(["ip", *args], check=True)


class AcrossHosts(unittest.TestCase):
    """A database host, two gateway hosts and a client host, each a network namespace on one bridge."""

    HOSTS = {"db": "10.88.0.1", "gw1": "10.88.0.2", "gw2": "10.88.0.3", "client": "10.88.0.4"}

    @classmethod
    def setUpClass(cls):
        # `ip netns` keeps its names under /run: a /run of the test's own.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
        ip("link", "add", "lab", "type", "bridge")
        ip("link", "set", "lab", "up")
        for name, address in cls.HOSTS.items():
            ip("netns", "add", name)
            ip("link", "add", "to-" + name, "type", "veth", "peer", "name", "eth0", "netns", name)
            ip("link", "set", "to-" + name, "master", "lab", "up")
            ip("-n", name, "addr", "add", address + "/24", "dev", "eth0")
            ip("-n", name, "link", "set", "eth0", "up")
            ip("-n", name, "link", "set", "lo", "up")
        cls.database = Database(cls.HOSTS["db"], "db")
        cls.database.admin("--add-server", "Ondix1Tango/one", "Ondix1Generator", "lab/one/1,lab/one/2",
                           namespace="client")
        cls.database.admin("--add-server", "Ondix1Tango/two", "Ondix1Generator", "lab/two/1", namespace="client")
        cls.gateways = [Gateway(cls.database, "one", ["SN-1", "SN-2"], cls.HOSTS["gw1"], "gw1"),
                        Gateway(cls.database, "two", ["SN-3"], cls.HOSTS["gw2"], "gw2")]

    @classmethod
    def tearDownClass(cls):
        for gateway in cls.gateways:
            gateway.stop()

    def client(self, script):
        """`script` run by PyTango on the client host; what it prints."""
        result = subprocess.run(on_host("client", ["/usr/bin/python3", "-c", script]),
                                capture_output=True, text=True, timeout=120,
                                env=dict(os.environ, TANGO_HOST=self.database.host))
        if result.returncode != 0:
            raise AssertionError("the client failed:\n" + result.stdout + result.stderr)
        return result.stdout.split()

    def test_the_client_sets_every_generator_and_hears_events_from_both_gateways(self):
        out = self.client(
            "import os, time, tango\n"
            "heard = {}\n"
            "names = ['lab/one/1', 'lab/one/2', 'lab/two/1']\n"
            "devices = [tango.DeviceProxy(n) for n in names]\n"
            "for n, d in zip(names, devices):\n"
            "    d.subscribe_event('frequency', tango.EventType.CHANGE_EVENT,\n"
            "                      lambda e, n=n: e.err or heard.setdefault(n, set()).add(e.attr_value.value))\n"
            "# Each subscription's own first event first: its channel is connected from then on.\n"
            "deadline = time.time() + 20\n"
            "while time.time() < deadline and len(heard) < len(names):\n"
            "    time.sleep(0.05)\n"
            "heard.clear()\n"
            "for i, d in enumerate(devices):\n"
            "    d.write_attribute('frequency', 1000.0 * (i + 1))\n"
            "    print(d.serialNumber, d.word)\n"
            "deadline = time.time() + 20\n"
            "while time.time() < deadline and not all(any(v > 900 for v in heard.get(n, ())) for n in names):\n"
            "    time.sleep(0.05)\n"
            "print(sorted(n for n in names if any(v > 900 for v in heard.get(n, ()))), flush=True)\n"
            "os._exit(0)  # no teardown: PyTango's clients can crash as they unsubscribe\n")
        self.assertEqual(out[:6], ["SN-1", "42949", "SN-2", "85899", "SN-3", "128849"])
        self.assertEqual(" ".join(out[6:]), "['lab/one/1', 'lab/one/2', 'lab/two/1']")

    def test_a_cut_gateway_times_out_the_other_is_served_and_it_comes_back(self):
        script = (
            "import sys, tango\n"
            "for n in sys.argv[1:]:\n"
            "    d = tango.DeviceProxy(n)\n"
            "    d.set_timeout_millis(1500)\n"
            "    try:\n"
            "        print(n, d.read_attribute('serialNumber').value)\n"
            "    except tango.DevFailed as e:\n"
            "        print(n, 'failed:' + e.args[0].reason)\n")
        names = ["lab/one/1", "lab/two/1"]
        run = lambda: self.client(script.replace("sys.argv[1:]", repr(names)))  # noqa: E731
        self.assertEqual(run(), ["lab/one/1", "SN-1", "lab/two/1", "SN-3"])
        ip("link", "set", "to-gw1", "down")
        try:
            out = run()
            self.assertEqual(out[0], "lab/one/1")
            self.assertTrue(out[1].startswith("failed:"), out)
            self.assertEqual(out[2:], ["lab/two/1", "SN-3"])
        finally:
            ip("link", "set", "to-gw1", "up")
        until(lambda: run() == ["lab/one/1", "SN-1", "lab/two/1", "SN-3"], "the cut gateway served again", 60)


if __name__ == "__main__":
    unittest.main(verbosity=2)
