// Mounts NTFS volumes a fuzzer has damaged, then looks up, lists and reads
// them. The sound volume (128 KiB, 512-byte clusters, 1 KiB MFT and index
// records) is built here: a root index with a Win32 and a DOS name, a
// resident file, a file of two fragments around a sparse run (the second
// before the first on disk), a compressed file, and a directory whose
// entries sit in an index record of its index allocation (with the bitmap
// that marks it used), and a file whose data attribute is in two pieces,
// the second in an extension record that its attribute list names. Record
// 0 describes the MFT in two runs, which the reader follows to every
// further record. The input is a
// list of four-byte patches (a 24-bit byte offset, one value); after "R"
// the input is itself the start of the volume.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/ntfs/ntfs.hpp"
#include "kernel/fs/vfs.hpp"
#include "tests/fuzz/fuzz_kdata.hpp"

namespace {

constexpr u64 SECTORS = 256, MFT = 16, REC = 1024, SUB_INDEX = 140;

using Bytes = std::vector<u8>;

u64 a(const void* p) { return reinterpret_cast<u64>(p); }

void put(Bytes& v, u64 at, u64 value, u64 n) {
    for (u64 i = 0; i < n; ++i) v[at + i] = static_cast<u8>(value >> (8 * i) & 0xFF);
}

u64 align8(u64 n) { return (n + 7) / 8 * 8; }

// The update sequence over a record of two sectors whose array is at usa.
void protect(Bytes& r, u64 usa) {
    put(r, usa, 1, 2);
    put(r, 0x06, 3, 2);  // the number and two sector ends
    for (u64 i = 1; i <= 2; ++i) {
        put(r, usa + 2 * i, r[i * 512 - 2] | r[i * 512 - 1] << 8, 2);
        put(r, i * 512 - 2, 1, 2);
    }
}

Bytes resident(u64 type, const Bytes& value, u64 flags = 0) {
    Bytes at(align8(0x18 + value.size()), 0);
    put(at, 0, type, 4);
    put(at, 4, at.size(), 4);
    put(at, 0x0C, flags, 2);
    put(at, 0x10, value.size(), 4);
    put(at, 0x14, 0x18, 2);
    std::memcpy(at.data() + 0x18, value.data(), value.size());
    return at;
}

Bytes nonresident(u64 type, const Bytes& runs, u64 size, u64 flags = 0) {
    Bytes at(align8(0x40 + runs.size() + 1), 0);
    put(at, 0, type, 4);
    put(at, 4, at.size(), 4);
    at[8] = 1;
    put(at, 0x0C, flags, 2);
    put(at, 0x20, 0x40, 2);
    put(at, 0x30, size, 8);
    std::memcpy(at.data() + 0x40, runs.data(), runs.size());
    return at;
}

Bytes entry(u64 ref, const std::u16string& name, u64 ns) {
    Bytes e(align8(0x52 + 2 * name.size()), 0);
    put(e, 0, ref, 8);
    put(e, 8, e.size(), 2);
    e[0x50] = static_cast<u8>(name.size());
    e[0x51] = static_cast<u8>(ns);
    for (u64 i = 0; i < name.size(); ++i) put(e, 0x52 + 2 * i, name[i], 2);
    return e;
}

// Index entries followed by the closing entry.
Bytes entries(const std::vector<Bytes>& list) {
    Bytes out;
    for (const Bytes& e : list) out.insert(out.end(), e.begin(), e.end());
    Bytes last(0x10, 0);
    put(last, 8, 0x10, 2);
    put(last, 0x0C, 2, 4);
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

// An index header whose entries follow it at once.
Bytes with_header(const Bytes& list) {
    Bytes out(0x10, 0);
    put(out, 0, 0x10, 4);
    put(out, 4, 0x10 + list.size(), 4);
    out.insert(out.end(), list.begin(), list.end());
    return out;
}

Bytes index_root(const Bytes& list) {
    Bytes v(0x10, 0);
    Bytes h = with_header(list);
    v.insert(v.end(), h.begin(), h.end());
    return resident(ntfs::A_INDEX_ROOT, v);
}

void record(Bytes& img, u64 n, bool dir, const std::vector<Bytes>& attrs) {
    Bytes r(REC, 0);
    std::memcpy(r.data(), "FILE", 4);
    put(r, 0x04, 0x30, 2);
    put(r, 0x14, 0x38, 2);
    put(r, 0x16, dir ? 3 : 1, 2);
    u64 pos = 0x38;
    for (const Bytes& at : attrs) {
        std::memcpy(r.data() + pos, at.data(), at.size());
        pos += at.size();
    }
    put(r, pos, 0xFFFFFFFF, 4);
    protect(r, 0x30);
    std::memcpy(img.data() + (MFT * 512 + n * REC), r.data(), REC);
}

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A piece of a data attribute: its runs cover VCNs low to high.
Bytes piece(const Bytes& runs, u64 low, u64 high, u64 size) {
    Bytes at = nonresident(ntfs::A_DATA, runs, size);
    put(at, 0x10, low, 8);
    put(at, 0x18, high, 8);
    return at;
}

// One entry of an attribute list: type, first VCN, the record holding it.
Bytes list_entry(u64 type, u64 vcn, u64 rec) {
    Bytes e(0x20, 0);
    put(e, 0, type, 4);
    put(e, 4, e.size(), 2);
    e[7] = 0x1A;
    put(e, 8, vcn, 8);
    put(e, 0x10, rec, 8);
    return e;
}

Bytes sound() {
    Bytes img(SECTORS * 512, 0);
    std::memcpy(img.data() + 3, "NTFS    ", 8);
    put(img, 0x0B, 512, 2);
    img[0x0D] = 1;
    put(img, 0x28, SECTORS, 8);
    put(img, 0x30, MFT, 8);
    img[0x40] = 0xF6;  // 1 KiB records
    img[0x44] = 2;     // index records of two clusters
    // The MFT's own record: 24 clusters, then 20 more (records 12 to 21).
    record(img, 0, false, {nonresident(ntfs::A_DATA, {0x11, 24, MFT, 0x11, 20, 24}, 44 * 512)});
    record(img, 5, true,
           {index_root(entries({entry(16, u"hello.txt", 1), entry(16, u"HELLO~1.TXT", 2), entry(17, u"big.bin", 3),
                                entry(18, u"sub", 0), entry(19, u"\u03c0 packed", 1), entry(21, u"split.bin", 1)}))});
    record(img, 16, false, {resident(ntfs::A_DATA, text("hello ntfs\n"))});
    // 8 clusters at 100, 4 sparse, 4 clusters at 100 - 40.
    Bytes runs = {0x11, 8, 100, 0x01, 4, 0x11, 4, static_cast<u8>(-40)};
    record(img, 17, false, {nonresident(ntfs::A_DATA, runs, 16 * 512 - 100)});
    for (u64 i = 0; i < 8 * 512; ++i) img[100 * 512 + i] = static_cast<u8>(i * 7);
    for (u64 i = 0; i < 4 * 512; ++i) img[60 * 512 + i] = static_cast<u8>(i * 3 + 1);
    record(img, 18, true,
           {index_root(entries({})), nonresident(ntfs::A_INDEX_ALLOC, {0x21, 2, SUB_INDEX, 0}, 1024),
            resident(ntfs::A_INDEX_BITMAP, {0x01, 0, 0, 0, 0, 0, 0, 0})});
    Bytes indx(1024, 0);
    std::memcpy(indx.data(), "INDX", 4);
    put(indx, 0x04, 0x3F0, 2);  // the update sequence behind the entries
    Bytes h = with_header(entries({entry(20, u"inner.txt", 1)}));
    std::memcpy(indx.data() + 0x18, h.data(), h.size());
    protect(indx, 0x3F0);
    std::memcpy(img.data() + SUB_INDEX * 512, indx.data(), indx.size());
    record(img, 19, false, {resident(ntfs::A_DATA, text("squeezed"), 0x0001)});
    record(img, 20, false, {resident(ntfs::A_DATA, text("inner\n"))});
    // split.bin: VCNs 0-3 at cluster 160 in its own record, 4-7 at 170 in
    // record 12, an extension of record 21.
    Bytes list = list_entry(ntfs::A_DATA, 0, 21);
    Bytes second = list_entry(ntfs::A_DATA, 4, 12);
    list.insert(list.end(), second.begin(), second.end());
    record(img, 21, false, {resident(ntfs::A_LIST, list), piece({0x21, 4, 160, 0}, 0, 3, 8 * 512 - 10)});
    record(img, 12, false, {piece({0x21, 4, 170, 0}, 4, 7, 0)});
    put(img, MFT * 512 + 12 * REC + 0x20, 21, 8);
    for (u64 i = 0; i < 4 * 512; ++i) img[160 * 512 + i] = static_cast<u8>(i * 5);
    for (u64 i = 0; i < 4 * 512; ++i) img[170 * 512 + i] = static_cast<u8>(i * 11 + 3);
    return img;
}

void exercise(Kd kd, u64 root) {
    static u8 data[10000];
    char name[ntfs::NAME_BYTES];
    for (u64 d : {root, ntfs::f_lookup(kd, 1, "sub")})
        for (u64 n = 0; n < 40; ++n) {
            u64 child = ntfs::f_readdir(kd, 1, d, n, name);
            if (child == 0) break;
            ntfs::node_hold(kd, child);
            ntfs::f_read(kd, 1, child, 0, a(data), sizeof data);
            ntfs::node_drop(kd, child);
        }
    const char* paths[] = {"hello.txt", "big.bin", "sub/inner.txt", "\xcf\x80 packed", "HELLO~1.TXT", "split.bin"};
    for (const char* p : paths) {
        u64 f = ntfs::f_lookup(kd, 1, p);
        ntfs::f_attr(kd, 1, f, vfs::attr::size);
        ntfs::f_read(kd, 1, f, 0, a(data), sizeof data);
        ntfs::f_read(kd, 1, f, 3000, a(data), 3000);
    }
    ntfs::release(kd, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Bytes base = sound();
    Bytes img = base;
    if (size > 0 && data[0] == 'R') {
        std::memcpy(img.data(), data + 1, size - 1 < img.size() ? size - 1 : img.size());
    } else {
        for (size_t i = 0; i + 4 <= size; i += 4) {
            u64 at = (static_cast<u64>(data[i]) | static_cast<u64>(data[i + 1]) << 8 |
                      static_cast<u64>(data[i + 2]) << 16) % img.size();
            img[at] = data[i + 3];
        }
    }
    Kd kd = fuzz::fresh_kdata();
    blk::ram_init(kd, a(img.data()), SECTORS);
    mnt::init(kd);
    mnt::set(kd, 1, mnt::f::used, 1);
    mnt::set(kd, 1, mnt::f::kind, vfs::K_NTFS);
    mnt::set(kd, 1, mnt::f::dev, blk::DEV_RAM);
    mnt::set(kd, 1, mnt::f::blocks, SECTORS);
    u64 root = ntfs::mount_probe(kd, 1);
    if (root != 0) exercise(kd, root);
    return 0;
}
