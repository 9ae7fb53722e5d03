#!/usr/bin/env python3
"""The ring-3 program may only call itself: any other call would jump into
kernel text, which ring 3 cannot execute. Its checked-arithmetic handlers are
the one exception: reaching one faults in ring 3 and ends the process, which
is what a failed check should do there."""
import subprocess
import sys


def main(nm, objects):
    bad = []
    for obj in objects:
        if "uprog" not in obj.rsplit("/", 1)[-1]:
            continue
        out = subprocess.run([nm, "-u", obj], capture_output=True, text=True, check=True).stdout
        for line in out.split():
            if line.startswith("_ZN5uprog") or line.startswith("__ubsan_handle_") or line == "U":
                continue
            bad.append("%s: %s" % (obj, line))
    if bad:
        sys.exit("check_uprog: the ring-3 program calls outside itself:\n  " + "\n  ".join(bad))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
