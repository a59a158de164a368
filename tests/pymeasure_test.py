#!/usr/bin/python3
"""The PyMeasure instrument class (clients/python/ondix1_pymeasure.py), first against PyMeasure's
own expected_protocol, then against `ondix1ctl serve` over the virtual generator through the raw
socket, VXI-11 and HiSLIP. PyMeasure 0.14 and pyvisa-py 0.7 are Debian 13's (see
debian13_python.sh).

Usage: pymeasure_test.py ONDIX1-VIRTUAL ONDIX1CTL   (with Debian 13's Python packages on PYTHONPATH)
"""
import math
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients", "python"))

import pymeasure  # noqa: E402
from pymeasure.test import expected_protocol  # noqa: E402

import scpi_test  # noqa: E402  (takes the programs' paths from the command line)
from scpi_test import Server, exact_hz, word_of  # noqa: E402
from ondix1_pymeasure import Ondix1, Ondix1Error  # noqa: E402

LIMIT = (b"FREQ? MAX", b"49999991")  # asked as the instrument is made
NO_ERROR = (b"SYST:ERR?", b'0,"No error"')


class Protocol(unittest.TestCase):
    """What each property and method sends and how it reads the answer, without a server."""

    def test_settings_are_sent_as_the_generator_takes_them(self):
        cases = [
            # property, value, command sent
            ("frequency", 1000.5, b"FREQ 1000.5"),
            ("frequency", 12345678.901234567, b"FREQ 12345678.901234567"),  # every digit kept
            ("output_enabled", False, b"OUTP 0"),
            ("frequency_mode", "LIST", b"FREQ:MODE LIST"),
            ("frequency_mode", "FIXED", b"FREQ:MODE CW"),
            ("sweep_points", 11, b"SWE:POIN 11"),
            ("sweep_count", math.inf, b"SWE:COUN INF"),
            ("sweep_spacing", "LOG", b"SWE:SPAC LOG"),
            ("list_frequencies", [1e3, 2e3, 3.5e3], b"LIST:FREQ 1000.0,2000.0,3500.0"),
            ("list_dwells", [0.01], b"LIST:DWEL 0.01"),
            ("trigger_source", "BUS", b"TRIG:SOUR BUS"),
            ("list_trigger_source", "BUS", b"LIST:TRIG:SOUR BUS"),
        ]
        for name, value, command in cases:
            with self.subTest(name=name, value=value):
                with expected_protocol(Ondix1, [LIMIT, (command, None), NO_ERROR]) as gen:
                    setattr(gen, name, value)

    def test_answers_are_read_as_their_types(self):
        cases = [
            ("frequency", b"999.9841714315116405487060546875", 999.9841714315116),
            ("frequency_exact", b"999.9841714315116405487060546875", "999.9841714315116405487060546875"),
            ("output_enabled", b"1", True),
            ("frequency_mode", b"SWE", "SWEEP"),
            ("sweep_count", b"9.9E37", math.inf),
            ("list_count", b"3", 3),
            ("list_frequencies", b"1000", [1000.0]),
            ("list_dwells", b"0.001,0.002", [0.001, 0.002]),
        ]
        queries = {"frequency": b"FREQ?", "frequency_exact": b"FREQ?", "output_enabled": b"OUTP?",
                   "frequency_mode": b"FREQ:MODE?", "sweep_count": b"SWE:COUN?", "list_count": b"LIST:COUN?",
                   "list_frequencies": b"LIST:FREQ?", "list_dwells": b"LIST:DWEL?"}
        for name, answer, value in cases:
            with self.subTest(name=name):
                with expected_protocol(Ondix1, [LIMIT, (queries[name], answer)]) as gen:
                    self.assertEqual(getattr(gen, name), value)

    def test_the_limits_are_the_clocks_and_a_value_beyond_is_never_sent(self):
        with expected_protocol(Ondix1, [(b"FREQ? MAX", b"33333328")]) as gen:
            for name in ("frequency", "sweep_start", "sweep_stop"):
                with self.assertRaises(ValueError):
                    setattr(gen, name, 40e6)  # within a 100 MHz clock's, beyond a 66 MHz one's
            with self.assertRaises(ValueError):
                gen.sweep_points = 1

    def test_a_refused_setting_raises_with_the_generators_errors(self):
        with expected_protocol(Ondix1, [LIMIT, (b"SWE:POIN 5", None),
                                        (b"SYST:ERR?", b'-221,"Settings conflict;a sweep is running"'),
                                        NO_ERROR]) as gen:
            with self.assertRaises(Ondix1Error) as refused:
                gen.sweep_points = 5
            self.assertEqual(refused.exception.errors, [(-221, "Settings conflict;a sweep is running")])

    def test_the_methods(self):
        cases = [("store", b"*SAV 0", True), ("recall", b"*RCL 0", True), ("initiate", b"INIT", True),
                 ("abort", b"ABOR", False), ("trigger", b"*TRG", False)]
        for method, command, checked in cases:
            with self.subTest(method=method):
                with expected_protocol(Ondix1, [LIMIT, (command, None)] + ([NO_ERROR] if checked else [])) as gen:
                    getattr(gen, method)()


class Live(unittest.TestCase):
    """The class against the gateway, through each of its resources."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(vxi11=True, hislip=True)
        cls.resources = {
            "raw socket": "TCPIP::127.0.0.1::%d::SOCKET" % cls.server.port,
            "VXI-11": "TCPIP::127.0.0.1::inst0::INSTR",
            "HiSLIP": "TCPIP::127.0.0.1::hislip0,%d::INSTR" % cls.server.hislip,
        }

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_a_list_run_through_each_resource(self):
        self.assertEqual(pymeasure.__version__.split(".")[:2], ["0", "14"], "Debian 13's PyMeasure")
        for via, resource in self.resources.items():
            with self.subTest(via=via):
                gen = Ondix1(resource, visa_library="@py")
                try:
                    with self.assertRaises(ValueError):
                        gen.frequency = 50e6  # beyond the 100 MHz clock's highest
                    gen.frequency = 1000
                    self.assertEqual(gen.frequency_exact, exact_hz(word_of(1000)))
                    before = len(self.server.set_words())
                    gen.list_frequencies = [1e3, 2e3, 3e3]
                    gen.list_dwells = [0.005]
                    gen.frequency_mode = "LIST"
                    gen.initiate()
                    self.assertEqual(gen.complete, "1")  # *OPC? answers once the list has ended
                    self.assertEqual(len(self.server.set_words()) - before, 4, "three points and the output back")
                    self.assertEqual(gen.check_errors(), [])
                    # Refused by the generator, not by the class: the list's points and dwells.
                    gen.list_dwells = [0.005, 0.005]
                    with self.assertRaises(Ondix1Error) as refused:
                        gen.initiate()
                    self.assertIn("-221", str(refused.exception))
                    gen.reset()
                finally:
                    gen.shutdown()


if __name__ == "__main__":
    unittest.main(verbosity=2)
