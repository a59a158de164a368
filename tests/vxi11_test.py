#!/usr/bin/python3
"""`ondix1ctl serve` as a VXI-11 instrument over the virtual generator, driven by clients nobody
here wrote: PyVISA with pyvisa-py over TCPIP::...::INSTR, and lxi-tools. The portmapper is served
on port 111, so this needs root (or rpcbind) and runs alone.

Usage: vxi11_test.py ONDIX1-VIRTUAL ONDIX1CTL
"""
import shutil
import socket
import subprocess
import threading
import time
import unittest

import pyvisa

import scpi_test
from scpi_test import Server, codes, exact_hz, word_of


def open_instr(resource="TCPIP::127.0.0.1::INSTR", timeout=3000):
    rm = pyvisa.ResourceManager("@py")
    return rm.open_resource(resource, read_termination="\n", write_termination="\n", timeout=timeout)


class Vxi11(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(vxi11=True)
        if "its portmapper on port 111" not in cls.server.log() and "registered with rpcbind" not in cls.server.log():
            cls.server.stop()
            raise unittest.SkipTest("no portmapper: port 111 needs root, or rpcbind")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_both_resource_strings_give_a_session_as_a_raw_socket_does(self):
        for resource in ("TCPIP::127.0.0.1::INSTR", "TCPIP::127.0.0.1::inst0::INSTR"):
            i = open_instr(resource)
            self.assertRegex(i.query("*IDN?"), r"^Ondix,Ondix-1,0,\d+\.\d+\.\d+$", resource)
            i.write("FREQ 1000")
            self.assertEqual(i.query("FREQ?"), exact_hz(42949))
            i.write("FREQ 60MHZ")
            self.assertEqual(codes(i), [-222])
            i.close()

    def test_a_sweep_with_opc(self):
        i = open_instr(timeout=5000)
        before = len(self.server.set_words())
        self.assertEqual(i.query("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 20MS;:INIT;*OPC?"), "1")
        self.assertEqual(len(self.server.set_words()) - before, 4)
        i.write("*RST")
        i.close()

    def test_each_link_has_its_own_error_queue(self):
        a, b = open_instr(), open_instr()
        a.write("FOO")
        self.assertEqual(codes(b), [])
        self.assertEqual(codes(a), [-113])
        a.close()
        b.close()

    def test_the_lock_of_one_link_holds_the_writes_of_another(self):
        a, b = open_instr(), open_instr(timeout=1000)
        a.lock_excl(timeout=1000)
        core = b.visalib.sessions[b.session]
        # pyvisa-py's own write sets no waitlock flag: refused at once with "device locked by
        # another link" (11); with the flag, after the lock timeout it gives.
        self.assertEqual(core.interface.device_write(core.link, 1000, 1000, 0x08, b"FREQ 2000\n")[0], 11)
        started = time.time()
        self.assertEqual(core.interface.device_write(core.link, 1000, 300, 0x09, b"FREQ 2000\n")[0], 11)
        self.assertGreaterEqual(time.time() - started, 0.25, "it waited for the lock")
        with self.assertRaises(pyvisa.errors.VisaIOError):
            b.write("FREQ 2000")
        self.assertEqual(a.query("FREQ 3000;FREQ?"), exact_hz(word_of(3000)), "the holder goes on")
        # A write that waits for the lock goes on once it is released.
        waiting = threading.Thread(target=core.interface.device_write, args=(core.link, 3000, 3000, 0x09, b"FREQ 4000\n"))
        waiting.start()
        time.sleep(0.2)
        a.unlock()
        waiting.join(timeout=5)
        self.assertEqual(b.query("FREQ?"), exact_hz(word_of(4000)), "written once the lock was free")
        a.close()
        b.close()

    def test_links_waiting_for_the_lock_get_it_in_turn(self):
        a, b, c = open_instr(), open_instr(timeout=15000), open_instr(timeout=15000)
        a.lock_excl(timeout=1000)
        got = {}

        def wait(name, instrument):
            core = instrument.visalib.sessions[instrument.session]
            got[name] = core.interface.device_lock(core.link, 0x01, 10000)

        # One waits in device_lock, the other in a create_link that asks for the lock.
        waiting = [threading.Thread(target=wait, args=("b", b))]
        core_c = c.visalib.sessions[c.session]
        waiting.append(threading.Thread(target=lambda: got.update(
            created=core_c.interface.create_link(0, True, 10000, "inst0"))))
        for thread in waiting:
            thread.start()
        time.sleep(0.3)
        a.unlock()
        deadline = time.time() + 5
        while not got and time.time() < deadline:
            time.sleep(0.02)
        first = next(iter(got))
        if first == "b":
            b.unlock()
        else:
            core_c.interface.device_unlock(got["created"][1])
        for thread in waiting:
            thread.join(timeout=15)
        self.assertEqual(got["b"], 0, "device_lock got the lock")
        self.assertEqual(got["created"][0], 0, "create_link got the lock")
        if first == "b":
            core_c.interface.device_unlock(got["created"][1])
        else:
            b.unlock()
        core_c.interface.destroy_link(got["created"][1])
        for instrument in (a, b, c):
            instrument.close()

    def test_device_clear_drops_a_waiting_answer(self):
        i = open_instr()
        i.write("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 300MS;:INIT")
        i.write("*OPC?")
        i.clear()
        self.assertRegex(i.query("*IDN?"), r"^Ondix,", "no stale *OPC? answer in front of it")
        i.query("ABOR;*RST;*OPC?")  # done before the link goes
        i.close()

    def test_the_status_byte_by_serial_poll(self):
        i = open_instr()
        i.write("*CLS;*ESE 32;*SRE 32")
        self.assertEqual(i.read_stb() & 0x60, 0)
        i.write("FOO")
        self.assertEqual(i.read_stb() & 0x64, 0x64, "error queued, event summary, request")
        i.write("*CLS;*ESE 0;*SRE 0")
        i.close()

    def test_a_link_closed_while_its_read_waits(self):
        i = open_instr(timeout=10000)
        i.write("FREQ:STAR 1KHZ;STOP 2KHZ;MODE SWE;:SWE:POIN 3;DWEL 500MS;:INIT")
        reader = threading.Thread(target=lambda: self.assertRaises(Exception, i.query, "*OPC?"))
        reader.start()
        time.sleep(0.3)
        sock = i.visalib.sessions[i.session].interface.sock
        sock.shutdown(socket.SHUT_RDWR)  # the client's side, gone at once
        sock.close()
        reader.join(timeout=15)
        other = open_instr()
        self.assertRegex(other.query("*IDN?"), r"^Ondix,", "the server goes on")
        other.query("ABOR;*RST;*OPC?")  # done before the link goes
        other.close()

    def test_lxi_tools_finds_the_instrument_by_its_address(self):
        if shutil.which("lxi") is None:
            self.skipTest("lxi-tools is not installed")
        out = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "*IDN?"], capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stdout.strip(), r"^Ondix,Ondix-1,")


if __name__ == "__main__":
    unittest.main(verbosity=2)
