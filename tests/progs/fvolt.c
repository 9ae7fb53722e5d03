// Foreign volumes from ring 3: each partition of the second disk (FAT32,
// ext4 with and without meta_bg at 1 KiB and 4 KiB blocks, NTFS with 4, 8
// and 64 KiB clusters, all made from one tree by Debian's tools) is mounted
// with the mount call and walked; every file must be listed once and its
// SHA-256 must be the one the host wrote into /etc/fvol.sums. On the FAT
// volume files are then written and synced, without an unmount: the host
// checks that volume with fsck.fat afterwards.
#include "rt.h"

enum { NR_OPEN = 2, NR_MKDIR = 83, NR_UNLINK = 87, NR_SYNC = 162, NR_MOUNT = 165, NR_UMOUNT = 166,
       NR_GETDENTS64 = 217, O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_DIRECTORY = 0x10000 };

PROGRAM_ENTRY

// ---- SHA-256 -----------------------------------------------------------------

typedef unsigned int u32;
static const u32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

struct sha {
    u32 h[8];
    unsigned char b[64];
    u64 n, total;
};

static u32 ror(u32 x, int r) { return (x >> r) | (x << (32 - r)); }

static void block(struct sha* s) {
    u32 w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (u32)s->b[4 * i] << 24 | (u32)s->b[4 * i + 1] << 16 | (u32)s->b[4 * i + 2] << 8 | s->b[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        u32 s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
        u32 s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u32 a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
    for (int i = 0; i < 64; ++i) {
        u32 t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        u32 t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    s->h[0] += a, s->h[1] += b, s->h[2] += c, s->h[3] += d, s->h[4] += e, s->h[5] += f, s->h[6] += g, s->h[7] += h;
}

static void sha_begin(struct sha* s) {
    static const u32 H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; ++i) s->h[i] = H0[i];
    s->n = s->total = 0;
}

static void sha_add(struct sha* s, const char* p, u64 len) {
    for (u64 i = 0; i < len; ++i) {
        s->b[s->n++] = (unsigned char)p[i];
        if (s->n == 64) block(s), s->n = 0;
    }
    s->total += len;
}

static void sha_hex(struct sha* s, char* out64) {
    u64 bits = s->total * 8;
    char one = (char)0x80, zero = 0;
    sha_add(s, &one, 1);
    while (s->n != 56) sha_add(s, &zero, 1);
    for (int i = 7; i >= 0; --i) {
        char c = (char)(bits >> (8 * i));
        sha_add(s, &c, 1);
    }
    for (int i = 0; i < 32; ++i) {
        unsigned char v = (unsigned char)(s->h[i / 4] >> (24 - 8 * (i % 4)));
        out64[2 * i] = "0123456789abcdef"[v >> 4];
        out64[2 * i + 1] = "0123456789abcdef"[v & 15];
    }
    out64[64] = 0;
}

// ---- the host's sums -----------------------------------------------------------

enum { MAX_FILES = 700 };
static char sums[96 * 1024];
static const char* hash_of[MAX_FILES];
static const char* path_of[MAX_FILES];
static int seen[MAX_FILES];
static u64 files;

static void load_sums(void) {
    i64 fd = sys3(NR_OPEN, (u64)"/etc/fvol.sums", O_RDONLY, 0);
    u64 len = 0;
    for (i64 n; fd >= 0 && (n = sys3(SYS_READ, (u64)fd, (u64)(sums + len), sizeof sums - 1 - len)) > 0;) len += n;
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    for (u64 at = 0; at + 66 < len && files < MAX_FILES;) {
        hash_of[files] = sums + at;
        sums[at + 64] = 0;
        path_of[files++] = sums + at + 65;
        while (at < len && sums[at] != '\n') ++at;
        sums[at++] = 0;
    }
}

// ---- the walk ------------------------------------------------------------------

static char pool[128 * 1024];  // directory listings, taken and given back as a stack
static u64 used;
static char data[4096];
static u64 listed, equal, differ, unknown;

static void str_cat(char* dst, const char* a, const char* b, const char* c) {
    u64 n = 0;
    for (; *a; ++a) dst[n++] = *a;
    for (; *b; ++b) dst[n++] = *b;
    for (; *c; ++c) dst[n++] = *c;
    dst[n] = 0;
}

static void file(const char* tag, const char* base, const char* rel) {
    char full[512];
    str_cat(full, base, "/", rel);
    i64 fd = sys3(NR_OPEN, (u64)full, O_RDONLY, 0);
    struct sha s;
    sha_begin(&s);
    u64 got = 0;
    i64 n = 0;
    while (fd >= 0 && (n = sys3(SYS_READ, (u64)fd, (u64)data, sizeof data)) > 0) sha_add(&s, data, (u64)n), got += (u64)n;
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    char hex[65];
    sha_hex(&s, hex);
    for (u64 i = 0; i < files; ++i) {
        if (!seq(path_of[i], rel)) continue;
        seen[i] += 1;
        if (seq(hash_of[i], hex)) {
            ++equal;
        } else {
            ++differ;
            out("fvol: ");
            out(tag);
            out(" differs ");
            out(rel);
            out(" open=");
            out_dec(fd);
            out(" bytes=");
            out_dec((i64)got);
            out(" last=");
            out_dec(n);
            out(" ");
            out(hex);
            nl();
        }
        return;
    }
    ++unknown;
    out("fvol: ");
    out(tag);
    out(" unknown ");
    out(rel);
    nl();
}

static void walk(const char* tag, const char* base, const char* rel) {
    char full[512];
    str_cat(full, base, *rel ? "/" : "", rel);
    i64 fd = sys3(NR_OPEN, (u64)full, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return;
    u64 start = used;
    for (;;) {
        if (used + 4096 > sizeof pool) break;
        i64 n = sys3(NR_GETDENTS64, (u64)fd, (u64)(pool + used), 4096);
        if (n <= 0) break;
        used += (u64)n;
    }
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
    u64 end = used;
    for (u64 at = start; at < end;) {
        unsigned short len = *(unsigned short*)(pool + at + 16);
        unsigned char type = (unsigned char)pool[at + 18];
        const char* name = pool + at + 19;
        at += len;
        if (seq(name, ".") || seq(name, "..") || (!*rel && seq(name, "lost+found"))) continue;
        char sub[512];
        str_cat(sub, rel, *rel ? "/" : "", name);
        ++listed;
        if (type == 4)
            walk(tag, base, sub);
        else
            file(tag, base, sub);
    }
    used = start;
}

static void volume(int part, const char* type, const char* tag) {
    char dev[16] = "/dev/hdb0";
    dev[8] = (char)('0' + part);
    for (u64 i = 0; i < files; ++i) seen[i] = 0;
    listed = equal = differ = unknown = 0;
    i64 m = sys6(NR_MOUNT, (u64)dev, (u64)"/tmp/v", (u64)type, 0, 0, 0);
    if (m == -19) return;  // the disk has no such partition
    if (m == 0) walk(tag, "/tmp/v", "");
    out("fvol: ");
    out(tag);
    out(" mount=");
    out_dec(m);
    if (m == 0) {
        u64 once = 0, twice = 0;
        for (u64 i = 0; i < files; ++i) once += seen[i] == 1, twice += seen[i] > 1;
        out(" listed=");
        out_dec((i64)listed);
        out(" once=");
        out_dec((i64)once);
        out(" more=");
        out_dec((i64)twice);
        out(" equal=");
        out_dec((i64)equal);
        out(" differ=");
        out_dec((i64)differ);
        out(" unknown=");
        out_dec((i64)unknown);
        out(" missing=");
        out_dec(sys3(NR_OPEN, (u64)"/tmp/v/many/f001.datx", O_RDONLY, 0));
        out(" deep=");
        i64 fd = sys3(NR_OPEN,
                      (u64)"/tmp/v/nest/d01/d02/d03/d04/d05/d06/d07/d08/d09/d10/d11/d12/d13/d14/d15/d16/d17/d18/d19/"
                           "d20/leaf-20.bin",
                      O_RDONLY, 0);
        out_dec(fd >= 0);
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
        out(" umount=");
        out_dec(sys3(NR_UMOUNT, (u64)"/tmp/v", 0, 0));
    }
    nl();
}

static void fat_writes(void) {
    // Written and synced, never unmounted: the volume must be whole as it is.
    i64 m = sys6(NR_MOUNT, (u64)"/dev/hdb1", (u64)"/tmp/f", (u64)"vfat", 0, 0, 0);
    i64 d = sys3(NR_MKDIR, (u64)"/tmp/f/written", 0755, 0);
    i64 ok = 0;
    for (int i = 0; i < 20; ++i) {
        char path[64];
        char num[24];
        str_cat(path, "/tmp/f/written/", fmt_dec(i, num), " file.txt");
        i64 fd = sys3(NR_OPEN, (u64)path, O_WRONLY | O_CREAT, 0644);
        for (u64 k = 0; k < sizeof data; ++k) data[k] = (char)('a' + (k + (u64)i) % 26);
        i64 w = 0;
        for (int r = 0; r < i; ++r) w += sys3(SYS_WRITE, (u64)fd, (u64)data, sizeof data);
        sys3(SYS_CLOSE, (u64)fd, 0, 0);
        ok += fd >= 0 && w == (i64)(i * sizeof data);
    }
    i64 u = sys3(NR_UNLINK, (u64)"/tmp/f/written/5 file.txt", 0, 0);
    i64 big = sys3(NR_UNLINK, (u64)"/tmp/f/big.bin", 0, 0);
    out("fvol: fat write mount=");
    out_dec(m);
    out(" mkdir=");
    out_dec(d);
    out(" files=");
    out_dec(ok);
    out(" unlink=");
    out_dec(u);
    out(" big=");
    out_dec(big);
    out(" sync=");
    out_dec(sys3(NR_SYNC, 0, 0, 0));
    nl();
}

// Two processes of uid 1000 in turn open the written files of the FAT
// volume until refused, report how far they got and keep them open until
// root has opened one more: a user's open files leave node records to root.
static int told[2], go[2];
static int first_file;  // the first file the next child tries

static void user_holds(void) {
    i64 got = 0, last = 0;
    for (int i = first_file; i < 20 && last >= 0; ++i) {
        if (i == 5) continue;  // unlinked
        char path[64];
        char num[24];
        str_cat(path, "/tmp/f/written/", fmt_dec(i, num), " file.txt");
        last = sys3(NR_OPEN, (u64)path, O_RDONLY, 0);
        got += last >= 0;
    }
    i64 msg[2] = {got, last};
    sys3(SYS_WRITE, (u64)told[1], (u64)msg, sizeof msg);
    char c;
    sys3(SYS_READ, (u64)go[0], (u64)&c, 1);
}

static void fat_holds(void) {
    sys3(SYS_PIPE, (u64)told, 0, 0);
    sys3(SYS_PIPE, (u64)go, 0, 0);
    i64 pid[2], msg[2][2] = {{-1, 0}, {-1, 0}};
    for (int k = 0; k < 2; ++k) {
        pid[k] = fork_as(1000, user_holds);
        sys3(SYS_READ, (u64)told[0], (u64)msg[k], sizeof msg[k]);
        // The second starts where the first stopped: no file held twice.
        first_file = (int)msg[0][0] + (msg[0][0] >= 5);
    }
    i64 fd = sys3(NR_OPEN, (u64)"/tmp/f/written/19 file.txt", O_RDONLY, 0);
    sys3(SYS_WRITE, (u64)go[1], (u64)"gg", 2);
    out("fvol: fat holds user=");
    out_dec(msg[0][0]);
    out("+");
    out_dec(msg[1][0]);
    out(" refused=");
    out_dec(msg[0][1]);
    out("/");
    out_dec(msg[1][1]);
    out(" root=");
    out_dec(fd >= 0);
    out(" children=");
    out_dec(wait_code(pid[0]) + wait_code(pid[1]));
    nl();
    sys3(SYS_CLOSE, (u64)fd, 0, 0);
}

void start_c(void) {
    out("fvol: start\n");
    load_sums();
    out("fvol: sums=");
    out_dec((i64)files);
    nl();
    sys3(NR_MKDIR, (u64)"/tmp/v", 0755, 0);
    sys3(NR_MKDIR, (u64)"/tmp/f", 0755, 0);
    static const char* types[] = {"vfat", "ext4", "ext4", "ext4", "ext4", "ntfs", "ntfs", "ntfs"};
    static const char* tags[] = {"fat32", "ext4-1k", "ext4-1k-meta", "ext4-4k", "ext4-4k-meta",
                                 "ntfs-4k", "ntfs-8k", "ntfs-64k"};
    for (int p = 1; p <= 8; ++p) volume(p, types[p - 1], tags[p - 1]);
    fat_writes();
    fat_holds();
    out("fvol: done\n");
    quit(0);
}
