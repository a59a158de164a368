#!/usr/bin/python3
"""`ondix1ctl serve` over the virtual generator, driven by a real VISA client (PyVISA with its
pure-Python backend) and, for what a VISA client cannot send, by raw sockets.

Usage: scpi_test.py ONDIX1-VIRTUAL ONDIX1CTL
"""
import atexit
import itertools
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import pyvisa

VIRTUAL, CTL = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
WORK = tempfile.mkdtemp(prefix="ondix1-scpi-")
# What the programs and the browser leave in the temporary folder goes with WORK at the end.
os.environ["TMPDIR"] = WORK
tempfile.tempdir = WORK
# A generator without --state keeps its registers under the run's own folder, not the user's:
# two runs side by side, or the user's own virtual generator, never share one.
os.environ["XDG_STATE_HOME"] = WORK
INSTANCES = itertools.count()
STARTED = []  # every server, so that none outlives a test that failed before stopping it


@atexit.register
def _stop_every_server():
    for process in STARTED:
        if process.poll() is None:
            process.kill()
    for process in STARTED:
        process.wait()
    shutil.rmtree(WORK, ignore_errors=True)  # nothing left in the temporary folder


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def read_to_end(sock):
    """Everything a peer sends until it closes."""
    received = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return received
        received += chunk


def read_lines(sock, count):
    """The first `count` lines a peer sends, however its bytes are split."""
    received = b""
    while received.count(b"\n") < count:
        chunk = sock.recv(65536)
        if not chunk:
            break
        received += chunk
    return received.split(b"\n")[:count]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exact_hz(word, significand=6249999, shift=28):
    """word * m / 2^s written out exactly, without trailing zeros: what FREQ? answers at 100 MHz."""
    whole, fraction = divmod(word * significand * 5**shift, 10**shift)
    text = "%d.%0*d" % (whole, shift, fraction)
    return text.rstrip("0").rstrip(".")


def word_of(hertz, significand=6249999, shift=28):
    """The word below a frequency given as an int, or as a decimal text such as "1000.5"."""
    whole, _, fraction = str(hertz).partition(".")
    scale = 10 ** len(fraction)
    return ((int(whole) * scale + int(fraction or 0)) << shift) // (significand * scale)


class Server:
    """ondix1-virtual running ondix1ctl serve, with its bus log and its own log."""

    def __init__(self, *serve_args, listen=None, state=None, virtual_args=(), vxi11=False, web=False, hislip=False):
        # Another test running beside this one may take the free port first: the server then exits
        # 2 (address in use) and a new port is tried.
        for _ in range(5):
            self.port = free_port()
            self.name = next(INSTANCES)
            self.state = state or os.path.join(WORK, "state-%d" % self.name)
            # A log of its own, which the programs append to.
            self.bus_path = os.path.join(WORK, "bus-%d" % self.name)
            self.bus = open(self.bus_path, "a")
            # "{port}" in `listen` takes this try's free port.
            self.listen = (listen or "127.0.0.1:{port}").format(port=self.port)
            self.process = subprocess.Popen(
                [VIRTUAL, "--bus-log", "--state", self.state, *virtual_args, "--", CTL, "serve",
                 "--listen", self.listen, *([] if vxi11 else ["--no-vxi11"]),
                 *(["--web-port", "0"] if web else ["--no-web"]),
                 *(["--hislip-port", "0"] if hislip else ["--no-hislip"]), *serve_args],
                stdout=subprocess.DEVNULL, stderr=self.bus, text=True)
            STARTED.append(self.process)
            # Started once it has a generator or looks for one: every instrument's port is bound
            # by then (the next ones after the free one may be taken, and then it exits 2).
            deadline = time.time() + 10
            while not self.started():
                if self.process.poll() is not None or time.time() > deadline:
                    break
                time.sleep(0.02)
            if self.started():
                break
            if self.process.poll() != 2 or "in use" not in self.log():
                self.process.kill()
                raise RuntimeError("the server did not start:\n" + self.log())
        else:
            raise RuntimeError("no free port:\n" + self.log())
        if vxi11:
            self.wait_for("VXI-11 on port")
        self.web = None
        if web:
            while not re.search(r"web page on (http://\S+/)", self.log()):
                time.sleep(0.02)
            self.web = re.search(r"web page on (http://\S+/)", self.log()).group(1)
        self.hislip = None
        if hislip:
            self.wait_for("HiSLIP on port")
            self.hislip = int(re.search(r"HiSLIP on port (\d+)", self.log()).group(1))

    def started(self):
        log = self.log()
        return "generator at" in log or "no generator yet" in log

    def log(self):
        # Read through a file of its own: the programs' appends move the offset of the one they
        # share, so a seek there races with them.
        return read_text(self.bus_path)

    def wait_for(self, text, count=1, timeout=10):
        """Until the log has `text` `count` times: what a test must see happen before it goes on,
        however slow a loaded machine makes the server."""
        deadline = time.time() + timeout
        while self.log().count(text) < count:
            if time.time() > deadline:
                raise AssertionError("not %d times in the log: %s\n%s" % (count, text, self.log()[-2000:]))
            time.sleep(0.02)

    def set_words(self):
        return [line for line in self.log().splitlines() if re.search(r" host->gen 01( [0-9A-F]{2}){4}$", line)]

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=10)
        # In the sanitizer build a leak or a fault is reported on the log, and fails the test.
        report = self.log().find("Sanitizer")
        if report >= 0:
            raise AssertionError("the sanitizers reported:\n" + self.log()[max(0, report - 200):][:4000])
        return status

    def rss(self):
        """The server's resident memory in kilobytes (ondix1ctl, under ondix1-virtual)."""
        pid = int(subprocess.check_output(["pgrep", "-f", "ondix1ctl serve --listen %s" % self.listen]).split()[0])
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def visa(self, timeout=2000):
        rm = pyvisa.ResourceManager("@py")
        resource = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % self.port,
                                    read_termination="\n", write_termination="\n", timeout=timeout)
        return resource

    def raw(self, source="127.0.0.1"):
        """A raw-socket client, from `source`: any loopback address, for a peer of its own."""
        return socket.create_connection(("127.0.0.1", self.port), timeout=5, source_address=(source, 0))


def errors(instrument):
    found = []
    while True:
        e = instrument.query("SYST:ERR?")
        if e.startswith("0,"):
            return found
        found.append(e)


def codes(instrument):
    return [int(e.split(",")[0]) for e in errors(instrument)]


class Grammar(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.i = cls.server.visa()

    @classmethod
    def tearDownClass(cls):
        cls.i.close()
        cls.server.stop()

    def setUp(self):
        self.i.write("*CLS")

    def test_identity_and_version(self):
        self.assertRegex(self.i.query("*IDN?"), r"^Ondix,Ondix-1,0,\d+\.\d+\.\d+$")
        self.assertEqual(self.i.query("SYST:VERS?"), "1999.0")
        self.assertEqual(self.i.query("*TST?"), "0")

    def test_short_long_and_mixed_case_with_optional_nodes(self):
        for command in ["FREQ 1000", "SOURce:FREQuency:CW 1000", "sour:freq:fix 1000", "Frequency 1000",
                        ":source:frequency 1000"]:
            self.i.write(command)
            for query in ["FREQ?", "sour:freq:cw?", "SOURCE:FREQUENCY?", "Freq:Cw?"]:
                self.assertEqual(self.i.query(query), exact_hz(42949), command + " / " + query)
        self.assertEqual(codes(self.i), [])

    def test_chains_keep_the_path(self):
        self.assertEqual(self.i.query("FREQ:STAR 1KHZ;STOP 2KHZ;:SWE:POIN 7;DWEL 5 MS;:FREQ:STAR?;STOP?;:SWE:POIN?;DWEL?"),
                         "1000;2000;7;0.005")
        self.assertEqual(self.i.query("*CLS;FREQ 2000;*ESR?;FREQ?"), "0;" + exact_hz(word_of(2000)))
        self.assertEqual(codes(self.i), [])

    def test_suffixes_and_min_max(self):
        for value, hertz in [("1.5 MHZ", 1500000), ("1500KHZ", 1500000), ("1e3HZ", 1000), ("2.5e+3", 2500),
                             ("0.001 MAHZ", 1000), ("MIN", 0), ("MAXimum", 49999991)]:
            self.i.write("FREQ " + value)
            self.assertEqual(self.i.query("FREQ?"), exact_hz(word_of(hertz)), value)
        self.assertEqual(self.i.query("FREQ? MIN;FREQ? MAX"), "0;49999991")
        self.assertEqual(self.i.query("SWE:DWEL 250US;DWEL?;DWEL MIN;DWEL?"), "0.00025;0")
        self.assertEqual(self.i.query("SWE:COUN INF;COUN?;COUN 3;COUN?"), "9.9E37;3")
        self.assertEqual(codes(self.i), [])

    def test_errors_have_the_standards_numbers(self):
        cases = [("FOO:BAR 1", -113), ("*IDN", -113), ("SYST:ERR 1", -113), ("FREQ", -109), ("FREQ 1,2", -108),
                 ("FREQ ABC", -224), ("FREQ \"1000\"", -104), ("FREQ #H10", -104), ("FREQ 1 VOLT", -131),
                 ("FREQ -5", -222), ("FREQ 60MHZ", -222), ("FREQ 1.2.3", -102), ("FREQ:MODE SIDEWAYS", -224),
                 ("*ESE 300", -222), ("*SAV 3", -222), ("FREQ 1;;FREQ 2", -102), ("INIT", -221),
                 ("SWE:POIN 1", -222), ("*IDN? 5", -108)]
        for command, code in cases:
            self.i.write(command)
            self.assertEqual(codes(self.i), [code], command)
        self.assertEqual(self.i.query("*ESR?"), str(0x20 | 0x10))  # command and execution errors
        self.assertEqual(self.i.query("*ESR?"), "0", "read and cleared")

    def test_a_command_error_ends_the_rest_of_its_message(self):
        self.i.write("FREQ 1000")
        self.i.write("FOO;FREQ 2000")
        self.assertEqual(self.i.query("FREQ?"), exact_hz(42949))
        self.assertEqual(codes(self.i), [-113])

    def test_the_error_queue_is_bounded(self):
        for _ in range(20):
            self.i.write("FOO")
        self.assertEqual(self.i.query("SYST:ERR:COUN?"), "16")
        found = errors(self.i)
        self.assertEqual(len(found), 16)
        self.assertTrue(found[-1].startswith('-350,"Queue overflow'), found[-1])

    def test_status_registers(self):
        self.i.write("*CLS;*ESE 32;*SRE 32")
        self.assertEqual(self.i.query("*ESE?;*SRE?;*STB?"), "32;32;0")
        self.i.write("FOO")
        self.assertEqual(self.i.query("*STB?"), str(0x04 | 0x20 | 0x40))
        self.i.write("*CLS")
        self.assertEqual(self.i.query("*STB?"), "0")
        self.i.write("*OPC")
        self.assertEqual(self.i.query("*ESR?"), "1")
        self.i.write("*ESE 0;*SRE 0")

    def test_sav_and_rcl_go_through_the_registers(self):
        self.i.write("FREQ 10000000;*SAV 0;FREQ 1000")
        self.assertEqual(self.i.query("FREQ?"), exact_hz(42949))
        self.i.write("*RCL 0")
        self.assertEqual(self.i.query("FREQ?"), exact_hz(0x199999DE))
        with open(self.server.state) as f:
            self.assertIn("51 DE", f.read(), "the window would show 10000000 at its next start")
        self.i.write("FREQ DEF")
        self.assertEqual(self.i.query("FREQ?"), exact_hz(0x199999DE))


class BenchGenerator(unittest.TestCase):
    """What users of a bench function generator expect of its SCPI: coupled sweep settings,
    steps, a trigger system, STATus, and the error and learn queries."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.i = cls.server.visa(timeout=5000)

    @classmethod
    def tearDownClass(cls):
        cls.i.close()
        cls.server.stop()

    def setUp(self):
        self.i.write("ABOR;*RST;*CLS")

    def test_settings_with_their_queries_limits_and_suffixes(self):
        cases = [
            ("FREQ:STEP 2.5KHZ", "FREQ:STEP?", "2500"),
            ("FREQ:STEP:INCR MIN", "FREQ:STEP:INCR?", "0.0232830606400966644287109375"),
            ("FREQ:STEP DEF", "FREQ:STEP?", "1000"),
            ("SWE:POIN 10;TIME 2", "SWE:TIME?;DWEL?", "2;0.2"),
            ("SWE:DWEL 50MS;POIN 5", "SWE:TIME?", "0.25"),
            ("SWE:TIME 1500MS", "SWE:DWEL?", "0.3"),
            ("SWE:POIN 11;TIME 1.5", "SWE:DWEL?;TIME?", "0.136363636;1.499999996"),
            ("SWE:DIR DOWN", "SWE:DIR?", "DOWN"),
            ("SWE:SPAC LOG", "SWE:SPAC?", "LOG"),
            ("TRIG:SOUR BUS", "TRIG:SOUR?", "BUS"),
            ("TRIG:SEQ:SOUR IMM", "TRIG:SOUR?", "IMM"),
            ("FREQ:STAR 1KHZ;STOP 3KHZ;:SWE:STEP 500HZ", "SWE:POIN?;STEP?", "5;500"),
            ("FREQ:STAR 1KHZ;STOP 2.5KHZ;:SWE:POIN 4", "SWE:STEP?", "500"),
            ("FREQ:STAR DEF;STOP DEF", "FREQ:CENT?;SPAN?", "500500;999000"),
            ("", "FREQ:STAR? MIN;STAR? MAX;STAR? DEF", "0;49999991;1000"),
            ("", "FREQ:SPAN? MIN;SPAN? MAX", "-49999991;49999991"),
            ("", "SWE:POIN? MIN;POIN? MAX;DWEL? MAX;COUN? MAX", "2;1000000;3600;1000000000"),
            ("", "INIT:CONT?", "0"),
            ("", "*OPT?", "0"),
            ("", "STAT:OPER:PTR?;NTR?;ENAB?", "32767;0;0"),
            ("STAT:QUES:ENAB 512;NTR 512", "STAT:QUES:ENAB?;NTR?", "512;512"),
            ("STAT:PRES", "STAT:QUES:ENAB?;NTR?;PTR?", "0;0;32767"),
        ]
        for command, query, expected in cases:
            if command:
                self.i.write(command)
            self.assertEqual(self.i.query(query), expected, command + " / " + query)
        self.assertEqual(codes(self.i), [])

    def test_errors_of_the_new_commands(self):
        cases = [("FREQ:CENT 49999000;SPAN 10KHZ", -222), ("SWE:STEP 0", -222), ("SWE:DIR SIDEWAYS", -224),
                 ("INIT:CONT MAYBE", -224), ("*TRG", -211), ("TRIG", -211), ("TRIG:SOUR NONE", -224),
                 ("STAT:OPER:ENAB 40000", -222), ("FREQ:STEP -1", -222), ("SWE:TIME -1", -222),
                 ("SWE:TIME 1 VOLT", -131), ("INIT:CONT ON", -221), ("FREQ:SPAN 1e400", -123),
                 ("SWE:STEP 0.0000000001", -221)]
        for command, code in cases:
            self.i.write(command)
            self.assertEqual(codes(self.i), [code], command)
        self.i.write("FREQ:MODE SWE;:SWE:DWEL 1;:INIT;:INIT")
        self.assertEqual(codes(self.i), [-213])
        self.i.write("ABOR")

    def test_center_and_span_keep_start_and_stop_consistent(self):
        self.i.write("FREQ:STAR 1KHZ;STOP 3KHZ")
        self.assertEqual(self.i.query("FREQ:CENT?;SPAN?"), "2000;2000")
        self.i.write("FREQ:CENT 10KHZ")
        self.assertEqual(self.i.query("FREQ:STAR?;STOP?;SPAN?"), "9000;11000;2000")
        self.i.write("FREQ:SPAN 1001")
        self.assertEqual(self.i.query("FREQ:STAR?;STOP?;CENT?"), "9499.5;10500.5;10000")
        self.i.write("FREQ:STAR 2KHZ;STOP 1KHZ")
        self.assertEqual(self.i.query("FREQ:CENT?;SPAN?"), "1500;-1000")
        self.i.write("FREQ:CENT 49999700")  # the start would leave the range: nothing changes
        self.assertEqual(codes(self.i), [-222])
        self.assertEqual(self.i.query("FREQ:STAR?;STOP?"), "2000;1000")

    def test_frequency_steps_up_and_down_from_what_was_set(self):
        self.i.write("FREQ 1000;FREQ:STEP 0.5;:FREQ UP")
        self.assertEqual(self.i.query("FREQ?"), exact_hz(word_of("1000.5")))
        self.i.write("FREQ DOWN;FREQ DOWN")
        self.assertEqual(self.i.query("FREQ?"), exact_hz(word_of("999.5")))
        self.i.write("FREQ MAX;FREQ UP")
        self.assertEqual(codes(self.i), [-222])
        self.assertEqual(self.i.query("FREQ?"), exact_hz(word_of(49999991)))

    def test_every_frequency_is_answered_exactly(self):
        self.i.write("FREQ 1000")
        self.assertEqual(self.i.query("FREQ?"), "999.9841714315116405487060546875")
        self.i.write("FREQ 6249999")
        self.assertEqual(self.i.query("FREQ?"), "6249999", "no point and no zeros without decimals")
        self.assertEqual(self.i.query("FREQ? MAX"), "49999991")

    def test_a_sweep_polled_through_the_operation_condition(self):
        self.i.query("STAT:OPER?")  # clears the event register
        self.i.write("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 5;DWEL 100MS;:INIT")
        self.assertEqual(self.i.query("STAT:OPER:COND?"), "8")
        deadline = time.time() + 5
        while self.i.query("STAT:OPER:COND?") != "0":
            self.assertLess(time.time(), deadline)
            time.sleep(0.05)
        self.assertEqual(self.i.query("*OPC?"), "1")
        self.assertEqual(self.i.query("STAT:OPER?;:STAT:OPER?"), "8;0", "the rise latched, then read and cleared")

    def test_a_bus_triggered_sweep_waits_for_its_trigger(self):
        for trigger in ("*TRG", "TRIG"):
            self.i.write("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 20MS;:TRIG:SOUR BUS;:INIT")
            before = len(self.server.set_words())
            time.sleep(0.2)
            self.assertEqual(self.i.query("STAT:OPER:COND?"), "32", "waiting for its trigger")
            self.assertEqual(len(self.server.set_words()), before, "nothing sent before the trigger")
            self.i.write(trigger)
            self.assertEqual(self.i.query("*OPC?"), "1")
            self.assertEqual(len(self.server.set_words()), before + 4, "three points, then back at the stored word")
        self.assertEqual(codes(self.i), [])

    def test_continuous_until_abort_then_back_at_the_stored_frequency(self):
        self.i.write("FREQ 10000000;*SAV 0;FREQ 5000")
        before = len(self.server.set_words())
        self.i.write("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 10MS;:INIT:CONT ON")
        deadline = time.time() + 10
        while len(self.server.set_words()) - before <= 6:
            self.assertLess(time.time(), deadline, "not more than one pass")
            time.sleep(0.02)
        self.assertEqual(self.i.query("STAT:OPER:COND?;:INIT:CONT?"), "8;1")
        self.i.write("ABOR")
        self.assertEqual(self.i.query("*OPC?;:INIT:CONT?"), "1;0")
        self.assertTrue(self.server.set_words()[-1].endswith("01 DE 99 99 19"), self.server.set_words()[-1])

    def test_the_status_byte_summarises_operation(self):
        self.i.write("*CLS;STAT:PRES;:STAT:OPER:ENAB 8;*SRE 128")
        self.assertEqual(int(self.i.query("*STB?")) & 0xC0, 0)
        self.i.write("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 50MS;:INIT")
        self.assertEqual(int(self.i.query("*STB?")) & 0xC0, 0xC0, "operation summary, and the request it enables")
        self.i.query("ABOR;:STAT:OPER?;*SRE 0;*OPC?")

    def test_the_error_queue_is_read_whole_or_by_codes(self):
        for command in ("FOO", "FREQ 1 VOLT", "*ESE 300"):
            self.i.write(command)
        self.assertEqual(self.i.query("SYST:ERR:COUN?"), "3")
        self.assertEqual(self.i.query("SYST:ERR:CODE?"), "-113")
        self.assertEqual(self.i.query("SYST:ERR:CODE:ALL?"), "-131,-222")
        self.assertEqual(self.i.query("SYST:ERR:ALL?"), '0,"No error"')
        self.i.write("FOO")
        self.i.write("*ESE 300")
        self.assertRegex(self.i.query("SYST:ERR:ALL?"), r'^-113,"Undefined header;FOO",-222,"Data out of range;[^"]*"$')
        self.assertEqual(self.i.query("SYST:ERR:CODE:ALL?"), "0")

    def test_lrn_gives_the_commands_that_restore_the_settings(self):
        self.i.write("FREQ 12345.5;FREQ:STAR 2KHZ;STOP 1.5KHZ;:SWE:STEP 100HZ;DWEL 25MS;SPAC LIN;DIR DOWN;COUN 7;"
                     ":TRIG:SOUR BUS;:FREQ:MODE SWE")
        learnt = self.i.query("*LRN?")
        self.i.write("*RST;FREQ 1000")
        self.i.write(learnt)
        self.assertEqual(codes(self.i), [])
        self.assertEqual(self.i.query("*LRN?"), learnt)
        self.assertEqual(self.i.query("FREQ?"), exact_hz(word_of("12345.5")))


class Operations(unittest.TestCase):
    def setUp(self):
        self.server = Server("-v")
        self.i = self.server.visa(timeout=5000)

    def tearDown(self):
        self.i.close()
        self.server.stop()

    def test_a_sweep_as_ondix1ctl_sweeps_and_opc_answers_when_it_ends(self):
        self.i.write("*SAV 0")
        before = len(self.server.set_words())
        start = time.time()
        self.assertEqual(self.i.query("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 5;DWEL 20MS;:INIT;*OPC?"), "1")
        self.assertGreaterEqual(time.time() - start, 0.08)
        words = [line.split("host->gen ")[1] for line in self.server.set_words()[before:]]
        self.assertEqual(words, ["01 C5 A7 00 00", "01 B7 D1 00 00", "01 A8 FB 00 00", "01 99 25 01 00",
                                 "01 8B 4F 01 00", "01 00 00 00 00"], "points, then back at the stored word")
        self.assertEqual(self.i.query("FREQ:MODE?"), "SWE")

    def test_output_off_and_on_on_the_bus(self):
        before = len(self.server.set_words())
        self.assertEqual(self.i.query("FREQ 1KHZ;OUTP OFF;FREQ 2KHZ;*OPC?"), "1")
        self.assertEqual(self.i.query("OUTP?;FREQ?"), "0;" + exact_hz(word_of(2000)))
        self.assertEqual(self.i.query("OUTP ON;*OPC?"), "1")
        words = [line.split("host->gen ")[1] for line in self.server.set_words()[before:]]
        self.assertEqual(words, ["01 C5 A7 00 00", "01 00 00 00 00", "01 8B 4F 01 00"],
                         "1 kHz, the word 0 for OFF, then the frequency set meanwhile at ON")
        self.assertIn(":OUTP 1", self.i.query("*LRN?"))
        self.assertEqual(codes(self.i), [])

    def test_lists_of_3_and_10000_points_on_the_bus(self):
        self.i.write("*SAV 0")
        stored = "01 00 00 00 00"
        before = len(self.server.set_words())
        self.assertEqual(self.i.query("LIST:FREQ 1KHZ,3000,2KHZ;DWEL 20MS,1MS,1MS;:FREQ:MODE LIST;:INIT;*OPC?"), "1")
        words = [line.split("host->gen ")[1] for line in self.server.set_words()[before:]]
        self.assertEqual(words, ["01 C5 A7 00 00", "01 51 F7 01 00", "01 8B 4F 01 00", stored])
        # A bad point: refused whole, with its number, and nothing sent.
        before = len(self.server.set_words())
        self.i.write("LIST:FREQ 1000,2000,-5")
        self.assertEqual(errors(self.i), ['-222,"Data out of range;point 3: \'-5\' is outside the range 0 to 49999991 Hz"'])
        self.assertEqual(self.i.query("LIST:FREQ:POIN?"), "3")
        self.assertEqual(len(self.server.set_words()), before)
        # 10,000 points, appended in messages of a few hundred each.
        hertz = [1000 + 7 * n for n in range(10000)]
        self.i.write("LIST:FREQ " + ",".join(map(str, hertz[:400])) + ";DWEL 0")
        for at in range(400, 10000, 400):
            self.i.write("LIST:FREQ:APP " + ",".join(map(str, hertz[at:at + 400])))
        self.assertEqual(self.i.query("LIST:FREQ:POIN?"), "10000")
        before = len(self.server.set_words())
        self.i.timeout = 300000  # a few milliseconds a point on the virtual bus, more under the sanitizers
        self.assertEqual(self.i.query("INIT;*OPC?"), "1")
        words = [line.split("host->gen ")[1] for line in self.server.set_words()[before:]]
        expected = [" ".join("%02X" % b for b in (1,) + tuple(word_of(h).to_bytes(4, "little"))) for h in hertz]
        self.assertEqual(words, expected + [stored], "every point in order, then the stored word")
        self.assertEqual(codes(self.i), [])

    def test_queries_are_served_between_points(self):
        # A dwell far longer than five queries take, even in the sanitizer build under load.
        self.i.write("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 2S;COUN INF;:INIT")
        start = time.time()
        for _ in range(5):
            self.i.query("FREQ?")
        self.assertLess(time.time() - start, 1.5, "no query waited for a point")
        self.i.write("FREQ 5000")
        self.assertEqual(codes(self.i), [-221])
        self.i.write("ABOR")
        self.assertEqual(self.i.query("*OPC?"), "1")

    def test_a_new_message_interrupts_a_pending_query(self):
        self.i.write("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 300MS;:INIT")
        self.i.write("*OPC?")  # not answered before the sweep ends
        self.i.write("FREQ:STAR 1500HZ")
        self.assertEqual(codes(self.i), [-410, -221])
        self.i.write("ABOR")
        self.assertEqual(self.i.query("*OPC?"), "1", "no stale answer is left behind")

    def test_a_query_left_without_its_line_end(self):
        s = self.server.raw()
        s.sendall(b"FREQ?")
        time.sleep(1.5)
        s.sendall(b"\nSYST:ERR?\n")
        self.assertTrue(s.recv(200).startswith(b'-420,"Query UNTERMINATED'))
        s.close()

    def test_the_log_has_a_line_per_connection_and_per_command(self):
        self.i.query("*IDN?")
        self.i.close()
        self.server.wait_for("disconnected 127.0.0.1:")
        log = self.server.log()
        self.assertRegex(log, r"connection from 127\.0\.0\.1:\d+")
        self.assertRegex(log, r"127\.0\.0\.1:\d+: \*IDN\?")
        self.assertRegex(log, r"disconnected 127\.0\.0\.1:\d+")
        self.i = self.server.visa()

    def test_what_a_client_sends_reaches_the_log_without_its_control_characters(self):
        s = self.server.raw()
        s.sendall(b"*IDN\x1b[2J\r?\n*IDN?\n")
        s.recv(100)
        s.close()
        self.server.wait_for(r"*IDN\x1B[2J\x0D?")
        log = self.server.log()
        self.assertIn(r"*IDN\x1B[2J\x0D?", log)
        self.assertNotIn("\x1b", log)


class Clients(unittest.TestCase):
    def test_eight_clients_each_get_their_own_answers(self):
        server = Server()
        failures, sets = [], 8 * 1000

        def client(n):
            i = server.visa(timeout=10000)
            rnd = random.Random(n)
            for _ in range(1000):
                hertz = rnd.randrange(0, 49999991)
                answer = i.query("FREQ %d;FREQ?" % hertz)
                if answer != exact_hz(word_of(hertz)):
                    failures.append((n, hertz, answer))
            i.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertEqual(len(server.set_words()), sets, "one set-word packet per set")
        server.stop()

    def test_at_the_cap_the_longest_idle_session_gives_way(self):
        server = Server()
        sockets = [server.raw("127.0.0.%d" % (1 + n % 2)) for n in range(32)]  # 16 from each of two peers
        for s in sockets:
            s.sendall(b"*IDN?\n")
            self.assertTrue(s.recv(100).startswith(b"Ondix,"))
            time.sleep(0.01)
        extra = server.raw("127.0.0.3")
        extra.sendall(b"*IDN?\n")
        self.assertTrue(extra.recv(100).startswith(b"Ondix,"), "the 33rd is served")
        self.assertEqual(sockets[0].recv(100), b"", "the one idle the longest was closed for it")
        self.assertIn("its place goes to", server.log())
        for s in sockets[1:] + [extra]:
            s.close()
        server.stop()

    def test_at_the_cap_with_every_session_busy_a_new_client_is_refused(self):
        server = Server("-v")  # the log shows each *WAI taken
        sockets = [server.raw("127.0.0.%d" % (1 + n % 2)) for n in range(32)]
        sockets[0].sendall(b"FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 1S;:INIT\n")
        server.wait_for("sweep started")
        for s in sockets:
            s.sendall(b"*WAI;*IDN?\n")  # each waits for the sweep to end
        server.wait_for(": *WAI", 32)
        extra = server.raw("127.0.0.3")
        self.assertEqual(extra.recv(100), b"", "refused: nobody is idle")
        self.assertIn("32 connections are open and busy", server.log())
        for s in sockets:
            self.assertTrue(s.recv(100).startswith(b"Ondix,"), "the waiting ones are answered")
            s.close()
        server.stop()

    def test_a_client_that_half_closes_still_gets_every_answer(self):
        server = Server()
        for data, expected in [(b"*IDN?\n" * 1000, 1000), (b"FREQ 1000;*OPC?\n*IDN?", 2),
                               (b"FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 100MS;:INIT;*OPC?\n", 1)]:
            s = server.raw()
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)  # as printf ... | nc -N does
            answer = read_to_end(s)
            self.assertEqual(answer.count(b"\n"), expected, data[:40])
            s.close()
        server.stop()

    def test_idle_and_slow_clients_give_up_their_slot(self):
        server = Server("--idle-timeout", "1")
        idle, slow = server.raw(), server.raw()
        idle.sendall(b"*IDN")  # a message it never ends
        for byte in b"*IDN?":
            slow.sendall(bytes([byte]))  # one byte at a time, never a line end
            time.sleep(0.3)
        time.sleep(1.2)
        for s in (idle, slow):
            self.assertEqual(s.recv(100), b"", "closed after the idle time-out")
        self.assertIn("no complete message for 1 s", server.log())
        server.stop()


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def ask(self, s, data):
        s.sendall(data)
        s.sendall(b"\nSYST:ERR?\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(4096)
            self.assertTrue(chunk, "the server closed the session")
            answer += chunk
        return answer

    def test_a_long_line_is_refused_and_discarded(self):
        s = self.server.raw()
        self.assertTrue(self.ask(s, b"FREQ 1" + b"0" * 5000).startswith(b'-363,"Input buffer overrun'))
        s.sendall(b"*IDN?\n")
        self.assertTrue(s.recv(100).startswith(b"Ondix,"), "the session goes on")

    def test_garbage_gives_errors_and_the_server_goes_on(self):
        s = self.server.raw()
        for data in [b"FREQ\x00 1000", b"FREQ \xff\xfe", b"\xc3\x28FREQ?", b"\x1b[2J", b"\x80" * 300]:
            self.assertTrue(self.ask(s, data).startswith(b'-101,"Invalid character'), data)
        rnd = random.Random(7)
        for _ in range(300):
            s.sendall(bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 200))).replace(b"\n", b" ") + b"\n")
        s.sendall(b"*CLS;*IDN?\n")
        answer = b""
        while b"Ondix," not in answer:
            chunk = s.recv(65536)
            self.assertTrue(chunk)
            answer += chunk

    def test_a_client_that_never_reads_cannot_grow_the_server(self):
        rss = self.server.rss
        before = rss()
        s = self.server.raw()
        s.setblocking(False)
        sent = 0
        deadline = time.time() + 5
        while time.time() < deadline and sent < 50 * 1024 * 1024:
            try:
                sent += s.send(b"*IDN?;*IDN?;*IDN?;*IDN?\n" * 1000)
            except BlockingIOError:
                time.sleep(0.01)
        self.assertLess(sent, 50 * 1024 * 1024, "the server stopped taking input")
        self.assertLess(rss() - before, 8 * 1024, "kilobytes grown")
        s.close()
        other = self.server.visa()
        self.assertTrue(other.query("*IDN?").startswith("Ondix,"), "the others are still served")
        other.close()


# A server that an attack holds does not answer at all; one that is only loaded (a sanitizer
# build beside other tests) answers late. Tests tell the two apart with this bound, far above any
# load; how fast the server stays under attack is the benchmarks' to say.
FROZEN = 2.0


def round_trip(instrument, query="*IDN?", count=20):
    """The median time of `count` queries, in seconds."""
    times = []
    for _ in range(count):
        start = time.perf_counter()
        instrument.query(query)
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def flood(sock, data, most, seconds=5):
    """Sends `data` again and again without reading, until the peer takes no more (its buffers and
    ours are full), `most` bytes have gone, or the time is up; the bytes sent."""
    sock.setblocking(False)
    sent, stuck, rest = 0, None, b""
    deadline = time.time() + seconds
    while time.time() < deadline and sent < most:
        try:
            rest = rest or data  # a send may take part of it: the rest goes first
            n = sock.send(rest)
            sent, rest, stuck = sent + n, rest[n:], None
        except BlockingIOError:
            stuck = stuck or time.time()
            if time.time() - stuck > 0.5:
                break  # nothing taken for half a second: the peer reads no more
            time.sleep(0.01)
    return sent


class Attacks(unittest.TestCase):
    """What a hostile client on the lab network can do to the raw socket, and what it cannot."""

    def test_pipelined_messages_wait_in_the_socket_and_none_is_lost(self):
        server = Server()
        i = server.visa(timeout=20000)
        for n in range(100):
            i.write("FREQ %d;*OPC?" % (1000 + n))  # nothing read until all are sent
        self.assertEqual([i.read() for _ in range(100)], ["1"] * 100)
        self.assertEqual(codes(i), [], "none refused")
        self.assertEqual(i.query("FREQ?"), exact_hz(word_of(1099)))
        self.assertTrue(server.set_words()[-1].endswith(" ".join("%02X" % b for b in word_of(1099).to_bytes(4, "little"))),
                        server.set_words()[-1])
        i.close()
        server.stop()

    def test_one_peer_cannot_take_every_session(self):
        server = Server("-v")
        busy = [server.raw("127.0.0.2") for _ in range(16)]
        busy[0].sendall(b"FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 1S;:INIT\n")
        server.wait_for("sweep started")
        for s in busy:
            s.sendall(b"*WAI;*IDN?\n")
        server.wait_for(": *WAI", 16)
        more = server.raw("127.0.0.2")
        self.assertEqual(more.recv(100), b"", "a 17th from the same peer is refused")
        self.assertIn("16 connections from 127.0.0.2 are open and busy", server.log())
        other = server.raw("127.0.0.3")
        other.sendall(b"SYST:ERR?\n")
        self.assertEqual(read_lines(other, 1), [b'0,"No error"'], "another peer is served")
        for s in busy:
            s.close()
        server.stop()

    def test_a_peer_that_takes_none_of_its_answers_is_let_go_and_the_others_are_served(self):
        server = Server("--idle-timeout", "2")
        alone = server.visa()
        before = server.rss()
        stalled = server.raw()
        sent = flood(stalled, b"*LRN?\n" * 2000, 20 * 1024 * 1024)
        self.assertLess(sent, 20 * 1024 * 1024, "the server stopped reading it")
        during = round_trip(alone)
        self.assertLess(server.rss() - before, 16 * 1024, "kilobytes grown")
        server.wait_for("took none of its output for 2 s", timeout=20)
        self.assertLess(during, FROZEN, "the others are served")
        stalled.close()
        alone.close()
        server.stop()


class Device(unittest.TestCase):
    def test_unplugged_and_plugged_back_while_clients_are_connected(self):
        server = Server()
        i, j = server.visa(timeout=500), server.visa(timeout=500)
        self.assertEqual(i.query("FREQ 1000;*OPC?"), "1")
        server.signal(signal.SIGUSR1)
        server.wait_for("generator lost")  # noticed while idle
        i.write("FREQ 2000")
        with self.assertRaises(pyvisa.errors.VisaIOError):
            j.query("FREQ?")  # a query that needs the generator answers nothing
        self.assertEqual(codes(i), [-241])
        self.assertEqual(codes(j), [-241])
        self.assertTrue(j.query("*IDN?").startswith("Ondix,"))
        server.signal(signal.SIGUSR2)
        back = time.time()
        while True:
            i.write("*CLS;FREQ 3000")
            if not codes(i):
                break
            self.assertLess(time.time() - back, 5.0, "not found again while idle")
            time.sleep(0.05)
        self.assertEqual(j.query("FREQ?"), exact_hz(word_of(3000)))
        self.assertIn("generator lost", server.log())
        i.close()
        j.close()
        server.stop()

    def test_an_unplug_during_a_sweep_completes_its_opc_with_an_error(self):
        # IEEE 488.2's *OPC?: nothing is pending any more once the sweep has ended, however.
        server = Server()
        s = server.raw()
        s.sendall(b"FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 50MS;COUN INF;:INIT\n*OPC?\n")
        server.wait_for("sweep started")
        server.signal(signal.SIGUSR1)
        server.wait_for("sweep ended: the generator failed")
        self.assertEqual(read_lines(s, 1), [b"1"])
        s.sendall(b"SYST:ERR?\n")
        first = read_lines(s, 1)[0]
        self.assertTrue(first.startswith(b'-241,"Hardware missing'), first)
        server.signal(signal.SIGUSR2)
        s.close()
        server.stop()

    def test_a_replug_while_idle_is_noticed_and_the_output_is_read_again(self):
        server = Server()
        i = server.visa()
        i.write("FREQ 1000;*SAV 0;FREQ 5000")
        self.assertEqual(i.query("FREQ?"), exact_hz(word_of(5000)))
        server.signal(signal.SIGUSR1)
        server.wait_for("generator lost")
        server.signal(signal.SIGUSR2)
        server.wait_for("generator back at")
        self.assertEqual(i.query("FREQ?"), exact_hz(word_of(1000)), "a generator starts at its stored word")
        self.assertEqual(i.query("FREQ 6000;*OPC?"), "1")
        self.assertEqual(codes(i), [])
        i.close()
        server.stop()

    def test_a_long_message_of_stores_writes_the_registers_once(self):
        server = Server()
        s = server.raw()
        line = b";".join([b"*SAV 0"] * 585)  # just under the 4 KiB a message may have
        s.sendall(b"FREQ 1000\n" + line + b"\n*OPC?\n")
        self.assertEqual(s.recv(100), b"1\n")
        writes = [line for line in server.log().splitlines() if " host->gen 03 " in line]
        self.assertEqual(len(writes), 4, "one store of four registers; the rest found them holding the word")
        s.close()
        server.stop()

    def test_nothing_queued_runs_after_sigterm(self):
        server = Server("-v")  # the log shows the *WAI taken
        i = server.visa()
        i.write("FREQ 10000000;*SAV 0")
        i.write("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 100MS;COUN INF;:INIT")
        i.write("*WAI;:FREQ:MODE CW;:FREQ 7MHZ;*SAV 0")
        server.wait_for(": *WAI")
        self.assertEqual(server.stop(), 0)
        log = server.log()
        self.assertNotIn("host->gen 03", log[log.index("stopping on SIGTERM"):], "no register written after the stop")
        with open(server.state) as f:
            self.assertIn("51 DE", f.read(), "the stored frequency is still 10 MHz")

    def test_sighup_ends_the_sweep_and_restores_as_sigterm_does(self):
        server = Server()
        i = server.visa()
        i.write("FREQ 10000000;*SAV 0;FREQ 1000")
        i.write("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 100MS;COUN INF;:INIT")
        server.wait_for("sweep started")
        server.signal(signal.SIGHUP)
        self.assertEqual(server.process.wait(timeout=10), 0)
        self.assertTrue(server.set_words()[-1].endswith("01 DE 99 99 19"), server.set_words()[-1])
        self.assertIn("stopping on SIGHUP", server.log())

    def test_a_serial_with_control_characters_reaches_no_client_raw(self):
        server = Server(virtual_args=("--serial", "SN\r\n7,\x1b[2J"))
        s = server.raw()
        s.sendall(b"*IDN?\n*IDN?\n")
        answers = read_lines(s, 2)
        self.assertRegex(answers[0].decode(), r"^Ondix,Ondix-1,SN\?\?7_\?\[2J,\d+\.\d+\.\d+$")
        self.assertEqual(answers[0], answers[1], "no answer one behind")
        s.close()
        server.stop()

    def test_sigterm_ends_the_sweep_and_leaves_the_stored_frequency(self):
        server = Server()
        i = server.visa()
        i.write("FREQ 10000000;*SAV 0;FREQ 1000")
        i.write("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 100MS;COUN INF;:INIT")
        server.wait_for("sweep started")
        self.assertEqual(server.stop(), 0)
        self.assertTrue(server.set_words()[-1].endswith("01 DE 99 99 19"), server.set_words()[-1])
        self.assertIn("stopping on SIGTERM", server.log())

    def test_self_test_without_the_generator_answers_and_says_so(self):
        server = Server()
        s = server.raw()
        server.signal(signal.SIGUSR1)
        server.wait_for("generator lost")
        s.sendall(b"*TST?;*IDN?\nSTAT:QUES:COND?\n")
        lines = read_lines(s, 2)
        self.assertRegex(lines[0].decode(), r"^1;Ondix,Ondix-1,")
        self.assertEqual(lines[1], b"512", "generator missing")
        server.signal(signal.SIGUSR2)
        s.close()
        server.stop()

    def test_without_a_generator_it_still_serves(self):
        port = free_port()
        log = open(os.path.join(WORK, "alone-%d" % next(INSTANCES)), "a")
        process = subprocess.Popen([CTL, "serve", "--listen", "127.0.0.1:%d" % port, "--no-vxi11", "--no-web", "--no-hislip"],
                                   stdout=subprocess.DEVNULL, stderr=log, text=True)
        self.addCleanup(process.kill)
        deadline = time.time() + 10
        while "listening on" not in read_text(log.name):
            self.assertIsNone(process.poll(), "the server ended")
            self.assertLess(time.time(), deadline, "the server did not start")
            time.sleep(0.02)
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"*IDN?;FREQ 1000\nSYST:ERR?\n")
        answer = b""
        while answer.count(b"\n") < 2:
            answer += s.recv(200)
        self.assertIn(b'-241,"Hardware missing', answer)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=5), 0)


class Network(unittest.TestCase):
    def test_a_non_loopback_address_needs_allow(self):
        result = subprocess.run([CTL, "serve", "--listen", "0.0.0.0:%d" % free_port()], capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn("needs --allow", result.stderr)

    def test_connections_from_outside_the_allowed_networks_are_closed(self):
        address = next((a for a in subprocess.check_output(["hostname", "-I"], text=True).split()
                        if re.match(r"^\d+\.\d+\.\d+\.\d+$", a) and not a.startswith("127.")), None)
        if address is None:
            self.skipTest("no address but loopback on this machine")
        for allow, allowed in [("198.51.100.0/24", False), (address + "/32", True)]:
            server = Server("--allow", allow, listen="0.0.0.0:{port}")
            port = int(server.listen.rsplit(":", 1)[1])
            s = socket.create_connection((address, port), source_address=(address, 0), timeout=3)
            try:
                s.sendall(b"*IDN?\n")
                answer = s.recv(100)
            except ConnectionResetError:
                answer = b""
            self.assertEqual(answer.startswith(b"Ondix,"), allowed, allow)
            s.close()
            local = socket.create_connection(("127.0.0.1", port))
            local.sendall(b"*IDN?\n")
            self.assertTrue(local.recv(100).startswith(b"Ondix,"), "loopback is always let in")
            local.close()
            if not allowed:
                self.assertIn("refused %s" % address, server.log())
            server.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
