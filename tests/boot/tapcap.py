# Every frame a host interface sees, in the order it saw them. A thread
# keeps the socket from filling while the test waits on other things, and
# a reader that asks takes what is still queued itself: a frame queued
# before the host's stack handed its datagram to any socket is in the list
# once that datagram was read, however late the thread gets to run.
import select
import socket
import struct
import threading

SOL_PACKET, PACKET_STATISTICS = 263, 6


class Capture:
    def __init__(self, ifname):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        self.sock.bind((ifname, 0))
        self.sock.setblocking(False)
        self._frames, self._lock, self._stop = [], threading.Lock(), threading.Event()
        self.dropped = 0
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _take(self):
        with self._lock:
            while True:
                try:
                    self._frames.append(self.sock.recv(65536))
                except BlockingIOError:
                    return

    def _run(self):
        while not self._stop.is_set():
            select.select([self.sock], [], [], 0.1)
            self._take()

    def frames(self):
        """The frames seen so far, those still queued on the socket included."""
        self._take()
        with self._lock:
            return list(self._frames)

    def close(self):
        """Ends the capture and returns every frame it saw; dropped counts
        the frames the socket had no room for (a test that reads a frame's
        absence must treat them as unseen)."""
        self._stop.set()
        self._thread.join()
        self._take()
        self.dropped = struct.unpack("II", self.sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))[1]
        self.sock.close()
        return list(self._frames)
