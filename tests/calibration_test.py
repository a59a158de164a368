#!/usr/bin/env python3
"""Clock corrections end to end: ondix1ctl calibrate (--ppm, --measured, --clear), the words
sent and the exact outputs shown under a correction by every command, and two generators with
corrections of their own in one server. Every expected value is worked out here in exact
fractions.

Usage: calibration_test.py ONDIX1_VIRTUAL ONDIX1CTL [TESTS...]"""

import json
import math
import os
import re
import socket
import subprocess
import unittest
import urllib.request
from fractions import Fraction

import scpi_test  # takes the programs from the arguments
from hislip_raw import message, raw_session, receive
from scpi_test import Server, read_lines

# HzPerStep of each model: significand / 2^shift.
STEPS = {"d": Fraction(6249999, 2**28), "P": Fraction(9999999, 2**29), "B": Fraction(16666749, 2**30)}


def step(model, ppm="0"):
    return STEPS[model] * (1 + Fraction(ppm) / 10**6)


def word(hertz, step_hz):
    return math.floor(Fraction(hertz) / step_hz)


def exact(value):
    """A fraction whose denominator has no prime but 2 and 5, written out whole, no trailing zeros."""
    places = 0
    while (value * 10**places).denominator != 1:
        places += 1
    digits = str((value * 10**places).numerator).rjust(places + 1, "0")
    text = digits[:len(digits) - places] + ("." + digits[len(digits) - places:] if places else "")
    return text.rstrip("0").rstrip(".") if places else text


def ppm_of(measured, stored_word, model):
    """10^6 (measured / nominal output - 1) to six decimals, halves to even, as text."""
    parts = round((Fraction(measured) / (stored_word * STEPS[model]) - 1) * 10**12)
    sign = "-" if parts < 0 else "+"
    whole, fraction = divmod(abs(parts), 10**6)
    return "0" if parts == 0 else (sign + str(whole) + ("." + str(fraction).rjust(6, "0")).rstrip("0").rstrip("."))


class CommandLine(unittest.TestCase):
    """One generator with a serial, a calibration file of the test's own."""

    def setUp(self):
        self.work = os.path.join(scpi_test.WORK, self.id().rsplit(".", 1)[-1])
        os.makedirs(self.work)
        self.state = os.path.join(self.work, "state")
        self.file = os.path.join(self.work, "etc", "calibration.conf")

    def run_ctl(self, *args, status=0, calibration=None):
        out = subprocess.run([scpi_test.VIRTUAL, "--bus-log", "--state", self.state, "-m", "d", "--serial", "SN-A",
                              "--", scpi_test.CTL, "--calibration", calibration or self.file, *args],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, status, out.stderr)
        return out

    def json_of(self, *args):
        return json.loads(self.run_ctl("--json", *args).stdout)

    def sets(self, out):
        return [int("".join(reversed(m.group(1).split())), 16)
                for m in re.finditer(r"host->gen 01((?: [0-9A-F]{2}){4})$", out.stderr, re.M)]

    def test_a_correction_in_ppm_converts_every_command_exactly(self):
        shown = self.json_of("calibrate", "--ppm", "12.5")
        self.assertEqual((shown["key"], shown["correction_ppm"]), ("serial SN-A", "+12.5"))
        self.assertEqual(shown["step_hz"], exact(step("d", "12.5")))
        with open(self.file) as f:
            self.assertIn("serial SN-A = +12.5\n", f.read())

        corrected = step("d", "12.5")
        expected = word(10**7, corrected)
        self.assertNotEqual(expected, word(10**7, STEPS["d"]), "the correction moves this word")
        out = self.run_ctl("--json", "set", "10MHz")
        self.assertEqual(self.sets(out), [expected])
        self.assertEqual(json.loads(out.stdout)["exact_hz"], exact(expected * corrected))
        got = self.json_of("get")
        self.assertEqual((got["word"], got["exact_hz"]), ("0x%08X" % expected, exact(expected * corrected)))
        self.assertEqual(got["stored_hz"], str(math.ceil(expected * corrected)))
        info = self.json_of("info")
        self.assertEqual(info["correction_ppm"], "+12.5")
        self.assertEqual(info["max_hz"], math.ceil(2**31 * corrected) - 1)
        listed = self.json_of("list")
        self.assertEqual(listed[0]["correction_ppm"], "+12.5")
        table = self.run_ctl("list").stdout.splitlines()
        self.assertTrue(re.search(r"SERVED AS +CORRECTION$", table[0]) and table[1].endswith("+12.5 ppm"), table)

        # A sweep's points and its CSV, at the corrected step.
        out = self.run_ctl("sweep", "1000", "20000000", "--points", "3", "--dwell", "0", "--csv", "-")
        points = [line.split(",") for line in out.stdout.splitlines()[1:]]
        words = [word(f, corrected) for f in (1000, Fraction(20000000 + 1000, 2), 20000000)]
        self.assertEqual([int(p[2], 16) for p in points], words)
        self.assertEqual([p[3] for p in points], [exact(w * corrected) for w in words])
        self.assertEqual(self.sets(out), words + [expected], "the points, then the stored word back")

    def test_a_measured_output_gives_the_correction_and_clear_takes_it_away(self):
        self.run_ctl("set", "1000")
        stored = word(1000, STEPS["d"])
        for measured in ("1000.0123", "999.9712345678"):
            with self.subTest(measured=measured):
                shown = self.json_of("calibrate", "--measured", measured)
                ppm = ppm_of(measured, stored, "d")
                self.assertEqual(shown["correction_ppm"], ppm)
                self.assertEqual(shown["nominal_hz"], exact(stored * STEPS["d"]))
                self.assertEqual(shown["exact_hz"], exact(stored * step("d", ppm)))
                self.assertLess(abs(Fraction(shown["exact_hz"]) - Fraction(measured)), Fraction(1, 10**6),
                                "the corrected output is the one measured, to the correction's rounding")
        out = self.run_ctl("calibrate", "--measured", "1002", status=2)
        self.assertIn("more than 1000 ppm", out.stderr)
        self.assertEqual(self.sets(out), [], "nothing is sent")

        cleared = self.json_of("calibrate", "--clear")
        self.assertEqual((cleared["cleared"], cleared["correction_ppm"]), (True, "0"))
        self.assertFalse(self.json_of("calibrate", "--clear")["cleared"])
        self.assertEqual(self.sets(self.run_ctl("set", "10MHz")), [word(10**7, STEPS["d"])], "nominal again")

    def test_what_cannot_be_a_correction_is_refused_and_nothing_is_written(self):
        for args, says in ((("--ppm", "1000.5"), "outside the correction's range"),
                           (("--ppm", "1.0000001"), "at most 6 decimals"),
                           (("--ppm", "1", "--clear"), "excludes")):
            with self.subTest(args=args):
                out = self.run_ctl("calibrate", *args, status=2)
                self.assertIn(says, out.stderr)
                self.assertFalse(os.path.exists(self.file))
        os.makedirs(os.path.dirname(self.file))
        with open(self.file, "w") as f:
            f.write("serial SN-A = +12.5\nSN-B = 3\n")
        out = self.run_ctl("set", "1000", status=2)
        self.assertIn("calibration.conf line 2 ('SN-B = 3')", out.stderr)
        self.assertEqual(self.sets(out), [], "a bad file sends nothing")

    def test_a_calibration_file_that_is_no_file_is_refused_at_once(self):
        fifo = os.path.join(self.work, "fifo")
        os.mkfifo(fifo)
        big = os.path.join(self.work, "big.conf")
        with open(big, "w") as f:
            f.write("# padding\n" * 200000)
        for path, says in ((fifo, "it is a FIFO, not a file"), ("/dev/zero", "it is a character device"),
                           (self.work, "it is a directory"), (big, "larger than 1024 KiB")):
            with self.subTest(path=path):
                # A FIFO with no writer would hold an open() that blocks: the time-outs say so.
                out = self.run_ctl("set", "1000", status=2, calibration=path)
                self.assertIn(says, out.stderr)
                self.assertEqual(self.sets(out), [], "nothing sent")
                out = subprocess.run([scpi_test.CTL, "--calibration", path, "serve", "--listen", "127.0.0.1:0",
                                      "--no-vxi11", "--no-hislip", "--no-web"],
                                     capture_output=True, text=True, timeout=20, stdin=subprocess.DEVNULL)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertIn(says, out.stderr)


def raw_query(port, message):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(message.encode() + b"\n")
        return read_lines(s, 1)[0].decode()


class OneServer(unittest.TestCase):
    """Two generators, 100 and 80 MHz, each with a correction of its own from the service's file."""

    def test_two_generators_with_their_own_corrections(self):
        path = os.path.join(scpi_test.WORK, "served.conf")
        with open(path, "w") as f:
            f.write("# as an administrator keeps it\nserial SN-A = +12.5\npath 1-2 = -3.25\n")
        server = Server("--calibration", path, web=True, virtual_args=("-m", "d", "-m", "P", "--serial", "SN-A"))
        try:
            server.wait_for("inst1 (1-2): ")
            # Each instrument takes its generator on its own device thread: the line comes when it does.
            server.wait_for("inst0: generator at 1-1 (serial SN-A): model 100 MHz, clock correction +12.5 ppm")
            for n, (model, ppm, path_) in enumerate((("d", "12.5", "1-1"), ("P", "-3.25", "1-2"))):
                with self.subTest(instrument=n):
                    port = server.port + n
                    corrected = step(model, ppm)
                    self.assertEqual(raw_query(port, "ROSC:CORR?"), ("+" if ppm[0] != "-" else "") + ppm)
                    self.assertEqual(raw_query(port, "FREQ 10000000;*OPC?"), "1")
                    w = word(10**7, corrected)
                    self.assertTrue(any(line.endswith(" %s host->gen 01 %s" % (path_, " ".join("%02X" % b for b in w.to_bytes(4, "little"))))
                                        for line in server.log().splitlines()), "the corrected word on its own bus")
                    self.assertEqual(raw_query(port, "FREQ?"), exact(w * corrected))
                    self.assertEqual(raw_query(port, "FREQ? MAX"), str(math.ceil(2**31 * corrected) - 1))
                    listed = json.load(urllib.request.urlopen(server.web + "api/instruments", timeout=5))
                    self.assertEqual(listed[n]["correction_ppm"], ("+" if ppm[0] != "-" else "") + ppm)
                    self.assertEqual(listed[n]["hz"], exact(w * corrected))
            # A client may not set it: what every user of the generator gets is the administrator's.
            self.assertEqual(raw_query(server.port + 1, "ROSC:CORR 1000;:SYST:ERR?").split(";")[0],
                             '-203,"Command protected')
            self.assertEqual(raw_query(server.port + 1, "ROSC:CORR?"), "-3.25", "unchanged")
        finally:
            server.stop()

    def test_a_calibration_station_sets_a_correction_while_it_holds_the_lock(self):
        server = Server("--allow-calibration", hislip=True, virtual_args=("-m", "d", "-m", "P"))
        try:
            server.wait_for("inst1 (1-2): ")
            self.assertEqual(raw_query(server.port + 1, "ROSC:CORR 0.5;:SYST:ERR?").split(";")[0],
                             '-203,"Command protected', "not without the lock")
            sync, asynchronous = raw_session(server.hislip, sub_address=b"hislip1")
            asynchronous.sendall(message(4, 1, 1000))  # AsyncLock, exclusive
            self.assertEqual(receive(asynchronous)[:2], (5, 1))
            # For this instrument only, and sending nothing.
            before = len(server.set_words())
            sync.sendall(message(7, 0, 0xFFFFFF00, b"ROSC:CORR -3.25;:FREQ?\n"))
            self.assertEqual(receive(sync)[3].decode().strip(), exact(0 * STEPS["P"]))
            self.assertEqual(len(server.set_words()), before)
            self.assertEqual(raw_query(server.port, "ROSC:CORR?"), "0")
            server.wait_for("clock correction -3.25 ppm, set by 127.0.0.1:")
            sync.close()
            asynchronous.close()
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
