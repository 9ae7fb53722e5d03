#!/usr/bin/env python3
"""Dumps the ACPI tables QEMU's firmware builds, for the host tests.

Starts QEMU (no guest OS) with the HMP monitor on a socket, lets SeaBIOS lay
out its tables, saves guest memory with `pmemsave`, finds the RSDP in
0xE0000-0xFFFFF, follows the RSDT and writes each table as <prefix>_<sig>.aml.

    tools/acpi_dump.py pc  tests/host/acpi/data     # qemu-system-x86_64 -M pc  -m 128M -smp 1
    tools/acpi_dump.py q35 tests/host/acpi/data     # qemu-system-x86_64 -M q35 -m 128M -smp 1
"""
import os, socket, struct, subprocess, sys, tempfile, time

MEM = 128 << 20


def hmp(sock_path, line):
    s = socket.socket(socket.AF_UNIX)
    for _ in range(100):
        try:
            s.connect(sock_path)
            break
        except OSError:
            time.sleep(0.1)
    s.settimeout(5)
    buf = b""
    while b"(qemu)" not in buf:
        buf += s.recv(4096)
    s.sendall(line.encode() + b"\n")
    buf = b""
    while buf.count(b"(qemu)") < 1:
        buf += s.recv(4096)
    s.close()


def main():
    machine, out = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "mon")
        mem = os.path.join(tmp, "mem.bin")
        cmd = ["qemu-system-x86_64", "-M", machine, "-m", "128M", "-smp", "1",
               "-display", "none", "-nic", "none", "-S",
               "-monitor", f"unix:{sock},server=on,wait=off"]
        q = subprocess.Popen(cmd)
        try:
            hmp(sock, "cont")
            time.sleep(3)  # SeaBIOS has laid out its tables long before this
            hmp(sock, f'pmemsave 0 {MEM:#x} "{mem}"')
            for _ in range(100):
                if os.path.exists(mem) and os.path.getsize(mem) == MEM:
                    break
                time.sleep(0.1)
        finally:
            q.kill()
            q.wait()
        data = open(mem, "rb").read()
    rsdp = next(a for a in range(0xE0000, 0x100000, 16)
                if data[a:a + 8] == b"RSD PTR " and sum(data[a:a + 20]) % 256 == 0)
    rsdt = struct.unpack_from("<I", data, rsdp + 16)[0]
    n = (struct.unpack_from("<I", data, rsdt + 4)[0] - 36) // 4
    tables = [struct.unpack_from("<I", data, rsdt + 36 + 4 * i)[0] for i in range(n)]
    for t in tables:
        if data[t:t + 4] == b"FACP":
            tables.append(struct.unpack_from("<I", data, t + 40)[0])
    for t in tables:
        sig = data[t:t + 4].decode()
        length = struct.unpack_from("<I", data, t + 4)[0]
        path = os.path.join(out, f"{machine}_{sig.lower()}.aml")
        with open(path, "wb") as f:
            f.write(data[t:t + length])
        print(f"{path}: {sig} at {t:#x}, {length} bytes")


main()
