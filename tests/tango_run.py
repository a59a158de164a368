"""What the Tango tests share: a folder of the run's own for everything the programs leave,
omniORB's same-host sockets on a short path, the processes they start (stopped at the end), free
ports, and waiting for the event a test needs."""

import atexit
import ctypes
import os
import signal
import shutil
import socket
import subprocess
import tempfile
import time

import tango

WORK = tempfile.mkdtemp(prefix="ondix1-tango-")
os.environ["TMPDIR"] = WORK
os.environ["XDG_STATE_HOME"] = WORK
# Not /tmp/omni-USER, which another user's run (or this user's, as a namespace's root) may own;
# and short, as a socket's path has at most 107 bytes (omniORB overruns its buffer past that).
OMNI = tempfile.mkdtemp(prefix="omni-", dir="/tmp")
os.environ["ORBunixTransportDirectory"] = os.path.join(OMNI, "%u")
STARTED = []


@atexit.register
def _stop_everything():
    for process in reversed(STARTED):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    shutil.rmtree(WORK, ignore_errors=True)
    shutil.rmtree(OMNI, ignore_errors=True)


def _die_with_parent():
    # PR_SET_PDEATHSIG: should the test itself die (PyTango's client can crash it), what it
    # started goes too, and leaves no server behind.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)


def Popen(command, **options):
    """A process of the test's, stopped at its end, or when the test dies."""
    process = subprocess.Popen(command, preexec_fn=_die_with_parent, **options)
    STARTED.append(process)
    return process


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def until(condition, what, timeout=20):
    """Waits for `condition`, however slow a loaded machine is; a device not reachable yet (a
    server starting, a link coming back) is waited for too."""
    deadline = time.time() + timeout
    while True:
        try:
            value = condition()
        except tango.DevFailed:
            value = None
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError("never came: " + what)
        time.sleep(0.02)
