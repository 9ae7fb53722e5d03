# The file layer from ring 3 beyond plain files (tests/progs/vfsx.c as
# /bin/init): mounts and prefix dispatch, /proc against the kernel's own
# figures and a child it started, /dev's nodes and rights, file-change
# records, file types, AF_UNIX sockets across fork with descriptor passing,
# memory files shared through mappings.
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
VFSX_DISK = "python3 %s \"$1\" --init vfsx" % os.path.join(HERE, "..", "progdisk.py")


def disk_size_agrees(workdir):
    # /dev/hda's size is the size of the image QEMU was given.
    log = open(os.path.join(workdir, "serial.log"), "rb").read().decode("utf-8", "replace")
    m = re.search(r"vfsx: dev .* hda:(\d+) ", log)
    size = os.path.getsize(os.path.join(workdir, "root.img"))
    if not m:
        return ["no /dev listing"]
    return [] if int(m.group(1)) == size else ["/dev/hda size %s, image %d" % (m.group(1), size)]


CASES = [
    dict(name="vfs_calls_ring3", cmdline="vesk nokbd vfs", files={"root.img": VFSX_DISK},
         qemu=["-drive", "file={dir}/root.img,format=raw,if=ide,index=0"],
         expect=["vesk: pid1 init",
                 "vfsx: mount proc=0 dev=0 again=-22 onfile=-22 missing=-22 type=-19 flags=-22 source=-19 added=2",
                 "vfsx: dispatch proc_same=1 zero=1 ro_write=-30 mx=3 tmp_lists_mx=1 m_lists_version=1 "
                 "d_lists_null=1",
                 "vfsx: mounts /dev/hda / ofs rw 0 0",
                 "vfsx: mounts proc  /proc proc  rw 0 0",
                 "vfsx: mounts devfs  /dev devfs  rw 0 0",
                 "vfsx: mounts proc  /tmp/m proc  rw 0 0",
                 "vfsx: mounts devfs  /tmp/d devfs  ro 0 0",
                 "vfsx: umount open=-16 below=0 deeper=-16 inner=0 free=0 twice=-22 gone=-2 root=-16",
                 "vfsx: mount relative mount=0 seen=1 umount=0 gone=-2",
                 "vfsx: mount ofs other=-19 root=0 same=1 create=-30 umount=0",
                 "vfsx: mount rw mkdir=0",
                 "vfsx: mount as user mount=-1 umount=-1 fs_off=-1 mkdir=-13 unlink=-13 rename=-13 rmdir=-13",
                 "vfsx: mount rw args=0 rmdir=0 umount=0",
                 "vfsx: mount table used=8 full=-22 unmount=0 room=0 dev=0 back=0",
                 "vfsx: meminfo frames=1 free=1 kb=1 size=4096",
                 "vfsx: cpuinfo processors=1 agree=1",
                 "vfsx: uptime ticks=1",
                 "vfsx: self name=user pid=1",
                 "vfsx: self cwd=/tmp",
                 "vfsx: child listed=1 cmdline=/bin/init|child|x y|3|",
                 "vfsx: child status name=user state_ok=1 pid=1 ppid=1",
                 "vfsx: child stat shape=1",
                 "re:vfsx: child maps 000000004007d000-0000000040080000 rw-",
                 "vfsx: child maps 0000000040100000-0000000040101000 rw-",
                 "re:vfsx: child maps 0000000040101000-00000000401[0-9a-f]{5} r-x",
                 "vfsx: child fd 0 1 2 3 pipe_fd=pipe past=-20 fd16=-2",
                 "vfsx: child exit=7 listed=0",
                 # With the root window on the disk there is no RAM disk: its size is the window's.
                 "re:vfsx: dev null:0 zero:0 random:0 urandom:0 tty:0 console:0 fb:0 hda:(\\d+) hdb:0 "
                 "ram0:\\1 nvme0:0 klog:0",
                 "vfsx: dev hda mode=600 uid=0 root_open=1",
                 "vfsx: dev console mode=600 root_open=1",
                 "vfsx: dev as user hda=-13 fb=-13 zero=1 console=-13 tty=1",
                 "vfsx: dev without terminal console=-13 tty=-6 written=0 report=1",
                 "vfsx: changes n=4 k1:cf k3:100 k2:cf k3:0",
                 "vfsx: changes ring made=141 kept=127 oldest_size=14 from_end=0",
                 "vfsx: ftype elf=0 label=elf missing=-2 txt=5 prog=/bin/edit unknown=-8 list32=-2 rows=8",
                 "vfsx: ftype reg short=-22 new=1 same=1 again=1",
                 "args: argv[1]=/tmp/a.zzz", "args: argv[2]=one",
                 "vfsx: ftype open exit=3 plain=-8",
                 "vfsx: ftype as user builtin=-1 own=1",
                 "vfsx: unix bind=0 listen=0 inuse=-98 abstract=-22 abstract_connect=-22 unheld=-2",
                 "vfsx: unix accept ok=1 peercred=0 pid=1 uid=0",
                 "vfsx: unix recv bytes=5 data=hello fds=4 file=passed along proc=Zandoria pipe=7 "
                 "shm=from the child",
                 "vfsx: unix reply sent=2",
                 "vfsx: unix peer gone child=0 eof=0 send=-32",
                 "vfsx: memfd create=1 size=0 map=1 child=5 second_page=child wrote inherited=inherited",
                 "vfsx: memfd seals shrink=0 down=-1 same=0 write=-22 seal=0 more=-1 get=3 up=0 file=-22",
                 "vfsx: memfd cut down=0 end=100 up=0 back=8000 kept=100 zero=8092",
                 "vfsx: memfd cycles failed=0 frames_back=1 exit_mapped_back=1",
                 "vfsx: edges pid=-2 fd=-2 fallocate=-27 ftruncate=-27 mmap=-12 mmap_off=-22 pread=-75 bind=-22 "
                 "sendmsg=-107 changes=-14",
                 "vfsx: done", "vesk: sh exit=0", "kernel: done"],
         # The child's own lines land between the parent's, in an order the
         # scheduler picks.
         anywhere=["vfsx: unix child connect=0 self=-22 sent=5", "vfsx: unix child reply=ok pipe=through"],
         absent=["panic: ", "proc: bad entry", "FORGED"], after=disk_size_agrees,
         last="kernel: done", status=21, timeout=300),
]
