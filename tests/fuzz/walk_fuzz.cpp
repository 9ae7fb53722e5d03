// Paths from ring 3 and link texts meet the one path walker: on a small
// ofs with a procfs mount, the input is a path to walk, then the texts of
// three links (NUL between the parts). The walk runs as a user, as root and
// as a task confined to /box; whatever it answers, a path it accepts must
// be physical (absolute, no "." or ".." or doubled "/", below the task's
// root) and name the node it found.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/block/blk.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/mnt.hpp"
#include "kernel/fs/vfs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "tests/host/fake/kdata.hpp"

namespace {

constexpr u64 BLOCKS = 600, USER = 1, ROOT = 2, BOXED = 3;

u64 a(const void* p) { return reinterpret_cast<u64>(p); }

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void physical(const perm::Found& f, const char* top) {
    check(f.path[0] == '/' && f.len < perm::PATH_BYTES && f.path[f.len] == 0);
    u64 tl = std::strlen(top);
    check(std::strncmp(f.path, top, tl) == 0 && (f.path[tl] == 0 || f.path[tl] == '/' || tl == 1));
    for (u64 i = 0; i < f.len; ++i) {
        if (f.path[i] != '/') continue;
        const char* c = f.path + i + 1;
        check(!(c[0] == '/'));
        check(!(c[0] == '.' && (c[1] == '/' || c[1] == 0)));
        check(!(c[0] == '.' && c[1] == '.' && (c[2] == '/' || c[2] == 0)));
        check(i + 1 < f.len || f.len == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4000) return -1;
    static fake::Kdata k;
    static std::vector<u8> img(BLOCKS * 512);
    std::memset(k.mem, 0, layout::KDATA_SIZE);
    std::memset(img.data(), 0, img.size());
    fake::reset();
    fake::m().kdata = k.kd();
    serial::state_reset();
    Kd kd = k.kd();
    std::string in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> part;
    for (size_t at = 0; part.size() < 4;) {
        size_t cut = in.find('\0', at);
        part.push_back(in.substr(at, cut == std::string::npos ? std::string::npos : cut - at));
        if (cut == std::string::npos) break;
        at = cut + 1;
    }
    while (part.size() < 4) part.push_back("x");

    blk::ram_init(kd, a(img.data()), BLOCKS);
    if (!fs::format_as(kd, 3, 64)) return 0;
    fs::set_meta(kd, fs::root(kd), 0755, 0, 0);
    const char* dirs[][2] = {{"/pub", "755"}, {"/sec", "700"}, {"/sec/d", "755"}, {"/box", "755"},
                             {"/box/in", "711"}, {"/proc", "555"}};
    for (auto& d : dirs) {
        u64 n = fs::create_path(kd, d[0], fs::T_DIR);
        fs::set_meta(kd, n, static_cast<u64>(std::strtoul(d[1], nullptr, 8)), 0, 0);
    }
    fs::create_path(kd, "/sec/d/f", fs::T_FILE);
    fs::create_path(kd, "/box/in/g", fs::T_FILE);
    const char* where[] = {"/pub/l1", "/box/in/l2", "/l3"};
    for (int i = 0; i < 3; ++i)
        if (!part[1 + i].empty() && part[1 + i].size() <= fs::LINK_BYTES && part[1 + i].find('\0') == std::string::npos)
            fs::symlink_path(kd, part[1 + i].c_str(), where[i]);
    vfs::init(kd);
    vfs::mount_root(kd);
    vfs::mount_at(kd, vfs::K_PROC, 0, 0, 0, "/proc", 0);

    sched::tset(kd, USER, sched::f::euid, 1000);
    sched::tset(kd, USER, sched::f::uid, 1000);
    u64 c = ctr::alloc(kd);
    ctr::root_set(kd, c, a("/box"));
    ctr::set_ctr(kd, BOXED, c);

    std::string path = part[0];
    if (path.size() >= perm::PATH_BYTES) path.resize(perm::PATH_BYTES - 1);
    for (u64 who : {USER, ROOT, BOXED})
        for (bool follow : {true, false}) {
            std::string p = path;
            if (who == BOXED) {
                // As path resolution hands it over: absolute, then confined.
                char b[perm::PATH_BYTES] = "/";
                std::strncat(b, p.c_str(), sizeof b - 2);
                u64 n = ctr::jail(kd, BOXED, a(b), std::strlen(b), sizeof b);
                if (n == 0) continue;
                p = b;
            }
            perm::Found f;
            u64 e = perm::lookup(kd, who, p.c_str(), follow, f);
            check(e == f.err);
            if (e != 0) continue;
            physical(f, who == BOXED ? "/box" : "/");
            if (f.node != 0 && perm::on_ofs(kd, f.mount)) check(fs::path_nofollow(kd, f.path) == f.node);
        }
    return 0;
}
