#!/usr/bin/python3
"""ondix1-tango without a database, over two virtual generators, driven by PyTango as a Tango
client would: attributes with their units and limits, commands, State through every state, change
events from another transport, the instrument's lock held over VXI-11, and a stopped subscriber.

Usage: tango_test.py ONDIX1_VIRTUAL ONDIX1_TANGO [TESTS...]
Run in a network namespace of its own (VXI-11's portmapper takes port 111)."""

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import pyvisa
import tango

VIRTUAL, TANGO_SERVER = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
from tango_run import WORK, Popen, free_port, until  # noqa: E402


def exact_hz(word, significand=6249999, shift=28):
    """word * m / 2^s written out exactly: the output of a word at 100 MHz."""
    whole, fraction = divmod(word * significand * 5**shift, 10**shift)
    return ("%d.%0*d" % (whole, shift, fraction)).rstrip("0").rstrip(".")


def word_of(hertz, significand=6249999, shift=28):
    return hertz * 2**shift // significand


class Gateway:
    """ondix1-virtual with two generators running ondix1-tango, its bus log in a file of its own."""

    def __init__(self, devices=("lab/dds/1", "lab/dds/2"), database=None,
                 generators=("-m", "d", "-m", "P", "--serial", "SN-A", "--serial", "SN-B"), serve=()):
        self.raw = free_port()
        self.orb = free_port()
        self.log_path = os.path.join(WORK, "log-%d" % self.orb)
        log = open(self.log_path, "a")
        self.process = Popen(
            [VIRTUAL, "--bus-log", *generators, "--",
             TANGO_SERVER, *serve, "--listen", "127.0.0.1:%d" % self.raw, "--no-web", "--no-hislip", "test",
             "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % self.orb,
             *(["-file=" + database] if database else ["-nodb", "-dlist", ",".join(devices)])],
            stdout=log, stderr=log)
        until(lambda: "ondix1-tango: ready" in self.log() or self.process.poll() is not None, "the server's start")
        if self.process.poll() is not None:
            raise RuntimeError("the server did not start:\n" + self.log())
        self.wait_for("VXI-11 on port")

    def device(self, name="lab/dds/1"):
        """The device, once it answers: a loaded machine may take a while to let its first client in."""
        device = tango.DeviceProxy("tango://127.0.0.1:%d/%s#dbase=no" % (self.orb, name))

        def answers():
            try:
                device.ping()
                return True
            except tango.DevFailed:
                return False

        until(answers, name + " answering")
        return device

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for(self, text, count=1):
        until(lambda: self.log().count(text) >= count, text)

    def set_words(self, path):
        return [line.split("host->gen 01 ")[1] for line in self.log().splitlines()
                if re.search(r" %s host->gen 01( [0-9A-F]{2}){4}$" % re.escape(path), line)]

    def raw_query(self, message, port=None):
        with socket.create_connection(("127.0.0.1", port or self.raw), timeout=5) as s:
            s.sendall(message.encode() + b"\n")
            received = b""
            while not received.endswith(b"\n"):
                received += s.recv(4096)
            return received.decode().strip()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=20)


def refusal(call):
    """The Tango exception a call is refused with: its reason and description."""
    try:
        call()
    except tango.DevFailed as e:
        return e.args[0].reason, e.args[0].desc
    raise AssertionError("not refused")


class WithoutDatabase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gateway = Gateway()
        cls.one, cls.two = cls.gateway.device("lab/dds/1"), cls.gateway.device("lab/dds/2")

    @classmethod
    def tearDownClass(cls):
        status = cls.gateway.stop()
        if status != 0:
            raise AssertionError("the server stopped with %d:\n%s" % (status, cls.gateway.log()[-3000:]))
        if "Sanitizer" in cls.gateway.log():
            raise AssertionError("the sanitizers reported:\n" + cls.gateway.log()[-4000:])

    def setUp(self):
        for d in (self.one, self.two):
            d.command_inout("Abort")
            d.write_attribute("triggerSource", 0)
            d.write_attribute("frequencyMode", 0)
            d.write_attribute("output", True)

    def test_a_frequency_set_is_the_word_on_the_bus_and_reads_back_as_its_exact_output(self):
        before = len(self.gateway.set_words("1-1"))
        self.one.write_attribute("frequency", 1000.5)
        word = (10005 * 2**28) // (6249999 * 10)
        self.assertEqual(self.one.word, word)
        self.assertEqual(self.one.frequencyExact, exact_hz(word))
        self.assertEqual(self.one.frequency, float(exact_hz(word)))
        sent = self.gateway.set_words("1-1")[before:]
        self.assertEqual(sent[-1], " ".join("%02X" % b for b in word.to_bytes(4, "little")))
        # The other generator is its own: its clock, its word, untouched by the first.
        self.two.write_attribute("frequency", 1000.0)
        self.assertEqual(self.two.frequencyExact, self.gateway.raw_query("FREQ?", self.gateway.raw + 1))
        self.assertEqual(self.one.word, word)
        # A word written is the output exactly.
        self.one.write_attribute("word", 123456)
        self.assertEqual((self.one.word, self.one.frequencyExact), (123456, exact_hz(123456)))

    def test_units_formats_and_limits_and_an_out_of_range_write_is_refused(self):
        for attribute, unit in (("frequency", "Hz"), ("clock", "Hz"), ("sweepDwell", "s"), ("correction", "ppm"),
                                ("triggerTimer", "s"), ("storedFrequency", "Hz")):
            with self.subTest(attribute=attribute):
                info = self.one.attribute_query(attribute)
                self.assertEqual(info.unit, unit)
                self.assertTrue(info.format.startswith("%"))
                self.assertTrue(info.description)
        # Each generator's own clock gives its limit.
        self.assertEqual(self.one.attribute_query("frequency").max_value, "49999991")
        self.assertEqual(self.two.attribute_query("frequency").max_value, "39999995")
        for device, value in ((self.one, 5e7), (self.two, 4e7), (self.one, -1.0)):
            reason, _ = refusal(lambda: device.write_attribute("frequency", value))
            self.assertEqual(reason, "API_WAttrOutsideLimit")
        self.assertEqual(list(self.one.attribute_query("frequencyMode").enum_labels), ["FIXED", "SWEEP", "LIST"])
        self.assertEqual(list(self.one.attribute_query("triggerSource").enum_labels), ["IMMEDIATE", "BUS", "TIMER"])

    def test_every_attribute_reads(self):
        names = self.one.get_attribute_list()
        for expected in ("frequency", "frequencyExact", "word", "clock", "storedFrequency", "output", "correction",
                         "sweepStart", "sweepStop", "sweepPoints", "sweepDwell", "sweepSpacing", "sweepCount",
                         "listFrequencies", "listDwells", "frequencyMode", "triggerSource", "triggerTimer",
                         "serialNumber", "usbPath", "model", "firmware", "lastError"):
            self.assertIn(expected, names)
        for name in names:
            with self.subTest(attribute=name):
                self.one.read_attribute(name)
        self.assertEqual((self.one.serialNumber, self.one.usbPath, self.one.clock), ("SN-A", "1-1", 1e8))
        self.assertEqual((self.two.serialNumber, self.two.usbPath, self.two.clock), ("SN-B", "1-2", 8e7))
        self.assertIn("80 MHz", self.two.model)

    def test_settings_write_through_to_the_instrument(self):
        self.one.write_attribute("sweepStart", 2000.0)
        self.one.write_attribute("sweepStop", 9000.0)
        self.one.write_attribute("sweepPoints", 8)
        self.one.write_attribute("sweepDwell", 0.25)
        self.one.write_attribute("sweepSpacing", 1)
        self.one.write_attribute("sweepCount", 0)
        self.one.write_attribute("listFrequencies", [1000.0, 2500.5])
        self.one.write_attribute("listDwells", [0.5])
        self.one.write_attribute("triggerTimer", 2.0)
        self.assertEqual(self.gateway.raw_query("FREQ:STAR?;STOP?;:SWE:POIN?;DWEL?;SPAC?;COUN?;:LIST:FREQ?;DWEL?;"
                                                ":TRIG:TIM?"),
                         "2000;9000;8;0.25;LOG;9.9E37;1000,2500.5;0.5;2")
        self.assertEqual((self.one.sweepStart, self.one.sweepPoints, self.one.sweepSpacing, self.one.sweepCount),
                         (2000.0, 8, 1, 0))
        self.assertEqual(list(self.one.listFrequencies), [1000.0, 2500.5])
        self.gateway.raw_query("*RST;*OPC?")

    def test_commands(self):
        self.one.write_attribute("frequency", 4000.0)
        self.one.command_inout("Store")
        until(lambda: self.one.storedFrequency == self.one.frequency, "the stored frequency")
        self.one.write_attribute("frequency", 7000.0)
        self.one.command_inout("Recall")
        self.assertEqual(self.one.frequency, self.one.storedFrequency)
        self.assertIn("SN-A", self.one.command_inout("Scpi", "*IDN?"))
        self.assertEqual(self.one.command_inout("Scpi", "FREQ 5000"), "")
        self.assertEqual(self.one.word, word_of(5000))
        # Its own session: an error stays in its own queue, for its own SYSTem:ERRor?.
        self.one.command_inout("Scpi", "NO:SUCH")
        self.assertEqual(self.gateway.raw_query("SYST:ERR?"), '0,"No error"')
        self.assertIn("-113", self.one.command_inout("Scpi", "SYST:ERR?"))
        # A refused write says why, and is its last error.
        _, why = refusal(lambda: self.one.write_attribute("listFrequencies", [1000.0, 6e7]))
        self.assertIn("-222", why)
        self.assertIn("-222", self.one.lastError)

    def test_state_through_on_off_moving_standby_unknown_and_on_again(self):
        d = self.one
        self.assertEqual(d.state(), tango.DevState.ON)
        d.write_attribute("output", False)
        self.assertEqual((d.state(), d.status()), (tango.DevState.OFF, "the output is off"))
        d.write_attribute("output", True)
        d.command_inout("Scpi", "FREQ:STAR 1000;STOP 2000;MODE SWE;:SWE:POIN 3;DWEL 5;COUN 1")
        d.command_inout("Initiate")  # returns at once: the sweep runs on
        until(lambda: d.state() == tango.DevState.MOVING, "MOVING")
        self.assertIn("a sweep is running", d.status())
        reason, why = refusal(lambda: d.write_attribute("frequency", 1234.0))
        self.assertIn("-221", why, "a frequency write during a sweep is refused, saying why")
        d.command_inout("Abort")
        self.assertEqual(d.state(), tango.DevState.ON)
        d.write_attribute("triggerSource", 1)
        d.command_inout("Initiate")
        self.assertEqual((d.state(), d.status()), (tango.DevState.STANDBY, "armed: waiting for a trigger"))
        d.command_inout("Trigger")
        until(lambda: d.state() == tango.DevState.MOVING, "MOVING after the trigger")
        d.command_inout("Abort")
        # Unplugged: UNKNOWN with the cause, and every other generator served as before.
        self.gateway.process.send_signal(signal.SIGUSR1)
        until(lambda: d.state() == tango.DevState.UNKNOWN, "UNKNOWN")
        self.assertIn("unplugged", d.status())
        _, why = refusal(lambda: d.write_attribute("frequency", 1000.0))
        self.assertIn("-241", why)
        self.gateway.process.send_signal(signal.SIGUSR2)
        until(lambda: d.state() == tango.DevState.ON, "ON after the replug", timeout=20)
        until(lambda: self.two.state() == tango.DevState.ON, "the second generator back")

    def test_a_set_over_the_raw_socket_reaches_a_subscriber_as_an_event(self):
        # The subscriber is a process of its own: PyTango's clients can crash as they unsubscribe
        # or exit, which must not take the test with it. It prints each value as it comes.
        subscriber = Popen(
            ["/usr/bin/python3", "-c",
             "import os, sys, time, tango\n"
             "d = tango.DeviceProxy(sys.argv[1])\n"
             "d.subscribe_event('frequency', tango.EventType.CHANGE_EVENT,\n"
             "                  lambda e: e.err or print(repr(e.attr_value.value), flush=True))\n"
             "sys.stdin.read()\n"
             "os._exit(0)\n",
             "tango://127.0.0.1:%d/lab/dds/1#dbase=no" % self.gateway.orb],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        seen = []
        reader = threading.Thread(target=lambda: seen.extend(float(line) for line in subscriber.stdout), daemon=True)
        reader.start()
        try:
            # The subscription's own first event: from then on the events' channel is connected.
            until(lambda: seen, "the subscription's first event")
            self.gateway.raw_query("FREQ 3000;*OPC?")
            # Values, not counts: without a database the first event may come twice.
            until(lambda: float(exact_hz(word_of(3000))) in seen, "the event of the raw socket's set")
            self.gateway.raw_query("FREQ 3500;*OPC?")
            until(lambda: float(exact_hz(word_of(3500))) in seen, "the event of the next set")
            # The set point follows the generator, whoever set it.
            self.assertEqual(self.one.read_attribute("frequency").w_value, float(exact_hz(word_of(3500))))
        finally:
            subscriber.kill()
            subscriber.wait()

    def test_a_lock_held_over_vxi11_refuses_a_tango_write_naming_its_holder(self):
        rm = pyvisa.ResourceManager("@py")
        holder = rm.open_resource("TCPIP::127.0.0.1::inst0::INSTR", timeout=3000)
        holder.lock_excl(timeout=1000)
        try:
            started = time.time()
            _, why = refusal(lambda: self.one.write_attribute("frequency", 2222.0))
            self.assertLess(time.time() - started, 3, "refused at once, not after Tango's time-out")
            self.assertRegex(why, r"locked by .*127\.0\.0\.1")
            # The other generator is not locked.
            self.two.write_attribute("frequency", 2222.0)
        finally:
            holder.unlock()
            holder.close()
        self.one.write_attribute("frequency", 2222.0)
        self.assertEqual(self.one.word, word_of(2222))

    def test_a_stopped_subscriber_does_not_hold_other_clients(self):
        subscriber = Popen(
            ["/usr/bin/python3", "-c",
             "import sys, time, tango\n"
             "d = tango.DeviceProxy(sys.argv[1])\n"
             "d.subscribe_event('frequency', tango.EventType.CHANGE_EVENT, lambda e: None)\n"
             "print('subscribed', flush=True)\n"
             "time.sleep(600)\n",
             "tango://127.0.0.1:%d/lab/dds/1#dbase=no" % self.gateway.orb],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(subscriber.stdout.readline().strip(), "subscribed")
            subscriber.send_signal(signal.SIGSTOP)
            # Every set pushes an event the stopped one never takes; the others are answered all
            # the same, each well within Tango's time-out.
            for hertz in range(1000, 1300):
                self.one.write_attribute("frequency", float(hertz))
                self.assertEqual(self.one.word, word_of(hertz))
            self.assertEqual(self.two.state(), tango.DevState.ON)
        finally:
            subscriber.kill()
            subscriber.wait()


class Fault(unittest.TestCase):
    def test_a_device_that_is_no_ondix1_is_fault_saying_why(self):
        gateway = Gateway(devices=("lab/other/1",), generators=("-m", "0x41"), serve=("-d", "1-1"))
        try:
            device = gateway.device("lab/other/1")
            self.assertEqual(device.state(), tango.DevState.FAULT)
            self.assertIn("not an Ondix-1", device.status())
            _, why = refusal(lambda: device.write_attribute("frequency", 1000.0))
            self.assertIn("-241", why)
        finally:
            self.assertEqual(gateway.stop(), 0)


class WithAFileDatabase(unittest.TestCase):
    def test_devices_and_their_generators_come_from_the_file(self):
        database = os.path.join(WORK, "ondix.db")
        with open(database, "w") as f:
            f.write("Ondix1Tango/test/DEVICE/Ondix1Generator: lab/file/1, lab/file/2, lab/file/3\n"
                    "lab/file/1->Generator: SN-B\n"
                    "lab/file/2->Generator: 1-1\n")
        # The third generator is plugged in once the server runs.
        gateway = Gateway(database=database, generators=("-m", "d", "-m", "P", "-m", "B", "--serial", "SN-A", "--serial", "SN-B",
                                      "--serial", "SN-C", "--unplugged=3"))
        try:
            # By serial, by path, and the third by its place: inst2, which no generator is yet.
            self.assertEqual(gateway.device("lab/file/1").serialNumber, "SN-B")
            self.assertEqual(gateway.device("lab/file/2").serialNumber, "SN-A")
            third = gateway.device("lab/file/3")
            self.assertEqual(third.state(), tango.DevState.UNKNOWN)
            self.assertIn("no generator named inst2", third.status())
            gateway.process.send_signal(signal.SIGUSR2)
            until(lambda: third.state() == tango.DevState.ON, "the third device served once its generator came")
            self.assertEqual((third.serialNumber, third.clock), ("SN-C", 66e6))
        finally:
            self.assertEqual(gateway.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
