#!/usr/bin/python3
"""ondix1-tango against Tango's own anchors, side by side in one run, every process on one CPU
(waking a thread on another costs more than the work itself on a virtual machine):

- a `frequency` read, against TangoTest's `double_scalar`, by the same PyTango client;
- a `frequency` write, against TangoTest's write plus one set-word exchange (the raw socket's
  `FREQ f;*OPC?` less its `FREQ?`);
- a `FREQ` on the raw socket to the PyTango event callback, against a minimal C++ device that
  pushes a change event from its attribute write (tango_floor_device), timed from the write to
  the same client's callback;
- one server with four generators: reads on one while the other three sweep (10 ms a point), against
  the read with none sweeping; the server on every CPU for this one, as it runs.

Usage: tango_benchmark.py BUILD-DIR [ROUNDS]     (ROUNDS of 1000 reads each; default 5)"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import tango

BUILD = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
CALLS = int(os.environ.get("CALLS", "1000"))
CPU = os.environ.get("CPU", "0")
TANGOTEST = "/usr/lib/tango/TangoTest"
WORK = tempfile.mkdtemp(prefix="ondix1-tango-bench-")
os.environ["TMPDIR"] = WORK
os.environ["XDG_STATE_HOME"] = WORK
# omniORB's same-host sockets go in a folder of the run's own, not /tmp/omni-USER, which another
# user's run (or this user's, as a namespace's root) may own; a short one, as a socket's path has
# at most 107 bytes (omniORB overruns its buffer past that).
OMNI = tempfile.mkdtemp(prefix="omni-", dir="/tmp")
os.environ["ORBunixTransportDirectory"] = os.path.join(OMNI, "%u")
os.sched_setaffinity(0, {int(CPU)})
STARTED = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(command, ready, log_name):
    log_path = os.path.join(WORK, log_name)
    process = subprocess.Popen(["taskset", "-c", CPU, *command], stdout=open(log_path, "w"), stderr=subprocess.STDOUT)
    STARTED.append(process)
    deadline = time.time() + 30
    while ready not in open(log_path, errors="replace").read():
        if process.poll() is not None or time.time() > deadline:
            raise RuntimeError("%s did not start:\n%s" % (command[0], open(log_path).read()))
        time.sleep(0.05)
    return process


def tree(pid):
    """A process and every process below it."""
    pids = [pid]
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            for child in f.read().split():
                pids += tree(int(child))
    return pids


def widen(process):
    """The process and its children on every CPU again, each of their threads."""
    for pid in tree(process.pid):
        subprocess.run(["taskset", "-a", "-p", "-c", "0-%d" % (os.cpu_count() - 1), str(pid)],
                       check=True, stdout=subprocess.DEVNULL)


def device(port, name):
    return tango.DeviceProxy("tango://127.0.0.1:%d/%s#dbase=no" % (port, name))


def per_call(work, calls=CALLS):
    """The median over the rounds of one call's time, in microseconds."""
    rounds = []
    for _ in range(ROUNDS):
        started = time.perf_counter()
        for i in range(calls):
            work(i)
        rounds.append((time.perf_counter() - started) / calls * 1e6)
    return statistics.median(rounds)


def raw(sock, message):
    sock.sendall(message.encode() + b"\n")
    received = b""
    while not received.endswith(b"\n"):
        received += sock.recv(4096)
    return received


def event_latency(proxy, attribute, cause, values):
    """The median time from `cause(value)` to the callback that brings that value, in microseconds."""
    arrived = {}
    done = threading.Event()
    waiting = [None]

    def changed(event):
        if event.err:
            return
        value = event.attr_value.value
        if waiting[0] is not None and value == waiting[0]:
            arrived[waiting[0]] = time.perf_counter()
            done.set()

    subscription = proxy.subscribe_event(attribute, tango.EventType.CHANGE_EVENT, changed)
    times = []
    try:
        time.sleep(0.5)  # without a database the first events come twice: let them pass
        for value, expected in values:
            done.clear()
            waiting[0] = expected
            started = time.perf_counter()
            cause(value)
            if not done.wait(5):
                raise RuntimeError("no event for %r" % expected)
            times.append((arrived[expected] - started) * 1e6)
    finally:
        proxy.unsubscribe_event(subscription)
    return statistics.median(times)


def main():
    test_port, floor_port, ondix_port, raw_port = free_port(), free_port(), free_port(), free_port()
    serve([TANGOTEST, "bench", "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % test_port, "-nodb", "-dlist",
           "bench/tangotest/1"], "Ready to accept request", "tangotest.log")
    serve([os.path.join(BUILD, "bench", "tango_floor_device"), "bench", "-ORBendPoint",
           "giop:tcp:127.0.0.1:%d" % floor_port, "-nodb", "-dlist", "bench/floor/1"],
          "Ready to accept request", "floor.log")
    gateway = serve([os.path.join(BUILD, "ondix1-virtual"), "-m", "d", "-m", "d", "-m", "d", "-m", "d", "--",
           os.path.join(BUILD, "ondix1-tango"), "--listen", "127.0.0.1:%d" % raw_port, "--no-web", "--no-vxi11",
           "--no-hislip", "bench", "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % ondix_port, "-nodb", "-dlist",
           "bench/dds/1,bench/dds/2,bench/dds/3,bench/dds/4"], "ondix1-tango: ready", "ondix1-tango.log")

    test, floor = device(test_port, "bench/tangotest/1"), device(floor_port, "bench/floor/1")
    generators = [device(ondix_port, "bench/dds/%d" % n) for n in range(1, 5)]
    ondix = generators[0]
    for d in (test, floor, *generators):
        d.ping()
    # One round trip a write: the attribute's configuration given, not fetched at each call.
    test_w, ondix_w, floor_w = (d.get_attribute_config(a) for d, a in
                                ((test, "double_scalar_w"), (ondix, "frequency"), (floor, "value")))
    sock = socket.create_connection(("127.0.0.1", raw_port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    rows = []
    read_test = per_call(lambda i: test.read_attribute("double_scalar"))
    read_ondix = per_call(lambda i: ondix.read_attribute("frequency"))
    rows.append(("`frequency` read (PyTango)", read_ondix, "TangoTest `double_scalar` read", read_test,
                 read_ondix / read_test, "at most 1.2x"))

    writes = max(CALLS // 5, 20)
    write_test = per_call(lambda i: test.write_attribute(test_w, 1000.0 + i), writes)
    write_ondix = per_call(lambda i: ondix.write_attribute(ondix_w, 1000.0 + i), writes)
    set_word = per_call(lambda i: raw(sock, "FREQ %d;*OPC?" % (2000 + i)), writes) - \
        per_call(lambda i: raw(sock, "FREQ?"), writes)
    rows.append(("`frequency` write", write_ondix, "TangoTest write + one set-word exchange (%.0f us)" % set_word,
                 write_test + set_word, write_ondix / (write_test + set_word), "at most 1.0x"))

    hertz = range(3000, 3000 + max(CALLS // 10, 10))
    # What a 100 MHz generator's word gives: 6249999/2^28 Hz a step.
    ondix_events = event_latency(ondix, "frequency", lambda v: raw(sock, "FREQ %d;*OPC?" % v),
                                 [(v, (v * 2**28 // 6249999) * 6249999 / 2**28) for v in hertz])
    floor_events = event_latency(floor, "value", lambda v: floor.write_attribute(floor_w, float(v)),
                                 [(v, float(v)) for v in hertz])
    # The change is the generator's once it has taken the word: one set-word exchange of it is
    # the device's, the rest is the gateway's and Tango's.
    rows.append(("raw-socket `FREQ` to the event callback (%.0f us), less one set-word exchange" % ondix_events,
                 ondix_events - set_word, "a minimal device's write to its callback", floor_events,
                 (ondix_events - set_word) / floor_events, "at most 2x"))

    # Three sweeps are work of their own, which a real server does on the cores beside: the
    # gateway on every CPU from here on, the client still on its one.
    widen(gateway)
    alone = per_call(lambda i: ondix.read_attribute("frequency"))
    for d in generators[1:]:
        d.command_inout("Scpi", "FREQ:STAR 1000;STOP 100000;MODE SWE;:SWE:POIN 1000;DWEL 0.01;COUN INF;:INIT")
    sweeping = per_call(lambda i: ondix.read_attribute("frequency"))
    for d in generators[1:]:
        d.command_inout("Abort")
    rows.append(("`frequency` read, three others sweeping", sweeping, "the same read, none sweeping", alone,
                 sweeping / alone, "at most 1.2x"))

    print("| measured (median of %d rounds, one CPU) | ondix1-tango | anchor | anchor's figure | ratio | goal |" % ROUNDS)
    print("|---|---|---|---|---|---|")
    for what, figure, anchor, anchor_figure, ratio, goal in rows:
        print("| %s | %.1f us | %s | %.1f us | %.2fx | %s |" % (what, figure, anchor, anchor_figure, ratio, goal))


try:
    main()
finally:
    for process in STARTED:
        process.terminate()
    for process in STARTED:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    shutil.rmtree(WORK, ignore_errors=True)
    shutil.rmtree(OMNI, ignore_errors=True)
