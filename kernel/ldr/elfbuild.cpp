// Scripts ("#!" lines), PT_INTERP interpreters, the build of a whole
// process and its start.
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/ipc/perm.hpp"
#include "kernel/ldr/elf.hpp"
#include "kernel/lib/errno.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/mm/mem.hpp"
#include "kernel/modewords.hpp"
#include "kernel/net/netview.hpp"
#include "kernel/sched/ctr.hpp"
#include "kernel/sched/proc.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/sync/fslock.hpp"

namespace elf {

namespace {

namespace f = sched::f;

constexpr u64 LINE = 0x000, INTERP_WORDS = 0x100, ARG_WORDS = 0x200, PROG_INTERP = 0x300,
              INTERP_INTERP = 0x380;
constexpr u64 WORD_MAX = 128, VECTOR = 0x800, COPY_MAX = 256;
constexpr u64 BAD_START = 0xDEAD000000000000ull;
constexpr u64 CANONICAL_LIMIT = 1ull << 47;
constexpr u64 PATH_BYTES = 1024;

u64 word_addr(Kd kd, u64 i) { return kd + layout::ELF_WORDS + 8 * i; }
u64 word(Kd kd, u64 i) { return kstate::get(word_addr(kd, i), 0); }
void set_word(Kd kd, u64 i, u64 v) { kstate::set(word_addr(kd, i), 0, v); }
u64 resolver(Kd kd, u64 off) { return kd + layout::ELF_RESOLVER + off; }
u64 vector(Kd kd, u64 parity) { return kd + layout::ELF_VECTORS + parity * VECTOR; }

// A frame of the loader's own, taken once under the lock.
u64 own_frame(Kd kd, u64 w) {
    if (word(kd, w) == 0) set_word(kd, w, mem::frame_alloc(kd));
    return word(kd, w);
}

u64 plain_file(Kd kd, const char* path) {
    u64 ino = fs::path(kd, path);
    return ino != 0 && fs::inode_type(kd, ino) == fs::T_FILE ? ino : 0;
}

u64 strlen_k(u64 s) {
    u64 n = 0;
    while (kstate::get8(s + n) != 0) ++n;
    return n;
}

// A refusal after the process exists: it goes as a whole.
u64 drop(Kd kd, u64 slot, u64 reason) {
    file::close_all(kd, slot);
    proc::discard(kd, slot);
    fail(kd, reason);
    return 0;
}

}  // namespace

void (*load_seam)(Kd kd) = nullptr;

Hold::Hold(Kd kd) : kd_(kd) {
    fslock::loader_take(kd);
    // An execve's environment is for its own build: one whose task ended
    // inside the hold leaves it to nobody.
    exec_env_drop(kd);
}

Hold::~Hold() { fslock::loader_give(kd_); }

u64 arg_area(Kd kd) { return own_frame(kd, W_ARGS); }
u64 staging(Kd kd) { return own_frame(kd, W_STAGING); }
u64 scripts(Kd kd) { return word(kd, W_SCRIPTS); }
u64 execs(Kd kd) { return word(kd, W_EXECS); }
void count_exec(Kd kd) { set_word(kd, W_EXECS, word(kd, W_EXECS) + 1); }
u64 init_started(Kd kd) { return word(kd, W_INIT_STARTED); }
void init_started_set(Kd kd) { set_word(kd, W_INIT_STARTED, 1); }
u64 execves(Kd kd) { return word(kd, W_EXECVES); }
void count_execve(Kd kd) { set_word(kd, W_EXECVES, word(kd, W_EXECVES) + 1); }
void image_held(Kd kd) { kstate::add(word_addr(kd, W_IMAGES_HELD), 0, 1); }
void image_given(Kd kd) {
    // Never below 0: a count that went wrong must not hold every later exec.
    for (u64 w = word_addr(kd, W_IMAGES_HELD), old = machine::atomic_load(w); old != 0; old = machine::atomic_load(w))
        if (machine::atomic_cas(w, old, old - 1)) return;
}
u64 images_held(Kd kd) { return machine::atomic_load(word_addr(kd, W_IMAGES_HELD)); }
u64 resolved_path(Kd kd) { return word(kd, W_PATH); }
u64 resolved_args(Kd kd) { return word(kd, W_VECTOR); }

u64 copy_word(u64 destination, u64 source, u64 max) {
    for (u64 i = 0; i + 1 < max; ++i) {
        u64 b = kstate::get8(source + i);
        kstate::set8(destination + i, b);
        if (b == 0) return i + 1;
    }
    kstate::set8(destination + max - 1, 0);
    return max;
}

u64 word_at(u64 base, u64 n) {
    u64 p = base;
    for (u64 i = 0; i < n; ++i) p += strlen_k(p) + 1;
    return p;
}

namespace {

// A file the loader reads, held by the loader's own open-file entry from
// its walk to the end of the load: an unlink meanwhile leaves it an
// orphan, so its inode never becomes another file's under the reads. The
// entries are the loader's for good (one load at a time), so a load takes
// nothing from its user's share of the table.
class Pin {
public:
    Pin(Kd kd, u64 w) : kd_(kd), w_(w) {}
    ~Pin() {
        if (held_) file::kernel_hold(kd_, word(kd_, w_) - 1, 0);
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    bool hold(u64 ino) {
        if (word(kd_, w_) == 0) {
            u64 of = file::kernel_entry(kd_);
            if (of >= file::NONE) return false;
            set_word(kd_, w_, of + 1);
        }
        file::kernel_hold(kd_, word(kd_, w_) - 1, ino);
        held_ = true;
        return true;
    }

private:
    Kd kd_;
    u64 w_;
    bool held_ = false;
};

// Every directory on the way to a kernel path must be searchable for the task.
bool walk_ok(Kd kd, u64 task, u64 path) {
    char copy[PATH_BYTES];
    u64 n = 0;
    for (; kstate::get8(path + n) != 0; ++n) {
        if (n + 1 >= PATH_BYTES) return false;
        copy[n] = static_cast<char>(kstate::get8(path + n));
    }
    copy[n] = 0;
    return perm::walk(kd, task, copy);
}

// An interpreter a program or script names is looked up as the task sees
// the tree: below its container's root, like every path it gives itself.
// False when the confined path no longer fits its buffer.
bool confine(Kd kd, u64 task, u64 path) {
    if (!ctr::jail_needed(kd, task)) return true;
    return ctr::jail(kd, task, path, strlen_k(path), WORD_MAX) != 0;
}

}  // namespace

u64 read_shebang(Kd kd, u64 inode, u64 interp_buf, u64 arg_buf) {
    u64 line = resolver(kd, LINE);
    fill(line, COPY_MAX, 0);
    u64 n = fs::read_at(kd, inode, 0, line, COPY_MAX - 1);
    if (n < 3 || kstate::get8(line) != '#' || kstate::get8(line + 1) != '!') return 0;
    u64 end = 2;
    while (end < n) {
        u64 b = kstate::get8(line + end);
        if (b == 0x0A || b == 0x0D || b == 0) break;
        ++end;
    }
    u64 p = 2;
    while (p < end && ist_luecke(kstate::get8(line + p))) ++p;
    if (p == end) return static_cast<u64>(-1);
    u64 k = 0;
    while (p < end && !ist_luecke(kstate::get8(line + p))) {
        if (k == WORD_MAX - 1) return static_cast<u64>(-1);
        kstate::set8(interp_buf + k++, kstate::get8(line + p++));
    }
    kstate::set8(interp_buf + k, 0);
    kstate::set8(arg_buf, 0);
    while (p < end && ist_luecke(kstate::get8(line + p))) ++p;
    if (p == end) return 1;
    while (end > p && ist_luecke(kstate::get8(line + end - 1))) --end;
    if (end - p > WORD_MAX - 1) return static_cast<u64>(-1);
    copy(line + p, arg_buf, end - p);
    kstate::set8(arg_buf + (end - p), 0);
    return 2;
}

u64 read_interp(Kd kd, u64 inode, u64 buf) {
    u64 h = head(kd);
    u64 phnum = kstate::get16(h + 0x38);
    u64 size = fs::inode_size(kd, inode);
    for (u64 k = 0; k < phnum && k < PHMAX; ++k) {
        u64 ph = h + EHDR + k * PHENT;
        if (kstate::get32(ph) != PT_INTERP) continue;
        u64 off = get64(ph + 0x08), n = get64(ph + 0x20);
        if (n == 0 || n > WORD_MAX || off > size || n > size - off) return BAD_INTERP_PATH;
        if (fs::read_at(kd, inode, off, buf, n) != n) return SHORT_READ;
        if (kstate::get8(buf + n - 1) != 0) return BAD_INTERP_PATH;
        return OK;
    }
    return NO_INTERP;
}

i64 aufloesen(Kd kd, u64 path, u64 args, u64 argc) {
    u64 b = 0;
    for (u64 depth = 0;; ++depth) {
        u64 ino = fs::path(kd, reinterpret_cast<const char*>(path));
        if (ino == 0) {
            fail(kd, NO_FILE);
            return -static_cast<i64>(errno_::enoent);
        }
        // Every path of the chain, a "#!" interpreter's too, is reached only
        // through directories the caller may search.
        if (!walk_ok(kd, sched::current(kd), path)) {
            fail(kd, NO_EXEC_RIGHT);
            return -static_cast<i64>(errno_::eacces);
        }
        if (fs::inode_type(kd, ino) != fs::T_FILE) {
            fail(kd, NOT_PLAIN);
            return -static_cast<i64>(errno_::eisdir);
        }
        u64 iw = resolver(kd, INTERP_WORDS + b * WORD_MAX), aw = resolver(kd, ARG_WORDS + b * WORD_MAX);
        u64 kind = read_shebang(kd, ino, iw, aw);
        if (kind == 0) {
            set_word(kd, W_PATH, path);
            set_word(kd, W_VECTOR, args);
            return static_cast<i64>(argc);
        }
        if (kind == static_cast<u64>(-1) || depth >= MAX_SCRIPTS) {
            fail(kd, SCRIPT_LOOP);
            return -static_cast<i64>(errno_::eloop);
        }
        u64 count = kind + 1 + (argc >= 1 ? argc - 1 : 0);
        if (count > MAX_ARGS) {
            fail(kd, ARGS_TOO_LONG);
            return -static_cast<i64>(errno_::e2big);
        }
        u64 v = vector(kd, b), used = 0;
        used += copy_word(v + used, iw, COPY_MAX);
        if (kind == 2) used += copy_word(v + used, aw, COPY_MAX);
        for (u64 i = 0; i < argc || i == 0; ++i) {
            if (used + COPY_MAX > VECTOR) {
                fail(kd, ARGS_TOO_LONG);
                return -static_cast<i64>(errno_::e2big);
            }
            u64 src = i == 0 ? path : word_at(args, i);
            used += copy_word(v + used, src, COPY_MAX);
        }
        set_word(kd, W_SCRIPTS, word(kd, W_SCRIPTS) + 1);
        // The program still sees the interpreter's name as the script gave it.
        if (!confine(kd, sched::current(kd), iw)) {
            fail(kd, NO_FILE);
            return -static_cast<i64>(errno_::enametoolong);
        }
        path = iw;
        args = v;
        argc = count;
        b = 1 - b;
    }
}

void say_interp(u64 path) {
    serial::puts("elf: interp ");
    serial::user_text(path, WORD_MAX);
    serial::nl();
}

void say_badentry(u64 address) {
    serial::puts("elf: entry abgelehnt e=");
    serial::hex(address);
    serial::nl();
}

void say_start(Kd kd, u64 slot) {
    serial::puts("elf: start ");
    serial::dec(sched::pid_of(kd, slot));
    serial::puts(" entry=");
    serial::hex(sched::tget(kd, slot, f::user_rip));
    serial::puts(" ustack=");
    serial::hex(sched::tget(kd, slot, f::user_sp));
    serial::puts(" kstack=");
    serial::hex(sched::stack_low(kd, slot));
    serial::puts(" bytes=");
    serial::dec(summary(kd, S_BYTES));
    serial::puts(" pages=");
    serial::dec(summary(kd, S_PAGES));
    serial::nl();
}

u64 build(Kd kd, u64 path, u64 args, u64 argc, u64 slice, sched::Claim how) {
    fail(kd, OK);
    if (!fs::ready(kd)) return fail(kd, NO_FILE), 0;
    i64 n = aufloesen(kd, path, args, argc);
    if (n < 0) return 0;
    u64 final_path = resolved_path(kd), final_args = resolved_args(kd), final_argc = static_cast<u64>(n);
    u64 ino = plain_file(kd, reinterpret_cast<const char*>(final_path));
    if (ino == 0) return fail(kd, NO_FILE), 0;
    u64 caller = sched::current(kd);
    if (!perm::may(kd, caller, ino, perm::X)) return fail(kd, NO_EXEC_RIGHT), 0;
    if (staging(kd) == 0) return fail(kd, NO_FRAMES), 0;
    Pin prog(kd, W_PIN_PROG), interp(kd, W_PIN_INTERP);
    if (!prog.hold(ino)) return fail(kd, NO_ENTRY), 0;

    u64 r = read_header(kd, ino);
    u64 prog_interp = resolver(kd, PROG_INTERP);
    if (r == OK) {
        r = read_interp(kd, ino, prog_interp);
        if (r == OK) {
            say_interp(prog_interp);
            if (!confine(kd, caller, prog_interp)) r = INTERP_MISSING;
        } else if (r == NO_INTERP)
            kstate::set8(prog_interp, 0);
    }
    bool has_interp = r == OK;
    u64 bias = 0;
    bool reaches = false;
    if (r == OK || r == NO_INTERP) {
        bias = kstate::get16(head(kd) + 0x10) == ET_DYN ? DYN_BIAS : 0;
        // A program that reaches its interpreter's pages would be written over by it.
        u64 end = image_end(kd, bias);
        reaches = has_interp && (end == 0 || end > INTERP_BIAS);
    }
    // The interpreter is walked to before the load too; what its walk
    // finds is refused only after the program's own load, as ever.
    u64 iino = has_interp && !reaches ? plain_file(kd, reinterpret_cast<const char*>(prog_interp)) : 0;
    bool searched = iino != 0 && walk_ok(kd, caller, prog_interp);
    if (searched && !interp.hold(iino)) return fail(kd, NO_ENTRY), 0;
    // Both files stay theirs while they load: the caller's hold of the
    // tree lock, taken for the walks, ends before the reads, however long.
    fslock::tree_give(kd);
    if (load_seam != nullptr) load_seam(kd);

    // The new slot stays CREATED, which no CPU runs, until its start: the
    // load runs with interrupts on however long the segments make it.
    u64 slot = proc::create_bare(kd, slice, how);
    if (slot == 0) return fail(kd, sched::slot_left(kd, how) ? NO_FRAMES : NO_SLOT), 0;
    if (r == OK || r == NO_INTERP) r = reaches ? static_cast<u64>(OUTSIDE) : load_at(kd, slot, ino, bias);
    if (r != OK) return drop(kd, slot, r);
    u64 phdr = summary(kd, S_PHDR), phnum = summary(kd, S_PHNUM), entry = summary(kd, S_ENTRY);
    u64 start = entry, base = 0;
    if (has_interp) {
        if (iino == 0)
            r = INTERP_MISSING;
        else if (!searched)
            r = NO_EXEC_RIGHT;
        else if (read_header(kd, iino) != OK)
            r = INTERP_FORMAT;
        else if (read_interp(kd, iino, resolver(kd, INTERP_INTERP)) != NO_INTERP)
            r = INTERP_CHAINED;
        else
            r = load_at(kd, slot, iino, INTERP_BIAS);
        if (r != OK) return drop(kd, slot, r);
        start = summary(kd, S_ENTRY);
        base = INTERP_BIAS;
    }
    secure_set(kd, yes(perm::apply_exec(kd, slot, ino)));
    if (write_args(kd, slot, final_args, final_argc) == 0) return drop(kd, slot, ARGS_TOO_LONG);
    if (kstate::mode_on(kd, mode::einsprung)) start = BAD_START;
    if (start == 0 || start >= CANONICAL_LIMIT) {
        say_badentry(start);
        return drop(kd, slot, BAD_ENTRY);
    }
    // Every program, static or interpreted, starts on the System V start
    // stack; the argument page stays its native start argument.
    u64 stack = build_stack(kd, slot, final_args, final_argc, phdr, phnum, entry, base);
    if (stack == 0) return drop(kd, slot, STACK_TOO_BIG);
    sched::tset(kd, slot, f::user_rip, start);
    sched::tset(kd, slot, f::user_sp, stack);
    sched::tset(kd, slot, f::start_arg, ARG_PAGE);
    sched::tset(kd, slot, f::work, 0);
    kstate::add(kd, layout::PROCESSES_CREATED, 1);
    count_exec(kd);
    kstate::add(kd, layout::ELF_BUILT, 1);
    return slot;
}

void start(Kd kd, u64 slot, u64 path, void (*ready)(Kd kd, u64 slot)) {
    u64 caller = sched::current(kd);
    if (caller < sched::SLOTS && sched::kind_of(kd, caller) == sched::KIND_PROCESS) {
        if (file::fd_of(kd, caller, 1) < 64) file::inherit_std(kd, caller, slot);
        sched::tset(kd, slot, f::cwd_inode, sched::tget(kd, caller, f::cwd_inode));
        ctr::inherit(kd, caller, slot);
        // Before it starts: on another CPU it could otherwise connect with
        // the full view of its fresh slot.
        netview::inherit(kd, caller, slot);
    }
    pmon::task_clear(kd, slot, sched::pid_of(kd, slot));
    pmon::name_set(kd, slot, reinterpret_cast<const char*>(path));
    if (ready != nullptr) ready(kd, slot);
    say_start(kd, slot);
    sched::start(kd, slot);
}

u64 spawn(Kd kd, u64 path, u64 args, u64 argc, u64 slice) {
    u64 slot = build(kd, path, args, argc, slice);
    if (slot != 0) start(kd, slot, path);
    return slot;
}

}  // namespace elf
