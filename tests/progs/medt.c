// Removable media from ring 3: the stick mounted at /medien/usb0 is listed,
// a file on it is read and one is written, an eject while a file is open is
// refused, and the eject after the close writes the volume back and frees
// the mount. The USB figures (1701) show the stick, the unplugs and hot plugs
// the boot test made, and the stick's I/O growing with the write-back.
#include "rt.h"

enum { NR_OPEN = 2, NR_GETDENTS64 = 217, NR_USB = 1701, NR_WECHSEL = 1704, O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40,
       O_DIRECTORY = 0x10000, W_COUNT = 0, W_PATH = 4, W_EJECT = 5 };

PROGRAM_ENTRY

static char buf[4096];

static i64 usb(u64 sel) { return sys3(NR_USB, sel, 0, 0); }

static void usb_figures(void) {
    line_t l = {.n = 0};
    lput(&l, "medt: usb bereit=");
    lput_dec(&l, usb(0));
    lput(&l, " geraete=");
    lput_dec(&l, usb(1));
    lput(&l, " tastatur=");
    lput_dec(&l, usb(2));
    lput(&l, " msc=");
    lput_dec(&l, usb(4));
    lput(&l, " bloecke=");
    lput_dec(&l, usb(5));
    lput(&l, " groesse=");
    lput_dec(&l, usb(6));
    lput(&l, " abgezogen=");
    lput_dec(&l, usb(13));
    lput(&l, " angesteckt=");
    lput_dec(&l, usb(14));
    lput(&l, " selbsttest=");
    lput_dec(&l, usb(22));
    lput(&l, " sel24=");
    lput_dec(&l, usb(24));
    lend(&l);
}

static void listing(const char* dir) {
    out("medt: liste ");
    out(dir);
    out_names(dir);
}

void start_c(void) {
    usb_figures();
    i64 io0 = usb(15);
    char path[17];
    u64 k = 0;
    for (; k < 16; ++k) {
        path[k] = (char)sys3(NR_WECHSEL, W_PATH, 0, k);
        if (path[k] == 0) break;
    }
    path[k] = 0;
    out("medt: traeger=");
    out_dec(sys3(NR_WECHSEL, W_COUNT, 0, 0));
    out(" pfad=");
    out(path);
    nl();
    listing("/medien/usb0");

    i64 fd = sys3(NR_OPEN, (u64)"/medien/usb0/HALLO.TXT", O_RDONLY, 0);
    i64 n = fd < 0 ? fd : sys3(SYS_READ, (u64)fd, (u64)buf, sizeof buf - 1);
    i64 i = 0;
    while (i < n && buf[i] != '\n') ++i;
    buf[i < 0 ? 0 : i] = 0;
    out("medt: gelesen ");
    out(n < 0 ? "-" : buf);
    nl();

    i64 w = sys3(NR_OPEN, (u64)"/medien/usb0/NEU.TXT", O_WRONLY | O_CREAT, 0644);
    const char line[] = "vom kern geschrieben\n";
    out("medt: neu open=");
    out_dec(w < 0 ? w : 0);
    out(" write=");
    out_dec(w < 0 ? 0 : sys3(SYS_WRITE, (u64)w, (u64)line, sizeof line - 1));
    if (w >= 0) sys3(SYS_CLOSE, (u64)w, 0, 0);
    nl();

    // The kernel prints its own line during each eject.
    i64 open_eject = sys3(NR_WECHSEL, W_EJECT, 0, 0);
    if (fd >= 0) sys3(SYS_CLOSE, (u64)fd, 0, 0);
    i64 closed_eject = sys3(NR_WECHSEL, W_EJECT, 0, 0);
    out("medt: auswerfen offen=");
    out_dec(open_eject);
    out(" zu=");
    out_dec(closed_eject);
    out(" traeger=");
    out_dec(sys3(NR_WECHSEL, W_COUNT, 0, 0));
    out(" usbio=");
    out_dec(usb(15) > io0);
    nl();
    // The mount is gone; what is left is the empty directory on the root.
    listing("/medien/usb0");
    quit(0);
}
