#!/usr/bin/python3
"""`ondix1ctl serve` as a HiSLIP instrument over the virtual generator, driven by a client nobody
here wrote: Debian 13's PyVISA 1.14 and pyvisa-py 0.7 (run from a folder, never installed: see
debian13_python.sh), through VISA resources and, for what their resource does not offer (locks,
the status byte), through pyvisa-py's own HiSLIP protocol class; and by raw sockets for what no
client sends. A capture of a session is decoded by tshark's HiSLIP dissector.

Usage: hislip_test.py ONDIX1-VIRTUAL ONDIX1CTL   (with Debian 13's pyvisa first on PYTHONPATH)
"""
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import pyvisa
from pyvisa_py.protocols import hislip

import scpi_test
from scpi_test import WORK, Server, codes, exact_hz, read_lines, word_of

from hislip_raw import (ASYNC_INITIALIZE, ASYNC_LOCK, ASYNC_LOCK_INFO, ASYNC_LOCK_INFO_RESPONSE, ASYNC_LOCK_RESPONSE,
                        DATA, DATA_END, ERROR, FATAL_ERROR, INITIALIZE, message, raw_session, receive)


class Hislip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("-v", hislip=True)
        cls.resource = "TCPIP::127.0.0.1::hislip0,%d::INSTR" % cls.server.hislip

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def open(self, timeout=3000):
        rm = pyvisa.ResourceManager("@py")
        return rm.open_resource(self.resource, read_termination="\n", write_termination="\n", timeout=timeout)

    def client(self, timeout=3):
        return hislip.Instrument("127.0.0.1", port=self.server.hislip, timeout=timeout)

    def test_a_query_a_set_on_the_bus_and_a_sweep(self):
        self.assertEqual(pyvisa.__version__.split(".")[:2], ["1", "14"], "Debian 13's PyVISA")
        i = self.open()
        self.assertRegex(i.query("*IDN?"), r"^Ondix,Ondix-1,0,\d+\.\d+\.\d+$")
        before = len(self.server.set_words())
        self.assertEqual(i.query("FREQ 1KHZ;*OPC?"), "1")
        self.assertEqual(self.server.set_words()[before:], [self.server.set_words()[-1]], "one set-word packet")
        self.assertTrue(self.server.set_words()[-1].endswith(
            " ".join("%02X" % b for b in word_of(1000).to_bytes(4, "little"))))
        self.assertEqual(i.query("FREQ?"), exact_hz(word_of(1000)))
        before = len(self.server.set_words())
        self.assertEqual(i.query("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 20MS;:INIT;*OPC?"), "1")
        self.assertEqual(len(self.server.set_words()) - before, 4, "three points and the output back")
        i.write("*RST")
        # An answer of 4 KiB and more comes whole.
        idn, learned = i.query("*IDN?"), i.query("*LRN?")
        self.assertEqual(i.query("*LRN?;" + ";".join(["*IDN?"] * 200)), learned + (";" + idn) * 200)
        i.close()

    def test_each_session_has_its_own_error_queue_and_a_clear_drops_what_waits(self):
        a, b = self.open(), self.open()
        a.write("FOO")
        self.assertEqual(codes(b), [])
        self.assertEqual(codes(a), [-113])
        a.write("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 300MS;:INIT")
        a.write("*OPC?")
        a.clear()
        self.assertRegex(a.query("*IDN?"), r"^Ondix,", "no stale *OPC? answer in front of it")
        a.query("ABOR;*RST;*OPC?")
        a.close()
        b.close()

    def test_the_status_byte_and_a_service_request(self):
        c = self.client()
        c.send(b"*IDN?\n")
        self.server.wait_for(": *IDN?")
        self.assertEqual(c.async_status_query() & 0x10, 0x10, "MAV: a response waits")
        c.receive()
        self.assertEqual(c.async_status_query() & 0x10, 0, "read, and said so (RMT delivered)")
        c.send(b"*CLS;*ESE 32;*SRE 32\n")
        c.send(b"FOO\n")  # a command error: the event summary rises, and with it RQS
        kind = hislip.RxHeader(c._async)
        self.assertEqual(kind.msg_type, "AsyncServiceRequest")
        self.assertEqual(kind.control_code & 0x60, 0x60)
        c.send(b"*CLS;*ESE 0;*SRE 0\n")
        c.close()

    def test_an_exclusive_lock_holds_every_other_client_until_it_is_released(self):
        a, b = self.client(), self.client()
        raw = self.server.raw()
        self.assertEqual(a.async_lock_request(1.0), "success")
        self.assertEqual(a.async_lock_info(), 1)
        self.assertEqual(b.async_lock_request(0.2), "failure", "refused after its time-out")
        before = len(self.server.set_words())
        b.send(b"FREQ 2000;*OPC?\n")     # another HiSLIP session's message waits
        raw.sendall(b"FREQ 3000;*OPC?\n")  # and a raw-socket session's too
        a.send(b"*IDN?\n")
        self.assertTrue(bytes(a.receive()).startswith(b"Ondix,"), "the holder goes on")
        self.assertEqual(len(self.server.set_words()), before, "nothing of the others is on the bus")
        self.assertEqual(a.async_lock_release(), "success")
        self.assertEqual(bytes(b.receive()), b"1\n")
        self.assertEqual(read_lines(raw, 1), [b"1"])
        # A lock request that waits gets the lock when it is released, within its time-out.
        self.assertEqual(a.async_lock_request(1.0), "success")
        got = {}
        waiter = threading.Thread(target=lambda: got.update(b=b.async_lock_request(10.0)))
        waiter.start()
        self.server.wait_for("waits for the lock")
        a.async_lock_release()
        waiter.join(timeout=10)
        self.assertEqual(got, {"b": "success"})
        b.async_lock_release()
        # A shared lock: every holder of its key goes on, the rest wait.
        self.assertEqual(a.async_lock_request(1.0, "bench"), "success")
        self.assertEqual(b.async_lock_request(1.0, "bench"), "success")
        self.assertEqual(a.async_lock_info(), 0, "not exclusive")
        self.assertEqual(self.client().async_lock_request(0.1, "other"), "failure")
        self.assertEqual(a.async_lock_release(), "success shared")
        self.assertEqual(b.async_lock_release(), "success shared")
        self.assertEqual(a.async_lock_release(), "error", "none held")
        for c in (a, b):
            c.close()
        raw.close()

    def test_bad_input_is_refused_as_the_standard_says_and_the_server_serves_on(self):
        # Bytes that are no message: FatalError 1, and the connection closed.
        s = socket.create_connection(("127.0.0.1", self.server.hislip), timeout=5)
        s.sendall(bytes(random.Random(3).randrange(256) for _ in range(200)))
        kind, code, _, _ = receive(s)
        self.assertEqual((kind, code), (FATAL_ERROR, 1))
        self.assertIsNone(receive(s), "closed")
        # Data before the asynchronous channel: FatalError 2.
        s = socket.create_connection(("127.0.0.1", self.server.hislip), timeout=5)
        s.sendall(message(INITIALIZE, 0, 0x0100 << 16, b"hislip0") + message(DATA_END, 0, 0xFFFFFF00, b"*IDN?\n"))
        receive(s)
        self.assertEqual(receive(s)[:2], (FATAL_ERROR, 2))
        # An unknown instrument: FatalError 3.
        s = socket.create_connection(("127.0.0.1", self.server.hislip), timeout=5)
        s.sendall(message(INITIALIZE, 0, 0x0100 << 16, b"hislip7"))
        self.assertEqual(receive(s)[:2], (FATAL_ERROR, 3))
        # An unknown message type and a message over the maximum size: Error 1 and Error 4, and the
        # session goes on.
        sync, asynchronous = raw_session(self.server.hislip)
        sync.sendall(message(99))
        self.assertEqual(receive(sync)[:2], (ERROR, 1))
        sync.sendall(message(DATA_END, 0, 0xFFFFFF00, b"x" * 100000))
        self.assertEqual(receive(sync)[:2], (ERROR, 4))
        sync.sendall(message(DATA_END, 0, 0xFFFFFF02, b"*IDN?\n"))
        kind, _, parameter, payload = receive(sync)
        self.assertEqual((kind, parameter), (DATA_END, 0xFFFFFF02), "the answer carries its message's id")
        self.assertTrue(payload.startswith(b"Ondix,"))
        # A new message that does not say the last response was read (RMT-delivered): Interrupted
        # on both channels, with the new message's id.
        sync.sendall(message(DATA_END, 0, 0xFFFFFF04, b"*IDN?\n"))
        self.assertEqual(receive(sync)[:3], (13, 0, 0xFFFFFF04))
        self.assertEqual(receive(asynchronous)[:3], (14, 0, 0xFFFFFF04))
        self.assertEqual(receive(sync)[0], DATA_END, "and the new message is answered")
        sync.sendall(message(DATA_END, 1, 0xFFFFFF06, b"*IDN?\n"))  # RMT-delivered: no interruption
        self.assertEqual(receive(sync)[:3], (DATA_END, 0, 0xFFFFFF06))
        sync.close()
        asynchronous.close()
        i = self.open()
        self.assertRegex(i.query("*IDN?"), r"^Ondix,")
        i.close()

    def test_beyond_the_sessions_it_serves_a_new_one_is_told(self):
        server = Server(hislip=True)
        # Eight from each of two addresses: each its share.
        sessions = [raw_session(server.hislip, "127.0.0.%d" % (2 + n % 2)) for n in range(16)]
        s = socket.create_connection(("127.0.0.1", server.hislip), timeout=5)
        s.sendall(message(INITIALIZE, 0, 0x0100 << 16, b"hislip0"))
        self.assertEqual(receive(s)[:2], (FATAL_ERROR, 4))
        for sync, asynchronous in sessions:
            sync.close()
            asynchronous.close()
        server.stop()

    def test_two_lock_requests_of_one_session_then_its_end_leave_no_lock_behind(self):
        # The second request while the first waits is refused and overwrites nothing; the session
        # then goes, and the holder's release hands the lock to nobody gone.
        server = Server(hislip=True)
        holder_sync, holder_async = raw_session(server.hislip)
        holder_async.sendall(message(ASYNC_LOCK, 1, 0))
        self.assertEqual(receive(holder_async)[:2], (ASYNC_LOCK_RESPONSE, 1))
        sync, asynchronous = raw_session(server.hislip)
        asynchronous.sendall(message(ASYNC_LOCK, 1, 60000) + message(ASYNC_LOCK, 1, 60000))
        self.assertEqual(receive(asynchronous)[:2], (ERROR, 0), "one request waits already")
        sync.close()
        asynchronous.close()
        server.wait_for("HiSLIP disconnected", count=2)
        holder_async.sendall(message(ASYNC_LOCK, 0, 0))
        self.assertEqual(receive(holder_async)[:2], (ASYNC_LOCK_RESPONSE, 1), "released")
        holder_async.sendall(message(ASYNC_LOCK_INFO))
        self.assertEqual(receive(holder_async)[:3], (ASYNC_LOCK_INFO_RESPONSE, 0, 0), "and nobody holds it")
        other = server.raw()
        other.sendall(b"FREQ 1000;*OPC?\n")
        self.assertEqual(read_lines(other, 1), [b"1"])
        for s in (holder_sync, holder_async, other):
            s.close()
        server.stop()

    def test_a_session_is_its_openers_alone(self):
        server = Server(hislip=True)
        sync = socket.create_connection(("127.0.0.1", server.hislip), timeout=5)
        sync.sendall(message(INITIALIZE, 0, 0x0100 << 16, b"hislip0"))
        session = receive(sync)[2] & 0xFFFF
        # Another address that names it is refused, and the owner's own pairing still works.
        stranger = socket.create_connection(("127.0.0.1", server.hislip), timeout=5, source_address=("127.0.0.2", 0))
        stranger.sendall(message(ASYNC_INITIALIZE, 0, session))
        self.assertEqual(receive(stranger)[:2], (FATAL_ERROR, 3))
        asynchronous = socket.create_connection(("127.0.0.1", server.hislip), timeout=5)
        asynchronous.sendall(message(ASYNC_INITIALIZE, 0, session))
        self.assertEqual(receive(asynchronous)[0], 18, "AsyncInitializeResponse")
        # Once paired, no second asynchronous channel, not even from the same address.
        again = socket.create_connection(("127.0.0.1", server.hislip), timeout=5)
        again.sendall(message(ASYNC_INITIALIZE, 0, session))
        self.assertEqual(receive(again)[:2], (FATAL_ERROR, 3))
        # Ids are not handed out in sequence.
        ids = [session]
        for _ in range(6):
            s = socket.create_connection(("127.0.0.1", server.hislip), timeout=5)
            s.sendall(message(INITIALIZE, 0, 0x0100 << 16, b"hislip0"))
            ids.append(receive(s)[2] & 0xFFFF)
            s.close()
        self.assertNotEqual([b - a for a, b in zip(ids, ids[1:])], [1] * 6, "ids: %s" % ids)
        for s in (sync, stranger, asynchronous, again):
            s.close()
        server.stop()

    def test_a_synchronous_channel_alone_counts_as_a_session_and_is_closed_soon(self):
        server = Server(hislip=True)
        alone = []
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", server.hislip), timeout=10, source_address=("127.0.0.2", 0))
            s.sendall(message(INITIALIZE, 0, 0x0100 << 16, b"hislip0"))
            self.assertEqual(receive(s)[0], 1, "InitializeResponse")
            alone.append(s)
        ninth = socket.create_connection(("127.0.0.1", server.hislip), timeout=5, source_address=("127.0.0.2", 0))
        ninth.sendall(message(INITIALIZE, 0, 0x0100 << 16, b"hislip0"))
        self.assertEqual(receive(ninth)[:2], (FATAL_ERROR, 4), "eight from one address")
        sync, asynchronous = raw_session(server.hislip, "127.0.0.3")
        sync.sendall(message(DATA_END, 0, 0xFFFFFF00, b"*IDN?\n"))
        self.assertTrue(receive(sync)[3].startswith(b"Ondix,"), "another address is served")
        # Without their asynchronous channels they are let go within seconds, and said why.
        for s in alone:
            self.assertEqual(receive(s)[:2], (FATAL_ERROR, 2))
            self.assertIsNone(receive(s))
            s.close()
        self.assertIn("no asynchronous channel within 5 s", server.log())
        s, a = raw_session(server.hislip, "127.0.0.2")
        s.sendall(message(DATA_END, 0, 0xFFFFFF00, b"*IDN?\n"))
        self.assertTrue(receive(s)[3].startswith(b"Ondix,"), "room again for that address")
        for c in (ninth, sync, asynchronous, s, a):
            c.close()
        server.stop()

    def test_a_capture_of_a_session_decodes_with_no_malformed_packet(self):
        if shutil.which("tshark") is None:
            self.skipTest("tshark is not installed")
        capture = os.path.join(WORK, "hislip.pcapng")
        port = self.server.hislip
        decode = ["tshark", "-r", capture, "-d", "tcp.port==%d,hislip" % port]

        def shown(display_filter):
            """The packets of the capture so far that the filter shows."""
            run = subprocess.run(decode + ["-Y", display_filter], capture_output=True, text=True)
            return run.stdout.splitlines() if run.returncode == 0 else []

        def until(display_filter, poke=None):
            deadline = time.time() + 30
            while not shown(display_filter):
                self.assertLess(time.time(), deadline, "tshark never showed " + display_filter)
                if poke:
                    poke()
                time.sleep(0.1)

        tshark = subprocess.Popen(["tshark", "-i", "lo", "-f", "tcp port %d" % port, "-w", capture],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Live once a connection of its own shows in the file.
            until("tcp", lambda: socket.create_connection(("127.0.0.1", port)).close())
            i = self.open()
            i.query("*IDN?")
            i.query("FREQ 1KHZ;*OPC?")
            i.clear()
            i.close()
            until("hislip.messagetype == 9")  # DeviceClearAcknowledge, the session's last message
        finally:
            tshark.send_signal(signal.SIGINT)
            tshark.wait(timeout=20)
        kinds = subprocess.run(decode + ["-Y", "hislip", "-T", "fields", "-e", "hislip.messagetype"],
                               capture_output=True, text=True, check=True).stdout.split()
        self.assertGreaterEqual(len(kinds), 10, "HiSLIP messages in the capture")
        # Malformed packets, and the dissector's own warnings and errors (a wrong prologue, a
        # parameter where the standard has 0).
        malformed = subprocess.run(decode + ["-Y", "_ws.malformed || hislip.wrongprologue || hislip.msgnotnull"
                                             " || _ws.expert.severity >= warning", "-V"],
                                   capture_output=True, text=True, check=True).stdout
        self.assertEqual(malformed, "", "tshark found malformed messages")


class Quiet(unittest.TestCase):
    def test_a_session_in_use_on_one_channel_keeps_the_other(self):
        # The asynchronous channel is quiet while the client works on the synchronous one: the
        # idle time-out is the session's, not each channel's.
        server = Server("--idle-timeout", "1", hislip=True)
        c = hislip.Instrument("127.0.0.1", port=server.hislip, timeout=3)
        deadline = time.time() + 2.5
        while time.time() < deadline:
            c.send(b"*IDN?\n")
            self.assertTrue(bytes(c.receive()).startswith(b"Ondix,"))
        self.assertEqual(c.async_status_query() & 0x10, 0, "the asynchronous channel still answers")
        self.assertNotIn("no complete message", server.log())
        c.close()
        server.stop()


class Transports(unittest.TestCase):
    def test_the_same_client_reaches_the_instrument_by_hislip_vxi11_and_the_socket(self):
        server = Server(hislip=True, vxi11=True)
        rm = pyvisa.ResourceManager("@py")
        resources = ["TCPIP::127.0.0.1::hislip0,%d::INSTR" % server.hislip,
                     "TCPIP::127.0.0.1::%d::SOCKET" % server.port]
        if "its portmapper on port 111" in server.log():
            resources.append("TCPIP::127.0.0.1::INSTR")
        for resource in resources:
            i = rm.open_resource(resource, read_termination="\n", write_termination="\n", timeout=3000)
            self.assertRegex(i.query("*IDN?"), r"^Ondix,Ondix-1,", resource)
            i.close()
        server.stop()

    def test_each_generator_of_a_gateway_is_its_own_hislip_instrument(self):
        server = Server(hislip=True, virtual_args=("-m", "d", "-m", "P", "--serial", "SN-A", "--serial", "SN-B"))
        rm = pyvisa.ResourceManager("@py")
        # VISA takes a sub-address for HiSLIP only when it begins with "hislip".
        for sub, serial in (("hislip0", "SN-A"), ("hislip1", "SN-B")):
            i = rm.open_resource("TCPIP::127.0.0.1::%s,%d::INSTR" % (sub, server.hislip), read_termination="\n",
                                 write_termination="\n", timeout=3000)
            self.assertIn(serial, i.query("*IDN?"), sub)
            i.close()
        # A lock on one instrument holds no other.
        first = hislip.Instrument("127.0.0.1", port=server.hislip, timeout=3, sub_address="hislip0")
        second = hislip.Instrument("127.0.0.1", port=server.hislip, timeout=3, sub_address="hislip1")
        self.assertEqual(first.async_lock_request(1.0), "success")
        second.send(b"FREQ 1000;*OPC?\n")
        self.assertEqual(bytes(second.receive()), b"1\n")
        self.assertEqual(first.async_lock_release(), "success")
        first.close()
        second.close()
        for sub, kind in ((b"SN-B", 1), (b"1-1", 1), (b"hislip2", FATAL_ERROR)):  # 1: InitializeResponse
            sync = socket.create_connection(("127.0.0.1", server.hislip), timeout=5)
            sync.sendall(message(INITIALIZE, 0, 0x0100 << 16, sub))
            self.assertEqual(receive(sync)[0], kind, sub)
            sync.close()
        server.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
