// The desktop session: the ring-3 programs the kernel starts for it (login
// or desktop, task bar, launcher and the optional ones), their shared log
// terminal, the locale file, the shell of the terminal window, the main
// loop that watches that shell, and the lock and logout watchers.
#pragma once
#include "kernel/lib/types.hpp"

namespace kgui {

// Programs and their log binding.
void desk_start(Kd kd);
u64 desk_spawn(Kd kd, const char* path, const char* args, u64 len);
u64 desk_spawn_n(Kd kd, const char* path, const char* args, u64 len, u64 argc);
void protokoll_binden(Kd kd, u64 slot);
void wigapp_zerlegen(Kd kd);
u64 shell_start(Kd kd);
// The GUI-services test program, its options from the "wig..." words.
u64 k15_start(Kd kd);
void locale_set(Kd kd);
void tastatur_zur_sprache(Kd kd, bool english);
void i18n_bench(Kd kd, u64 font, u64 size);
// n passes of poll, compose and a one-tick sleep.
void desk_wait(Kd kd, u64 n);

// The parsed "wigapp=" word.
struct WigApp {
    char path[64];
    char args[128];
    u64 length;
    u64 count;
    u64 present;
};
// Parses text (the word's value, NUL-terminated, or nullptr) into w.
void wigapp_parse(const char* text, WigApp& w);

// The loops and the watchers.
i64 wait_wm(Kd kd, u64 shell, u64 term_slot);
u64 halt_secs(Kd kd);
void sperre_wache(Kd kd);
void abmelde_wache(Kd kd);
// Reaps the ended programs the session started (not the watched shell).
void desk_reap(Kd kd, u64 keep);

}  // namespace kgui
