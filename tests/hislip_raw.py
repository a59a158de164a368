"""HiSLIP by hand, for what no client sends: its messages as bytes, and a session opened on
raw sockets. Shared by the tests of HiSLIP, of calibration and of half-open peers."""
import socket
import struct

INITIALIZE, FATAL_ERROR, ERROR, DATA, DATA_END, ASYNC_INITIALIZE = 0, 2, 3, 6, 7, 17
ASYNC_LOCK, ASYNC_LOCK_RESPONSE, ASYNC_LOCK_INFO, ASYNC_LOCK_INFO_RESPONSE = 4, 5, 24, 25


def message(kind, control=0, parameter=0, payload=b""):
    return struct.pack("!2sBBIQ", b"HS", kind, control, parameter, len(payload)) + payload


def receive(sock):
    """One message: its type, control code, parameter and payload; None once the server closed."""
    data = b""
    while len(data) < 16:
        chunk = sock.recv(16 - len(data))
        if not chunk:
            return None
        data += chunk
    _, kind, control, parameter, length = struct.unpack("!2sBBIQ", data)
    payload = b""
    while len(payload) < length:
        payload += sock.recv(length - len(payload))
    return kind, control, parameter, payload


def raw_session(port, source="127.0.0.1", sub_address=b"hislip0"):
    """A session opened by hand: its synchronous and asynchronous sockets."""
    sync = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    sync.sendall(message(INITIALIZE, 0, 0x0100 << 16, sub_address))
    _, _, parameter, _ = receive(sync)
    asynchronous = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    asynchronous.sendall(message(ASYNC_INITIALIZE, 0, parameter & 0xFFFF))
    receive(asynchronous)
    return sync, asynchronous
