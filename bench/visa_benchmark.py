#!/usr/bin/python3
"""The same VISA client, Debian 13's pyvisa-py 0.7, over HiSLIP, VXI-11 and the raw socket of one
server on the virtual generator: FREQ? round trips, a query with a 4 KiB answer, and 1000
queries pipelined. Prints a table for the README.

Usage: PYTHONPATH=BUILD/debian13-python/usr/lib/python3/dist-packages \
       bench/visa_benchmark.py ONDIX1-VIRTUAL ONDIX1CTL     (as root, for VXI-11's port 111)
"""
import os
import statistics
import sys
import time

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import scpi_test  # noqa: E402  (takes the programs from the arguments)
import pyvisa  # noqa: E402

# Fewer for a smoke run (REPEATS=20): the long answer and the bursts scale with it.
REPEATS = int(os.environ.get("REPEATS", "2000"))


def timed(instrument, work, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        work(instrument)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def main():
    server = scpi_test.Server(hislip=True, vxi11=True)
    rm = pyvisa.ResourceManager("@py")
    resources = {"HiSLIP": "TCPIP::127.0.0.1::hislip0,%d::INSTR" % server.hislip,
                 "raw socket": "TCPIP::127.0.0.1::%d::SOCKET" % server.port}
    if "its portmapper on port 111" in server.log():
        resources["VXI-11"] = "TCPIP::127.0.0.1::INSTR"
    long_query = "*LRN?;" + ";".join(["*IDN?"] * 180)  # about 4 KiB answered
    pipelined = "FREQ?\n" * 1000
    rows = {}
    for name, resource in resources.items():
        i = rm.open_resource(resource, read_termination="\n", write_termination="\n", timeout=10000)
        i.query("*IDN?")
        answer = len(i.query(long_query))

        def burst(instrument):
            instrument.write_raw(pipelined.encode())
            for _ in range(1000):
                instrument.read()

        rows[name] = (timed(i, lambda x: x.query("FREQ?"), REPEATS),
                      timed(i, lambda x: x.query(long_query), max(1, REPEATS // 10)),
                      timed(i, burst, max(1, REPEATS // 400)) / 1000)
        i.close()
    server.stop()
    raw = rows["raw socket"]
    print("pyvisa %s, pyvisa-py; medians; a %d-byte answer\n" % (pyvisa.__version__, answer))
    print("| transport | `FREQ?` | 4 KiB answer | per query, 1000 pipelined | `FREQ?` against the raw socket |")
    print("|---|---|---|---|---|")
    for name, (query, long, burst_each) in rows.items():
        print("| %s | %.1f us | %.1f us | %.1f us | %.2fx |" % (name, query, long, burst_each, query / raw[0]))
    if "VXI-11" in rows:
        print("\nHiSLIP against VXI-11: %.2fx" % (rows["HiSLIP"][0] / rows["VXI-11"][0]))


if __name__ == "__main__":
    main()
