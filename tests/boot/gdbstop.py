"""Holds a booted machine at a kernel function through QEMU's gdb stub, so a
screendump can be taken of what the kernel drew just before it powers off.

The case gives QEMU "-gdb unix:{dir}/gdb.sock,server=on,wait=off"; attaching
stops the machine, a breakpoint is set and the machine runs on until it
reaches the function. Only the remote protocol's plain packets are used."""
import os
import socket
import subprocess
import time


def symbol(elf, name):
    """Address of a symbol (mangled name) in the ELF, from nm."""
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise ValueError("no symbol %s in %s" % (name, elf))


class Stub:
    def __init__(self, path, timeout=30):
        end = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(("$%s#%02x" % (data, sum(data.encode()) % 256)).encode())

    def reply(self, timeout):
        """The next packet's payload (acks skipped), acknowledged."""
        self.sock.settimeout(timeout)
        while True:
            start = self.buf.find(b"$")
            end = self.buf.find(b"#", start)
            if start >= 0 and end >= 0 and len(self.buf) >= end + 3:
                payload = self.buf[start + 1:end].decode()
                self.buf = self.buf[end + 3:]
                self.sock.sendall(b"+")
                return payload
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("gdb stub closed")
            self.buf += chunk

    def command(self, data, timeout=10):
        self.send(data)
        return self.reply(timeout)

    def run_to(self, addr, timeout):
        """Breakpoint at addr, run until it is reached; the machine then stands."""
        self.command("?")
        self.send("Z0,%x,1" % addr)
        r = self.reply(10)
        while r.startswith(("T", "S")):  # stop replies of the attach and of "?"
            r = self.reply(10)
        if r != "OK":
            raise RuntimeError("breakpoint refused: %r" % r)
        self.send("c")
        stop = self.reply(timeout)
        if not stop.startswith(("T05", "S05")):
            raise RuntimeError("stopped with %r" % stop)

    def release(self):
        """Removes breakpoints and lets the machine run on."""
        # The machine may power off and QEMU end before the detach's reply
        # is acknowledged: every check is made by then.
        try:
            self.send("D")
            self.reply(5)
        except (socket.timeout, EOFError, OSError):
            pass
        self.sock.close()


def stub_path(session):
    return os.path.join(session.dir, "gdb.sock")
