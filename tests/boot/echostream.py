"""Streams bytes to an echo service over TCP while reading them back, for
the boot tests that push data through the kernel's stack."""
import socket
import time


def exchange(addr, data, seconds, each=None):
    """Sends data to addr (host, port) and reads until as much came back or
    the time is up; each(sent) runs every round. Returns (sent, back)."""
    back = bytearray()
    s = socket.create_connection(addr, timeout=30)
    s.setblocking(False)
    sent, deadline = 0, time.monotonic() + seconds
    while len(back) < len(data) and time.monotonic() < deadline:
        progress = False
        if sent < len(data):
            try:
                n = s.send(data[sent:sent + 65536])
                sent += n
                progress = n > 0
            except BlockingIOError:
                pass
        try:
            chunk = s.recv(65536)
            if not chunk:
                break
            back += chunk
            progress = True
        except BlockingIOError:
            pass
        if each:
            each(sent)
        if not progress:
            time.sleep(0.005)
    s.close()
    return sent, bytes(back)
