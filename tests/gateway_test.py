#!/usr/bin/env python3
"""One server for every generator: each an instrument of its own, reached by instN, its serial or
its path, over VXI-11 (PyVISA, lxi-tools), its own raw port and the web pages; generators plugged
in and out while it runs.

Usage: gateway_test.py ONDIX1_VIRTUAL ONDIX1CTL [TESTS...]"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

import pyvisa

import scpi_test  # takes the programs from the arguments
from scpi_test import Server, codes, read_lines

HOST = "127.0.0.1"


def open_instr(device, timeout=3000):
    rm = pyvisa.ResourceManager("@py")
    resource = rm.open_resource("TCPIP::%s::%sINSTR" % (HOST, device + "::" if device else ""),
                                read_termination="\n", write_termination="\n", timeout=timeout)
    return resource


def raw_query(port, message):
    with socket.create_connection((HOST, port), timeout=5) as s:
        s.sendall(message.encode() + b"\n")
        return read_lines(s, 1)[0].decode()


def sets_on(server, path):
    """The set-word packets the generator at `path` took."""
    return [line for line in server.log().splitlines() if re.search(r" %s host->gen 01( [0-9A-F]{2}){4}$" % re.escape(path), line)]


class Names(unittest.TestCase):
    """Three generators, one without a serial: every name reaches its own generator."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(vxi11=True, web=True,
                            virtual_args=("-m", "d", "-m", "P", "-m", "B", "--serial", "SN-A", "--serial", "-",
                                          "--serial", "SN-C"))
        cls.server.wait_for("inst2 (1-3, serial SN-C): ")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_every_name_of_every_instrument_over_vxi11(self):
        cases = [("", "SN-A"), ("inst0", "SN-A"), ("SN-A", "SN-A"), ("1-1", "SN-A"), ("inst1", ",0,"),
                 ("1-2", ",0,"), ("inst2", "SN-C"), ("sn-c", "SN-C"), ("1-3", "SN-C")]
        for device, serial in cases:
            with self.subTest(device=device):
                r = open_instr(device)
                self.assertIn(serial, r.query("*IDN?"))
                r.close()
        with self.assertRaisesRegex(Exception, "error creating link: 3", msg="an unknown name is refused"):
            open_instr("inst3")

    def test_the_log_gives_each_instruments_resource_strings(self):
        port = self.server.port
        for line in ("inst0 (1-1, serial SN-A): TCPIP::127.0.0.1::INSTR, TCPIP::127.0.0.1::inst0::INSTR, "
                     "TCPIP::127.0.0.1::SN-A::INSTR, TCPIP::127.0.0.1::%d::SOCKET" % port,
                     "inst1 (1-2): TCPIP::127.0.0.1::inst1::INSTR, TCPIP::127.0.0.1::1-2::INSTR, "
                     "TCPIP::127.0.0.1::%d::SOCKET" % (port + 1)):
            self.assertIn(line, self.server.log())

    def test_a_set_reaches_only_its_own_generator(self):
        for device, path in (("inst1", "1-2"), ("SN-C", "1-3"), ("inst0", "1-1")):
            before = {p: len(sets_on(self.server, p)) for p in ("1-1", "1-2", "1-3")}
            r = open_instr(device)
            self.assertEqual(r.query("FREQ 12345;*OPC?"), "1")
            r.close()
            after = {p: len(sets_on(self.server, p)) for p in ("1-1", "1-2", "1-3")}
            self.assertEqual({p: after[p] - before[p] for p in after}, {p: int(p == path) for p in after}, device)

    def test_each_raw_port_and_lxi_tools(self):
        for n, serial in enumerate(("SN-A", ",0,", "SN-C")):
            self.assertIn(serial, raw_query(self.server.port + n, "*IDN?"))
        out = subprocess.run(["lxi", "scpi", "-a", HOST, "*IDN?"], capture_output=True, text=True, timeout=20)
        self.assertIn("SN-A", out.stdout, "lxi-tools' VXI-11 reaches the plain INSTR, inst0")
        out = subprocess.run(["lxi", "scpi", "-r", "-p", str(self.server.port + 2), "-a", HOST, "*IDN?"],
                             capture_output=True, text=True, timeout=20)
        self.assertIn("SN-C", out.stdout)

    def test_a_sweep_on_one_leaves_the_others_served(self):
        def query_times(device, n=40):
            r = open_instr(device)
            times = []
            for _ in range(n):
                start = time.perf_counter()
                r.query("FREQ?")
                times.append(time.perf_counter() - start)
            r.close()
            return sorted(times)

        idle = query_times("inst1")
        sweeper = open_instr("inst0")
        sweeper.write("FREQ:STAR 1000;STOP 100000;MODE SWE;:SWE:POIN 2000;DWEL 0;:INIT")
        self.assertEqual(sweeper.query("STAT:OPER:COND?"), "8", "the sweep runs")
        busy = query_times("inst1")
        r2 = open_instr("SN-C")
        self.assertEqual(r2.query("FREQ 2000;*OPC?"), "1", "a set on another generator is carried out meanwhile")
        self.assertEqual(sweeper.query("STAT:OPER:COND?"), "8", "and the sweep still runs")
        sweeper.write("ABOR")
        r2.close()
        sweeper.close()
        # Served, and how fast beside an idle run for the record; the goal is the benchmark's.
        self.assertLess(busy[-1], 2.0)
        print("FREQ? on inst1: median %.0f us idle, %.0f us while inst0 sweeps"
              % (idle[len(idle) // 2] * 1e6, busy[len(busy) // 2] * 1e6), file=sys.stderr)

    def test_the_list_the_pages_and_the_identification_document(self):
        base = self.server.web
        with urllib.request.urlopen(base) as r:
            page = r.read().decode()
        for name in ("inst0", "inst1", "inst2"):
            self.assertIn('href="/%s/"' % name, page)
        with urllib.request.urlopen(base + "api/instruments") as r:
            listed = json.loads(r.read())
        self.assertEqual([(i["name"], i["serial"], i["path"], i["clock_mhz"]) for i in listed],
                         [("inst0", "SN-A", "1-1", 100), ("inst1", "", "1-2", 80), ("inst2", "SN-C", "1-3", 66)])
        with urllib.request.urlopen(base + "inst2/") as r:
            self.assertIn("<title>Ondix Ondix-1 SN-C (inst2) on ", r.read().decode())
        with urllib.request.urlopen(base + "lxi/identification") as r:
            xml = r.read().decode()
        for resource in ("TCPIP::127.0.0.1::inst1::INSTR", "TCPIP::127.0.0.1::SN-C::INSTR",
                         "TCPIP::127.0.0.1::%d::SOCKET" % (self.server.port + 2)):
            self.assertIn("<InstrumentAddressString>%s</InstrumentAddressString>" % resource, xml)

    def test_list_shows_the_names_serve_gives(self):
        out = subprocess.run([scpi_test.VIRTUAL, "-m", "d", "-m", "P", "-m", "B", "--serial", "SN-A", "--serial", "-",
                              "--serial", "SN-C", "--", scpi_test.CTL, "list"], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = [line.split() for line in out.stdout.splitlines()[1:]]
        self.assertEqual([row[-2:] for row in rows], [["inst0", "SN-A"], ["inst1", "1-2"], ["inst2", "SN-C"]])


class Browser(unittest.TestCase):
    """The list in chromium follows every instrument live."""

    def test_the_list_is_live(self):
        import web_test
        server = Server(web=True, virtual_args=("-m", "d", "-m", "P", "--serial", "SN-A", "--serial", "SN-B"))
        driver = web_test.browser()
        try:
            driver.get(server.web)
            web_test.wait_for(driver, lambda d: "80 MHz" in d.find_element("css selector", "#inst1 .clock").text,
                              "no clock for inst1")
            r = pyvisa.ResourceManager("@py").open_resource("TCPIP::%s::%d::SOCKET" % (HOST, server.port + 1),
                                                            read_termination="\n", write_termination="\n")
            self.assertEqual(r.query("FREQ 2500;*OPC?"), "1")
            with urllib.request.urlopen(server.web + "inst1/api/state") as answer:
                shown = json.loads(answer.read())["hz"] + " Hz"
            self.assertTrue(shown.startswith("2499.98"), shown)  # the exact output of the word below 2500 Hz at 80 MHz
            web_test.wait_for(driver, lambda d: d.find_element("css selector", "#inst1 .present").text == shown,
                              "the list did not follow the set")
            self.assertNotEqual(driver.find_element("css selector", "#inst0 .present").text, shown)
            r.close()
            driver.get(server.web + "inst1/")
            web_test.wait_for(driver, lambda d: "80 MHz clock" in web_test.text_of(d, "identity"), "no inst1 page")
        finally:
            driver.quit()
            server.stop()


class HotPlug(unittest.TestCase):
    def test_plugged_in_unplugged_and_back_under_the_same_names(self):
        # Each raw socket on any free port: one the harness did not check may be another test's.
        server = Server(vxi11=True, web=True, listen="127.0.0.1:0",
                        virtual_args=("-m", "d", "-m", "P", "--serial", "SN-A", "--serial", "SN-B", "--unplugged", "2"))
        try:
            self.assertNotIn("inst1", server.log())
            server.signal(signal.SIGUSR2)  # plugs in the second
            server.wait_for("inst1 (1-2, serial SN-B) appeared")
            server.wait_for("inst1 (1-2, serial SN-B): TCPIP::127.0.0.1::inst1::INSTR")
            link = open_instr("SN-B")
            self.assertIn("SN-B", link.query("*IDN?"))
            with urllib.request.urlopen(server.web + "api/instruments") as r:
                listed = json.loads(r.read())
            self.assertIn("TCPIP::127.0.0.1::inst1::INSTR", listed[1]["resources"], "the list's new row has its names")
            port = int(re.search(r"inst1: listening on 127\.0\.0\.1:(\d+)", server.log()).group(1))
            self.assertIn("SN-B", raw_query(port, "*IDN?"), "a raw socket of its own")
            server.signal(signal.SIGUSR1)  # both away
            server.wait_for("inst1: generator lost")
            self.assertEqual(link.query("FREQ 1000;*OPC?"), "1")
            self.assertIn(-241, codes(link), "the link stays; the generator is missing")
            server.signal(signal.SIGUSR2)
            server.wait_for("inst1: generator back at 1-2 (serial SN-B)")
            self.assertIn("SN-B", link.query("*IDN?"), "the same link reaches it again")
            self.assertEqual(link.query("FREQ 3000;*OPC?"), "1")
            self.assertEqual(link.query("SYST:ERR?"), '0,"No error"')
            link.close()
            self.assertNotIn("inst2", server.log(), "nothing is renumbered")
        finally:
            server.stop()


class Choice(unittest.TestCase):
    def test_two_generators_with_one_serial_are_both_served_by_path(self):
        server = Server(vxi11=True, virtual_args=("-m", "d", "-m", "P", "--serial", "SN-X", "--serial", "SN-X"))
        try:
            server.wait_for("inst1 (1-2, serial SN-X): ")
            self.assertIn("is reached by its path, not its serial 'SN-X': another generator has the same serial",
                          server.log())
            maxima = set()
            for device in ("1-1", "1-2"):
                r = open_instr(device)
                self.assertIn("SN-X", r.query("*IDN?"))
                maxima.add(r.query("FREQ? MAX"))
                r.close()
            self.assertEqual(len(maxima), 2, "two generators of different clocks, each by its path")
            with self.assertRaisesRegex(Exception, "error creating link: 3"):
                open_instr("SN-X")
        finally:
            server.stop()

    def test_one_plugged_in_with_the_serial_of_one_served_is_served_by_its_path(self):
        server = Server(vxi11=True, listen="127.0.0.1:0",
                        virtual_args=("-m", "d", "-m", "P", "--serial", "SN-X", "--serial", "SN-X", "--unplugged", "2"))
        try:
            server.wait_for("inst0 (1-1, serial SN-X): ")
            server.signal(signal.SIGUSR2)
            server.wait_for("inst1 (1-2, serial SN-X) appeared")
            self.assertIn("inst1 at 1-2 is reached by its path, not its serial 'SN-X'", server.log())
            first, second = open_instr("SN-X"), open_instr("1-2")
            self.assertNotEqual(first.query("FREQ? MAX"), second.query("FREQ? MAX"), "the first keeps its serial")
            first.close()
            second.close()
            self.assertNotIn("inst2", server.log(), "neither is served twice")
        finally:
            server.stop()

    def test_a_generator_another_program_holds_is_served_once_it_is_let_go(self):
        bus = os.path.join(scpi_test.WORK, "held-gateway.log")
        holder = os.path.join(scpi_test.WORK, "held-gateway.pid")
        port = scpi_test.free_port()
        # The sweep holds the generator until the server has found it held, however slow the start.
        script = ('"%s" sweep 1k 2k --forever --points 40 --dwell 25 >/dev/null 2>&1 & echo $! >"%s"; '
                  'until grep -q " host->gen 01" "%s"; do sleep 0.02; done; '
                  'exec "%s" serve --listen 127.0.0.1:%d --no-vxi11 --no-web --no-hislip') % (
                      scpi_test.CTL, holder, bus, scpi_test.CTL, port)
        with open(bus, "w") as log:
            process = subprocess.Popen([scpi_test.VIRTUAL, "--bus-log", "-s", bus + ".state", "--", "sh", "-c", script],
                                       stdout=subprocess.DEVNULL, stderr=log)
        scpi_test.STARTED.append(process)
        try:
            deadline = time.time() + 30
            while "the device at 1-1: cannot be opened" not in scpi_test.read_text(bus) and time.time() < deadline:
                time.sleep(0.02)
            self.assertIn("the device at 1-1: cannot be opened", scpi_test.read_text(bus), "held by the sweep at the start")
            with open(holder) as f:
                os.kill(int(f.read()), signal.SIGTERM)  # the sweep, by its own PID
            while "inst0 (1-1) appeared" not in scpi_test.read_text(bus) and time.time() < deadline:
                time.sleep(0.02)
            self.assertIn("inst0 (1-1) appeared", scpi_test.read_text(bus), "served once the sweep let it go")
            self.assertIn("Ondix,Ondix-1", raw_query(port, "*IDN?"))
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=10)

    def test_a_device_that_is_not_an_ondix1_is_served_only_when_forced(self):
        server = Server(virtual_args=("-m", "d", "-m", "0x41"))
        try:
            server.wait_for("the device at 1-2: model code 0x41, not an Ondix-1: not served (--force serves it)")
            self.assertNotIn("inst1", server.log())
        finally:
            server.stop()
        server = Server("--force", virtual_args=("-m", "d", "-m", "0x41"))
        try:
            server.wait_for("inst1 (1-2): TCPIP::127.0.0.1::%d::SOCKET" % (server.port + 1))
        finally:
            server.stop()

    def test_device_restricts_the_server_to_the_generators_named(self):
        server = Server("-d", "SN-C", "-d", "1-1",
                        virtual_args=("-m", "d", "-m", "P", "-m", "B", "--serial", "SN-A", "--serial", "-",
                                      "--serial", "SN-C"))
        try:
            server.wait_for("inst1 (1-1, serial SN-A): ")
            self.assertIn("SN-C", raw_query(server.port, "*IDN?"))
            self.assertIn("SN-A", raw_query(server.port + 1, "*IDN?"))
            self.assertNotIn("inst2", server.log())
        finally:
            server.stop()

    def test_a_raw_port_that_cannot_be_bound_fails_the_start_and_names_the_instrument(self):
        busy = socket.socket()
        busy.bind((HOST, 0))
        busy.listen()
        port = busy.getsockname()[1]
        out = subprocess.run([scpi_test.VIRTUAL, "-m", "d", "-m", "P", "--serial", "SN-A", "--serial", "SN-B", "--",
                              scpi_test.CTL, "serve", "--listen", "127.0.0.1:0", "--no-vxi11", "--no-web", "--no-hislip",
                              "--raw-port", "SN-B=%d" % port], capture_output=True, text=True, timeout=30)
        busy.close()
        self.assertEqual(out.returncode, 2, out.stderr)
        self.assertIn("for inst1 (1-2, serial SN-B)", out.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
