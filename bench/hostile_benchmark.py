#!/usr/bin/python3
"""The server under hostile clients and long runs, by hand, for the README's figures:
- another instrument's FREQ? p50 while one address floods an instrument's lock with AsyncLock
  requests (its 8 sessions, each request waiting or refused), against its p50 alone;
- hot-plug cycles of 4 generators while 4 clients poll them: the server's resident memory,
  threads and descriptors after cycle 10 and after the last, and every answer from the right
  instrument.

Usage: bench/hostile_benchmark.py ONDIX1-VIRTUAL ONDIX1CTL [REQUESTS [CYCLES]]   (0: that part left out)
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import scpi_test  # noqa: E402  (takes the programs from the arguments)
from hislip_raw import ASYNC_LOCK, message, raw_session, receive  # noqa: E402

REQUESTS = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
CYCLES = int(sys.argv[2]) if len(sys.argv) > 2 else 1000


# FREQ? round trips on `port`, their median in microseconds. Run in a process of its own, so that
# the flood's threads here do not slow the client that measures.
P50 = """
import socket, statistics, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
f = s.makefile("rb")
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    s.sendall(b"FREQ?\\n")
    f.readline()
    times.append(time.perf_counter() - start)
print(statistics.median(times) * 1e6)
"""


def p50_us(port, count=2000):
    return float(subprocess.check_output([sys.executable, "-c", P50, str(port), str(count)], text=True))


def lock_flood():
    server = scpi_test.Server(hislip=True, virtual_args=("-m", "d", "-m", "d"))
    try:
        server.wait_for("inst1 (1-2): ")
        alone = p50_us(server.port + 1)
        holder, holder_async = raw_session(server.hislip)
        holder_async.sendall(message(ASYNC_LOCK, 1, 0))
        receive(holder_async)
        sessions = [raw_session(server.hislip, "127.0.0.9") for _ in range(8)]
        sent = [0]

        def flood(channel, share):
            # Requests written as fast as the server reads them; its answers read and dropped.
            bursts = share // 100
            # Every request answered at once but the one that waits for the lock.
            reader = threading.Thread(target=lambda: [receive(channel) for _ in range(bursts * 100 - 1)], daemon=True)
            reader.start()
            burst = message(ASYNC_LOCK, 1, 60000) * 100
            for _ in range(bursts):
                channel.sendall(burst)
                sent[0] += 100
            reader.join(timeout=120)

        share = REQUESTS // len(sessions)
        threads = [threading.Thread(target=flood, args=(a, share)) for _, a in sessions]
        for t in threads:
            t.start()
        while sent[0] < REQUESTS // 10:
            time.sleep(0.01)
        flooded = p50_us(server.port + 1)
        for t in threads:
            t.join()
        print("| `FREQ?` p50 on inst1 | alone | while %d AsyncLock requests from one address hold at inst0's lock | ratio |"
              % sent[0])
        print("|---|---|---|---|")
        print("| | %.1f us | %.1f us | %.2fx (goal within 2x) |" % (alone, flooded, flooded / alone))
    finally:
        server.stop()


def server_pid(virtual_pid):
    with open("/proc/%d/task/%d/children" % (virtual_pid, virtual_pid)) as f:
        return int(f.read().split()[0])


def figures(pid):
    with open("/proc/%d/status" % pid) as f:
        status = f.read()
    rss = int(status.split("VmRSS:")[1].split()[0])
    threads = int(status.split("Threads:")[1].split()[0])
    return rss, threads, len(os.listdir("/proc/%d/fd" % pid))


def hot_plug():
    generators = 4
    server = scpi_test.Server(virtual_args=sum((["-m", "d", "--serial", "SN-%d" % n] for n in range(generators)), []))
    serials = {}
    stop = [False]
    wrong = [0]
    answered = [0]

    def poll(n):
        port = server.port + n
        while not stop[0]:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                    f = s.makefile("rb")
                    while not stop[0]:
                        s.sendall(b"*IDN?\n")
                        line = f.readline().decode()
                        if not line:
                            break
                        if line.startswith("Ondix,"):
                            answered[0] += 1
                            if line.split(",")[2] != "SN-%d" % n:
                                wrong[0] += 1
            except OSError:
                time.sleep(0.05)

    try:
        server.wait_for("inst%d (1-%d, serial SN-%d): " % (generators - 1, generators, generators - 1))
        pid = server_pid(server.process.pid)
        clients = [threading.Thread(target=poll, args=(n,)) for n in range(generators)]
        for c in clients:
            c.start()
        rows = []
        for cycle in range(1, CYCLES + 1):
            lost, back = server.log().count("generator lost"), server.log().count("generator back")
            server.signal(signal.SIGUSR1)
            server.wait_for("generator lost", lost + generators, timeout=30)
            server.signal(signal.SIGUSR2)
            try:
                server.wait_for("generator back", back + generators, timeout=30)
            except AssertionError:
                # What each instrument said last: which one did not come back, and why.
                events = [line for line in server.log().splitlines() if " host->gen " not in line and " gen->host " not in line]
                print("cycle %d: not every generator came back; the server's last events:\n%s"
                      % (cycle, "\n".join(events[-40:])), file=sys.stderr)
                raise
            if cycle == 10 or cycle % 100 == 0 or cycle == CYCLES:
                rows.append((cycle,) + figures(pid))
                print("cycle %d: %d KiB, %d threads, %d descriptors" % rows[-1], file=sys.stderr, flush=True)
        stop[0] = True
        for c in clients:
            c.join()
        print("| after cycle | resident memory | threads | descriptors |")
        print("|---|---|---|---|")
        for cycle, rss, threads, fds in rows:
            print("| %d | %d KiB | %d | %d |" % (cycle, rss, threads, fds))
        print("\n%d answers to the 4 clients, %d of them from the wrong generator" % (answered[0], wrong[0]))
    finally:
        stop[0] = True
        server.stop()


if __name__ == "__main__":
    if REQUESTS:
        lock_flood()
        print()
    if CYCLES:
        hot_plug()
