// The programs the kernel starts for the desktop, their log terminal, the
// "wigapp=" list, the shell of the terminal window, the locale file and the
// text-measuring bench run before the desktop starts.
#include "kernel/arch/cpu.hpp"
#include "kernel/arch/x86_64/apic.hpp"
#include "kernel/desk/desk.hpp"
#include "kernel/drv/con/tty.hpp"
#include "kernel/drv/hid/kbd.hpp"
#include "kernel/fs/file.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/gfx/gfx.hpp"
#include "kernel/gfx/kgui.hpp"
#include "kernel/gfx/ttf.hpp"
#include "kernel/ldr/elf.hpp"
#include "kernel/lib/checked.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "kernel/modewords.hpp"
#include "kernel/pwr/pmon.hpp"
#include "kernel/sched/sched.hpp"
#include "kernel/serial.hpp"
#include "kernel/wm/wm.hpp"

namespace kgui {

// The WigApp block at DESK_WIGAPP holds a 64-byte path, 128 bytes of NUL-separated arguments and
// three words.
static_assert(sizeof(WigApp) == 64 + 128 + 3 * 8);

namespace {

// SLICE is passed to elf::build for every start. ARGS_MAX bounds the bytes copied into the
// DESK_ARGS staging area.
constexpr u64 SLICE = 2;
constexpr u64 ARGS_MAX = 256;
// Words of the desktop's own block (word 0 belongs to the session record).
constexpr u64 W_LOG_FILE = 0x08;

bool on(Kd kd, u64 m) { return kstate::mode_on(kd, m); }
u64 words(Kd kd) { return kd + layout::DESK_WORDS; }
WigApp& wigapp(Kd kd) { return *reinterpret_cast<WigApp*>(kd + layout::DESK_WIGAPP); }

void say(const char* s) { serial::puts(s); }
void num(u64 v) { serial::dec(v); }
void line_end() { serial::nl(); }

}  // namespace

// Keeps the screen live while waiting: each of the n passes polls, composes, presents a frame and
// sleeps one tick.
void desk_wait(Kd kd, u64 n) {
    for (u64 i = 0; i < n; ++i) {
        wm::poll(kd);
        wm::compose(kd);
        gfx::bild_fertig(kd);
        sched::sleep_ticks(kd, 1);
    }
}

// Slot 0, a failed start, is ignored. The log terminal is opened once and cached in W_LOG_FILE. If
// allocating or opening it fails, the task keeps its own descriptors.
void protokoll_binden(Kd kd, u64 slot) {
    if (slot == 0) return;
    u64 of = kstate::get(words(kd), W_LOG_FILE);
    if (of == 0) {
        u64 t = tty::alloc_log(kd);
        if (t >= tty::COUNT) return;
        of = file::open_alloc(kd, file::K_TTY, t, file::WRONLY);
        if (of >= file::NONE) return;
        kstate::set(words(kd), W_LOG_FILE, of);
        say("desk: protokoll tty=");
        num(t);
        say(" of=");
        num(of);
        line_end();
    }
    // With interrupts off, stdout and stderr (fds 1 and 2) are pointed at the log. A reference is
    // taken for each descriptor and given back when fd_set refuses, so the count matches the
    // descriptors that hold it.
    u64 flags = sched::irq_save();
    for (u64 fd = 1; fd <= 2; ++fd) {
        file::open_ref(kd, of);
        file::fd_free(kd, slot, fd);
        if (!file::fd_set(kd, slot, fd, of)) file::open_unref(kd, of);
    }
    sched::irq_restore(flags);
}

namespace {

// Starts path with the argument strings; a desktop program also gets the
// out-of-memory shield and the log terminal before any CPU runs it. The
// loader's refusal reason lands in *reason.
u64 start(Kd kd, const char* path, const char* args, u64 len, u64 argc, bool desktop, u64* reason) {
    // Arguments longer than ARGS_MAX are cut without notice.
    if (len > ARGS_MAX) len = ARGS_MAX;
    // The session's own staging and the loader's lock: an exec on another
    // CPU can neither change the arguments nor the loader's buffers while
    // this start reads them.
    elf::Hold hold(kd);
    u64 buf = kd + layout::DESK_ARGS;
    for (u64 i = 0; i < len; ++i) kstate::set8(buf + i, static_cast<u8>(args[i]));
    u64 slot = elf::build(kd, reinterpret_cast<u64>(path), buf, argc, SLICE);
    *reason = slot == 0 ? elf::reason(kd) : 0;
    // The lambda captures nothing, so unary + turns it into a plain function pointer. Only desktop
    // programs get it: it marks them oom_exempt and binds the log.
    auto shield = [](Kd k, u64 s) {
        sched::tset(k, s, sched::f::oom_exempt, 1);
        protokoll_binden(k, s);
    };
    if (slot != 0) elf::start(kd, slot, reinterpret_cast<u64>(path), desktop ? +shield : nullptr);
    return slot;
}

}  // namespace

u64 desk_spawn_n(Kd kd, const char* path, const char* args, u64 len, u64 argc) {
    u64 reason = 0;
    u64 slot = start(kd, path, args, len, argc, true, &reason);
    u64 cpu = cpu::here(kd);
    {
        // The line hold keeps the start line from interleaving with other CPUs' output. A failed
        // start logs pid 0 and then its reason.
        serial::LineHold line(cpu);
        say("desk: start ");
        say(path);
        say("  pid=");
        num(slot != 0 ? sched::pid_of(kd, slot) : 0);
        say("  kern=");
        num(cpu);
        line_end();
    }
    if (slot == 0) elf::say_reason(reason);
    return slot;
}

u64 desk_spawn(Kd kd, const char* path, const char* args, u64 len) { return desk_spawn_n(kd, path, args, len, 1); }

// Parses "path,arg,…". Commas become NULs, and the basename after the last '/' before the first
// comma becomes argv[0]. "/bin/foo,a,b" gives args "foo\0a\0b\0", length 8, count 3.
void wigapp_parse(const char* text, WigApp& w) {
    for (char& c : w.path) c = 0;
    for (char& c : w.args) c = 0;
    w.length = w.count = w.present = 0;
    if (text == nullptr) return;
    u64 commas = 0, arg_start = 0, base = 0;
    for (u64 i = 0; i < 63 && text[i] != 0; ++i) {
        char c = text[i];
        if (c == ',') {
            if (commas == 0) arg_start = i + 1;
            ++commas;
            c = 0;
        } else if (c == '/' && commas == 0) {
            base = i + 1;
        }
        w.path[i] = c;
    }
    u64 n = 0;
    while (n < 31 && base + n < 64 && w.path[base + n] != 0) {
        w.args[n] = w.path[base + n];
        ++n;
    }
    // An empty basename, from empty text or a trailing '/', leaves present at 0, so no program is
    // started.
    if (n == 0) return;
    w.args[n] = 0;
    w.length = n + 1;
    w.count = 1;
    w.present = 1;
    if (commas == 0) return;
    u64 pos = arg_start;
    // The limits keep length at most 121 within the 128-byte args. Parsing stops at an empty
    // argument, so anything after two adjacent commas is dropped.
    while (pos <= 62 && w.path[pos] != 0 && w.length <= 119) {
        while (pos < 63 && w.path[pos] != 0 && w.length < 120) w.args[w.length++] = w.path[pos++];
        w.args[w.length++] = 0;
        w.count += 1;
        while (pos < 63 && w.path[pos] != 0) ++pos;
        ++pos;
    }
}

void wigapp_zerlegen(Kd kd) {
    // The list is read from pmon again on each call, so every caller parses it afresh.
    u64 text = pmon::wigapp(kd);
    wigapp_parse(text != 0 ? reinterpret_cast<const char*>(text) : nullptr, wigapp(kd));
}

u64 k15_start(Kd kd) {
    struct Prog {
        u64 word;
        const char* path;
        const char* name;
    };
    // The last mode word that is on wins, and widgetdemo is the default. A "wigapp=" entry
    // overrides the choice, and each option word that is on adds one argument. Started without the
    // shield or log, then waits 400 passes.
    const Prog progs[] = {{mode::wigfiles, "/bin/explorer", "explorer"},
                          {mode::wigstart, "/bin/launcher", "launcher"},
                          {mode::wigspeicher, "/bin/speicher", "speicher"},
                          {mode::wigicons, "/bin/icont", "icont"}};
    const char* path = "/bin/widgetdemo";
    const char* name = "widgetdemo";
    for (const Prog& p : progs)
        if (on(kd, p.word)) path = p.path, name = p.name;
    char args[ARGS_MAX] = {};
    u64 len = 0, argc = 1;
    for (; name[len] != 0; ++len) args[len] = name[len];
    // len counts the name's NUL.
    ++len;
    wigapp_zerlegen(kd);
    const WigApp& w = wigapp(kd);
    if (w.present != 0) {
        path = w.path;
        for (u64 i = 0; i < w.length; ++i) args[i] = w.args[i];
        len = w.length;
        argc = w.count;
    }
    const Prog options[] = {{mode::wignohit, "nohit", nullptr},
                            {mode::wignoclip, "noclip", nullptr},
                            {mode::wignokeys, "nokeys", nullptr},
                            {mode::wignoidx, "noidx", nullptr}};
    for (const Prog& o : options) {
        if (!on(kd, o.word)) continue;
        for (const char* c = o.path; *c != 0; ++c) args[len++] = *c;
        args[len++] = 0;
        ++argc;
    }
    u64 reason = 0;
    u64 slot = start(kd, path, args, len, argc, false, &reason);
    {
        serial::LineHold line(cpu::here(kd));
        say("k15: start ");
        say(path);
        say("  pid=");
        num(slot != 0 ? sched::pid_of(kd, slot) : 0);
        line_end();
    }
    if (slot == 0) elf::say_reason(reason);
    desk_wait(kd, 400);
    return slot;
}

// The shell keeps the console's files, so it talks to the terminal window.
u64 shell_start(Kd kd) {
    u64 reason = 0;
    // Length 3 includes the NUL after "sh".
    return start(kd, "/bin/sh", "sh", 3, 1, false, &reason);
}

void tastatur_zur_sprache(Kd kd, bool english) {
    // Layout 0 is English and 1 otherwise, so the keyboard is set even when no language word is
    // given. Nothing is logged unless set_layout returns 1.
    if (kbd::set_layout(kd, english ? 0 : 1) != 1) return;
    say(english ? "kbd: layout en" : "kbd: layout de");
    line_end();
}

void locale_set(Kd kd) {
    bool english = on(kd, mode::lang_en), german = on(kd, mode::lang_de);
    tastatur_zur_sprache(kd, english);
    // The locale file is written only when a language word is given, and English wins if both are.
    if (!english && !german) return;
    u64 written = 0;
    {
        // The filesystem guard covers the lookup, the truncate and the write. rc logs what
        // write_at returned.
        fs::Guard g(kd);
        u64 ino = fs::ready(kd) ? fs::path(kd, "/users/root/config/locale") : 0;
        if (ino == 0) {
            say("locale: keine Datei dafuer");
            line_end();
            return;
        }
        const char* text = english ? "en\n" : "de\n";
        fs::file_truncate(kd, ino);
        written = fs::write_at(kd, ino, 0, reinterpret_cast<u64>(text), 3);
    }
    say("locale: gesetzt ");
    say(english ? "en" : "de");
    say(" rc=");
    num(written);
    line_end();
}

void i18n_bench(Kd kd, u64 font, u64 size) {
    // Skipped for an unknown font, or when the TSC rate is 0, which us_of would need. The call
    // before the timer keeps first-use cost out of the measurement.
    if (font >= ttf::MAX_FONTS || apic::tsc_hz(kd) == 0) return;
    const char* text = "Der Bildmodus wird beim Start gesetzt; im";
    constexpr u64 N = 40, REPS = 1000;
    u64 t = reinterpret_cast<u64>(text);
    ttf::text_width26(kd, font, t, N, size);
    u64 t0 = apic::tsc();
    // Each loop repeats 1000 times over the first 40 bytes of the text: byte-wise width, UTF-8
    // width, then a glyph lookup per byte.
    for (u64 i = 0; i < REPS; ++i) ttf::text_width26_bytes(kd, font, t, N, size);
    u64 t1 = apic::tsc();
    for (u64 i = 0; i < REPS; ++i) ttf::text_width26(kd, font, t, N, size);
    u64 t2 = apic::tsc();
    for (u64 i = 0; i < REPS; ++i)
        for (u64 c = 0; c < N; ++c) ttf::glyph(kd, font, static_cast<u8>(text[c]), size);
    u64 t3 = apic::tsc();
    // wrap_sub keeps each difference right if the TSC wraps between readings.
    const u64 us[3] = {us_of(kd, wrap_sub(t1, t0)), us_of(kd, wrap_sub(t2, t1)), us_of(kd, wrap_sub(t3, t2))};
    const char* kinds[3] = {"i18n: draw ascii us=", "i18n: draw utf8 us=", "i18n: draw glyphs us="};
    for (u64 i = 0; i < 3; ++i) {
        say(kinds[i]);
        num(us[i]);
        say(" reps=");
        num(REPS);
        if (i < 2) {
            say(" chars=");
            num(N);
        }
        line_end();
    }
}

void desk_start(Kd kd) {
    // The locale and keyboard are set before any program starts. Each argument length counts every
    // NUL: "starter\0versteckt" is 7+1+9+1 = 18, and "glogin\0" with 8 includes the literal's own
    // terminator.
    locale_set(kd);
    if (on(kd, mode::anmeldung) && !on(kd, mode::noanmeldung)) {
        say("desk: anmeldung vor schreibtisch");
        line_end();
        desk_spawn(kd, "/bin/glogin", "glogin\0", 8);
    } else {
        say("desk: OHNE anmeldung -- uid bleibt");
        line_end();
        desk_spawn(kd, "/bin/desktop", "desktop", 8);
    }
    desk_wait(kd, 250);
    desk_spawn(kd, "/bin/taskbar", "taskbar", 8);
    desk_wait(kd, 250);
    if (!on(kd, mode::nostart)) desk_spawn_n(kd, "/bin/launcher", "starter\0versteckt", 18, 2);
    wigapp_zerlegen(kd);
    WigApp& w = wigapp(kd);
    // The "wigapp=" program is started as a desktop program, so it gets the shield and the log.
    if (w.present != 0) desk_spawn_n(kd, w.path, w.args, w.length, w.count);
    if (on(kd, mode::einst)) desk_spawn(kd, "/bin/settings", "settings", 9);
    bool gui = on(kd, mode::themegui), shot = on(kd, mode::themeshot);
    if (gui || shot) {
        if (gui) desk_spawn(kd, "/bin/explorer", "explorer", 9);
        // The themetest argument is "shot" whenever shot is on, and explorer starts only with gui.
        if (shot) desk_spawn_n(kd, "/bin/themetest", "themetest\0shot", 15, 2);
        else desk_spawn_n(kd, "/bin/themetest", "themetest\0gui", 14, 2);
    }
    // dhcp and tolmerd need their word on and the matching no-word off.
    if (on(kd, mode::dhcp) && !on(kd, mode::nodhcp)) desk_spawn_n(kd, "/bin/dhcp", "dhcp\0dauer", 11, 2);
    if (on(kd, mode::tolmer) && !on(kd, mode::notolmer)) desk_spawn(kd, "/bin/tolmerd", "tolmerd", 8);
    if (on(kd, mode::netvdemo)) {
        // Three netview instances, each given a mode word and a program path, with waits between
        // them.
        desk_spawn_n(kd, "/bin/netview", "netview\0filtered\0/bin/explorer", 31, 3);
        desk_wait(kd, 200);
        desk_spawn_n(kd, "/bin/netview", "netview\0faked\0/bin/widgetdemo", 30, 3);
        desk_wait(kd, 200);
        desk_spawn_n(kd, "/bin/netview", "netview\0none\0/bin/settings", 27, 3);
        desk_wait(kd, 400);
    }
    desk_wait(kd, 500);
}

}  // namespace kgui
