#!/usr/bin/python3
"""One server for four virtual generators on one emulated bus: the server's resident memory per
instrument, and for the record each client's sets per second beside the others and FREQ? p99
while all four sweep. The emulation answers every generator on one thread of its own, so the
rates beside the others are its limit; bench/gateway_scaling measures the server's own.

Usage: bench/gateway_benchmark.py ONDIX1-VIRTUAL ONDIX1CTL [SECONDS]
"""
import os
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import scpi_test  # noqa: E402  (takes the programs from the arguments)

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
GENERATORS = 4


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.file = self.sock.makefile("rb")

    def query(self, message):
        self.sock.sendall(message.encode() + b"\n")
        return self.file.readline()

    def close(self):
        self.file.close()
        self.sock.close()


def sets_per_second(port, seconds, rates, index):
    client = Client(port)
    count, deadline, hz = 0, time.perf_counter() + seconds, 1000
    start = time.perf_counter()
    while time.perf_counter() < deadline:
        hz = hz + 1 if hz < 100000 else 1000
        client.query("FREQ %d;*OPC?" % hz)
        count += 1
    rates[index] = count / (time.perf_counter() - start)
    client.close()


def p99(port, count=3000):
    client = Client(port)
    times = []
    for _ in range(count):
        start = time.perf_counter()
        client.query("FREQ?")
        times.append(time.perf_counter() - start)
    client.close()
    times.sort()
    return times[int(len(times) * 0.99)] * 1e6


def main():
    server = scpi_test.Server(virtual_args=sum((["-m", "d"] for _ in range(GENERATORS)), []))
    server.wait_for("inst%d (" % (GENERATORS - 1))
    ports = [server.port + n for n in range(GENERATORS)]

    alone = [0.0] * GENERATORS
    for n, port in enumerate(ports):
        sets_per_second(port, SECONDS, alone, n)
    together = [0.0] * GENERATORS
    threads = [threading.Thread(target=sets_per_second, args=(port, SECONDS, together, n)) for n, port in enumerate(ports)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    idle = p99(ports[0])
    sweepers = [Client(port) for port in ports]
    for c in sweepers:
        c.sock.sendall(b"FREQ:STAR 1000;STOP 100000;MODE SWE;:SWE:POIN 1000;DWEL 0;COUN INF;:INIT\n")
    for c in sweepers:
        assert c.query("STAT:OPER:COND?").strip() == b"8", "a sweep runs"
    sweeping = p99(ports[0])
    for c in sweepers:
        c.query("ABOR;*OPC?")
        c.close()
    rss = server.rss()
    server.stop()

    single = scpi_test.Server()
    rss_one = single.rss()
    single.stop()

    print("| instrument | sets/s alone | sets/s beside 3 others | ratio |")
    print("|---|---|---|---|")
    for n in range(GENERATORS):
        print("| inst%d | %.0f | %.0f | %.2fx |" % (n, alone[n], together[n], together[n] / alone[n]))
    print()
    print("| FREQ? p99 on inst0 | idle | all %d sweeping at dwell 0 | ratio |" % GENERATORS)
    print("|---|---|---|---|")
    print("| | %.1f us | %.1f us | %.2fx |" % (idle, sweeping, sweeping / idle))
    print()
    print("Resident memory: %d KiB with one instrument, %d KiB with %d: %.0f KiB per instrument"
          % (rss_one, rss, GENERATORS, (rss - rss_one) / (GENERATORS - 1)))


if __name__ == "__main__":
    main()
