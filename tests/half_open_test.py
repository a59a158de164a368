#!/usr/bin/python3
"""A client whose packets stop arriving, without a FIN or an RST, while it holds the
instrument's lock: inside a user and network namespace of the test's own, nftables drops what it
sends. The server frees its lock and its session within the idle time-out, and says why, and the
next client's message is carried out.

Usage: half_open_test.py ONDIX1-VIRTUAL ONDIX1CTL   (run inside `unshare -Urn`)
"""
import shutil
import socket
import subprocess
import sys
import unittest

import scpi_test  # takes the programs from the arguments
from hislip_raw import message, receive
from scpi_test import Server, read_lines


# A user's PATH has no /usr/sbin, where Debian puts it.
NFT = shutil.which("nft") or shutil.which("nft", path="/usr/sbin:/sbin")


def nft(*args):
    subprocess.run([NFT, *args], check=True)


class HalfOpen(unittest.TestCase):
    def setUp(self):
        if NFT is None:
            self.skipTest("nftables is not installed")

    def tearDown(self):
        if NFT is not None:
            subprocess.run([NFT, "delete", "table", "inet", "halfopen"], stderr=subprocess.DEVNULL)

    def test_a_lock_held_by_a_peer_gone_silent_is_freed_within_the_idle_time_out(self):
        server = Server("-v", "--idle-timeout", "3", hislip=True)
        try:
            sync = socket.create_connection(("127.0.0.1", server.hislip), timeout=5, source_address=("127.0.0.2", 0))
            sync.sendall(message(0, 0, 0x0100 << 16, b"hislip0"))
            session = receive(sync)[2] & 0xFFFF
            asynchronous = socket.create_connection(("127.0.0.1", server.hislip), timeout=5,
                                                    source_address=("127.0.0.2", 0))
            asynchronous.sendall(message(17, 0, session))
            receive(asynchronous)
            asynchronous.sendall(message(4, 1, 1000))  # AsyncLock, exclusive
            self.assertEqual(receive(asynchronous)[:2], (5, 1))
            # From now on nothing of 127.0.0.2 reaches the server: no FIN, no RST.
            nft("add", "table", "inet", "halfopen")
            nft("add", "chain", "inet", "halfopen", "input", "{ type filter hook input priority 0; }")
            nft("add", "rule", "inet", "halfopen", "input", "ip", "saddr", "127.0.0.2", "drop")
            other = socket.create_connection(("127.0.0.1", server.port), timeout=20, source_address=("127.0.0.3", 0))
            other.sendall(b"FREQ 1000;*OPC?\n")
            self.assertEqual(read_lines(other, 1), [b"1"], "carried out once the lock was freed")
            log = server.log()
            self.assertIn("no complete message for 3 s", log)
            self.assertIn("held the lock: released as it closed", log)
            for s in (sync, asynchronous, other):
                s.close()
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
