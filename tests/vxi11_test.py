#!/usr/bin/python3
"""`ondix1ctl serve` as a VXI-11 instrument over the virtual generator, driven by clients nobody
here wrote: PyVISA with pyvisa-py over TCPIP::...::INSTR, and lxi-tools. The portmapper is served
on port 111, so this needs root (or rpcbind) and runs alone.

Usage: vxi11_test.py ONDIX1-VIRTUAL ONDIX1CTL
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

import pyvisa

import scpi_test
from scpi_test import FROZEN, Server, codes, exact_hz, flood, read_lines, round_trip, word_of

CORE, ABORT, PORTMAPPER = 0x0607AF, 0x0607B0, 100000


def record(xid, program, version, procedure, arguments=b""):
    """An ONC RPC call with AUTH_NONE, record-marked as on TCP."""
    body = struct.pack(">6I4I", xid, 0, 2, program, version, procedure, 0, 0, 0, 0) + arguments
    return struct.pack(">I", 0x80000000 | len(body)) + body


def xdr(*items):
    out = b""
    for item in items:
        if isinstance(item, bytes):
            out += struct.pack(">I", len(item)) + item + b"\0" * (-len(item) % 4)
        else:
            out += struct.pack(">i" if item < 0 else ">I", item)
    return out


class Rpc:
    """A VXI-11 client that sends exactly what a test tells it: calls, and no more."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        self.xid = 0

    def call(self, program, procedure, *arguments):
        """The results of one call, as unsigned 32-bit words."""
        self.xid += 1
        self.sock.sendall(record(self.xid, program, 1 if program != PORTMAPPER else 2, procedure, xdr(*arguments)))
        header = self.receive(4)
        body = self.receive(struct.unpack(">I", header)[0] & 0x7FFFFFFF)
        return struct.unpack(">%dI" % (len(body) // 4), body[: len(body) // 4 * 4])[6:]

    def receive(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed by the server")
            data += chunk
        return data

    def create_link(self, lock=False):
        error, link, abort_port, _ = self.call(CORE, 10, 7, int(lock), 1000, b"inst0")
        return error, link, abort_port

    def close(self):
        self.sock.close()


def core_port(server):
    return int(re.search(r"VXI-11 on port (\d+)", server.log()).group(1))


def open_descriptors(server):
    pid = subprocess.check_output(["pgrep", "-f", "ondix1ctl serve --listen %s" % server.listen]).split()[0].decode()
    return len(os.listdir("/proc/%s/fd" % pid))


def open_instr(resource="TCPIP::127.0.0.1::INSTR", timeout=3000):
    rm = pyvisa.ResourceManager("@py")
    return rm.open_resource(resource, read_termination="\n", write_termination="\n", timeout=timeout)


class Vxi11(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("-v", vxi11=True)  # the log shows a link that waits for the lock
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
        waits = self.server.log().count("waits for the lock")
        waiting = threading.Thread(target=core.interface.device_write, args=(core.link, 3000, 3000, 0x09, b"FREQ 4000\n"))
        waiting.start()
        self.server.wait_for("waits for the lock", waits + 1)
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
        waits = self.server.log().count("waits for the lock")
        for thread in waiting:
            thread.start()
        self.server.wait_for("waits for the lock", waits + 2)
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
        opcs = self.server.log().count(": *OPC?")
        reader = threading.Thread(target=lambda: self.assertRaises(Exception, i.query, "*OPC?"))
        reader.start()
        self.server.wait_for(": *OPC?", opcs + 1)  # it waits for the sweep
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


class Attacks(unittest.TestCase):
    """What a hostile client on the lab network can do to VXI-11, and what it cannot: every other
    client is served during the attack and after it, and the server stays small."""

    def setUp(self):
        self.server = Server("-v", "--idle-timeout", "2", vxi11=True)

    def tearDown(self):
        self.server.stop()
        self.assertNotIn("internal error", self.server.log())

    def assert_served(self, what):
        raw = self.server.visa()
        self.assertLess(round_trip(raw), FROZEN, what + ": the raw socket is held")
        raw.close()
        other = Rpc(core_port(self.server), "127.0.0.9")
        error, link, _ = other.create_link()
        self.assertEqual(error, 0, what + ": no new link")
        self.assertEqual(other.call(CORE, 11, link, 1000, 0, 8, b"*IDN?\n")[0], 0)
        self.assertEqual(other.call(CORE, 12, link, 100, 1000, 0, 0, 0)[0], 0, what + ": no answer over VXI-11")
        other.close()

    def test_an_abort_channel_that_is_never_read_stops_nobody(self):
        client = Rpc(core_port(self.server))
        error, link, abort_port = client.create_link()
        self.assertEqual(error, 0)
        abort = socket.create_connection(("127.0.0.1", abort_port))
        # Beyond what the kernel's buffers on both sides hold (a few megabytes each way).
        sent = flood(abort, record(1, ABORT, 1, 1, xdr(link)) * 200, 64 * 1024 * 1024, seconds=20)
        self.assertLess(sent, 64 * 1024 * 1024, "the abort channel stopped reading")
        self.assert_served("during the abort flood")
        abort.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        abort.close()  # a reset, with its replies unread
        self.assert_served("after the reset")
        client.close()

    def test_a_portmapper_that_is_never_read_stops_nobody(self):
        if "its portmapper on port 111" not in self.server.log():
            self.skipTest("no portmapper of its own here: port 111 needs root")
        pm = socket.create_connection(("127.0.0.1", 111))
        sent = flood(pm, record(1, PORTMAPPER, 2, 4) * 200, 64 * 1024 * 1024, seconds=20)
        self.assertLess(sent, 64 * 1024 * 1024, "the portmapper stopped reading")
        self.assert_served("during the portmapper flood")
        pm.close()

    def test_idle_connections_of_one_peer_take_no_more_than_their_share(self):
        before = open_descriptors(self.server)
        hog = [socket.create_connection(("127.0.0.1", core_port(self.server)), source_address=("127.0.0.2", 0))
               for _ in range(300)]
        self.server.wait_for("its place goes to", 300 - 16)
        self.assertLess(open_descriptors(self.server) - before, 40, "descriptors held for one peer")
        self.assert_served("with 300 idle connections from one peer")
        for s in hog:
            s.close()

    def test_at_the_link_cap_the_idlest_link_of_the_same_peer_gives_way(self):
        client = Rpc(core_port(self.server), "127.0.0.2")
        links = [client.create_link()[1] for _ in range(16)]
        client.call(CORE, 13, links[0])  # the first is the most recently used: readstb
        error, newest, _ = client.create_link()
        self.assertEqual(error, 0)
        self.assertIn("link %d closed: idle for" % links[1], self.server.log())
        self.assertEqual(client.call(CORE, 13, links[1])[0], 4, "the idlest is gone: invalid link")
        self.assertEqual(client.call(CORE, 13, links[0])[0], 0, "the one in use stays")
        client.close()

    def test_a_quiet_client_loses_the_lock_and_holds_no_other_transport(self):
        holder = Rpc(core_port(self.server), "127.0.0.2")
        error, link, _ = holder.create_link()
        self.assertEqual(holder.call(CORE, 18, link, 0, 0)[0], 0, "locked")
        # As a client stopped with kill -STOP: its connection open, and nothing more from it.
        raw = self.server.visa(timeout=20000)
        raw.write("FREQ 2000;*OPC?")  # waits for the lock, as another link's write would
        self.server.wait_for("held the lock", timeout=20)
        self.assertEqual(raw.read(), "1")
        raw.close()
        log = self.server.log()
        word = " ".join("%02X" % b for b in word_of(2000).to_bytes(4, "little"))
        self.assertLess(log.index("held the lock"), log.index("host->gen 01 " + word), "set only after the release")
        holder.close()

    def test_replies_never_read_cannot_grow_the_server(self):
        before = self.server.rss()
        clients = []
        for n in range(16):
            client = Rpc(core_port(self.server), "127.0.0.%d" % (2 + n % 4))
            link = client.create_link()[1]
            call = b"".join(record(100 + k, CORE, 1, 11, xdr(link, 1000, 0, 8, b"*LRN?\n")) for k in range(200))
            flood(client.sock, call, 20 * 1024 * 1024, seconds=2)
            clients.append(client)
        self.assertLess(self.server.rss() - before, 32 * 1024, "kilobytes grown")
        self.assert_served("with 16 clients that read nothing")
        for client in clients:
            client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
