#!/bin/sh
# Prints the path of Debian's x86-64 kernel (a bzImage): one cached from an
# earlier run, else one unpacked from the package that linux-image-amd64
# depends on (downloaded, never installed), else the host's own. Prints
# nothing when none can be had.
cache="$(cd "$1" && pwd)/vmlinuz-cache"
found=$(ls "$cache"/boot/vmlinuz-* 2>/dev/null | head -n1)
if [ -n "$found" ]; then echo "$found"; exit 0; fi
dep=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1)
if [ -n "$dep" ] && mkdir -p "$cache" && cd "$cache" && apt-get download "$dep" >/dev/null 2>&1 &&
   dpkg-deb --fsys-tarfile ./"$dep"_*.deb | tar -x --wildcards './boot/vmlinuz-*' 2>/dev/null; then
    rm -f ./*.deb
    found=$(ls "$cache"/boot/vmlinuz-* 2>/dev/null | head -n1)
    if [ -n "$found" ]; then echo "$found"; exit 0; fi
fi
for f in /boot/vmlinuz-*; do
    if [ -r "$f" ]; then echo "$f"; exit 0; fi
done
