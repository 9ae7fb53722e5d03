// The test shell (selector 8): reads command lines from descriptor 0 and
// runs ls, cat, echo, write, rm, mkdir and exit; its exit code is the
// number of non-empty lines it handled. Runs in ring 3.
#include "kernel/uprog/uprog.hpp"

namespace uprog {

namespace {

// Runs a loop on descriptor 0: each read is trimmed of trailing blanks and control bytes, echoed
// after "sh$ ", split by u_word into a command word and the rest, and dispatched through u_streq
// to one helper per command. Each helper parses its own arguments from the position after the
// command and calls the file services directly, printing the kernel's result or error number. A
// read of 0 or fewer bytes ends the loop just as "exit" does.
constexpr u64 LINE = 128, READ_MAX = 120, CMD = 32, PATH = 64, DIRBUF = 512, FILEBUF = 64;
constexpr u64 O_DIRECTORY = 0x10000, O_WRONLY_CREAT = 0x41;

void say_num_line(const char* s, i64 v) {
    u_say(s);
    u_say_num(v);
    u_say("\n");
}

u64 skip_spaces(const char* line, u64 pos) {
    while (line[pos] == ' ') ++pos;
    return pos;
}

void u_ls(const char* line, u64 pos) {
    char path[PATH];
    u_word(line, pos, path, PATH);
    if (path[0] == 0) path[0] = '/', path[1] = 0;
    i64 fd = u_sys(2, reinterpret_cast<u64>(path), O_DIRECTORY, 0);
    if (fd < 0) {
        say_num_line("sh: ls failed ", fd);
        return;
    }
    char buf[DIRBUF];
    for (;;) {
        i64 r = u_sys(217, static_cast<u64>(fd), reinterpret_cast<u64>(buf), DIRBUF);
        if (r <= 0) break;
        for (i64 off = 0; off < r;) {
            const char* rec = buf + off;
            // Each record holds its length little-endian in bytes 16 and 17, its type in byte 18
            // (type 4 is shown with a trailing '/') and its name from byte 19.
            u64 reclen = static_cast<u8>(rec[16]) | (static_cast<u64>(static_cast<u8>(rec[17])) << 8);
            // 64 name bytes plus '/' and a space need 66.
            char name[PATH + 2];
            u64 n = 0;
            while (n < PATH && rec[19 + n] != 0) name[n] = rec[19 + n], ++n;
            if (rec[18] == 4) name[n++] = '/';
            name[n++] = ' ';
            u_sys(1, 1, reinterpret_cast<u64>(name), n);
            // A zero length would never advance off, so the rest of this buffer is dropped.
            if (reclen == 0) break;
            off += static_cast<i64>(reclen);
        }
    }
    u_sys(3, static_cast<u64>(fd), 0, 0);
    u_say("\n");
}

void u_cat(const char* line, u64 pos) {
    char path[PATH];
    u_word(line, pos, path, PATH);
    i64 fd = u_sys(2, reinterpret_cast<u64>(path), 0, 0);
    if (fd < 0) {
        say_num_line("sh: cat failed ", fd);
        return;
    }
    char buf[FILEBUF];
    for (;;) {
        i64 r = u_sys(0, static_cast<u64>(fd), reinterpret_cast<u64>(buf), FILEBUF);
        if (r <= 0) break;
        u_sys(1, 1, reinterpret_cast<u64>(buf), static_cast<u64>(r));
    }
    u_sys(3, static_cast<u64>(fd), 0, 0);
}

void u_echo(const char* line, u64 pos) {
    pos = skip_spaces(line, pos);
    u_sys(1, 1, reinterpret_cast<u64>(line + pos), u_length(line + pos));
    u_say("\n");
}

void u_write_file(const char* line, u64 pos) {
    char path[PATH];
    // The path is the first word; everything after the spaces that follow it is the text.
    pos = skip_spaces(line, u_word(line, pos, path, PATH));
    i64 fd = u_sys(2, reinterpret_cast<u64>(path), O_WRONLY_CREAT, 0);
    if (fd < 0) {
        say_num_line("sh: write failed ", fd);
        return;
    }
    u64 n = u_length(line + pos);
    i64 w = 0;
    // An empty text leaves the file only opened with create and reports 0; otherwise the reported
    // count is the text write's alone, without the added newline.
    if (n != 0) {
        char newline[1] = {'\n'};
        w = u_sys(1, static_cast<u64>(fd), reinterpret_cast<u64>(line + pos), n);
        u_sys(1, static_cast<u64>(fd), reinterpret_cast<u64>(newline), 1);
    }
    u_sys(3, static_cast<u64>(fd), 0, 0);
    say_num_line("sh: written ", w);
}

void u_rm(const char* line, u64 pos) {
    char path[PATH];
    u_word(line, pos, path, PATH);
    say_num_line("sh: rm ", u_sys(87, reinterpret_cast<u64>(path), 0, 0));
}

void u_mkdir(const char* line, u64 pos) {
    char path[PATH];
    u_word(line, pos, path, PATH);
    say_num_line("sh: mkdir ", u_sys(83, reinterpret_cast<u64>(path), 0, 0));
}

}  // namespace

u64 u_streq(const char* a, const char* b) {
    // At most 64 characters are compared; two strings that match for all 64 without a terminator
    // count as equal.
    for (u64 i = 0; i < 64; ++i) {
        if (a[i] != b[i]) return 0;
        if (a[i] == 0) return 1;
    }
    return 1;
}

u64 u_word(const char* line, u64 start, char* out, u64 capacity) {
    u64 pos = skip_spaces(line, start), n = 0;
    while (line[pos] != 0 && line[pos] != ' ') {
        // A word longer than capacity - 1 is cut, but pos still moves past all of it, so the next
        // word starts in the right place.
        if (n + 1 < capacity) out[n++] = line[pos];
        ++pos;
    }
    out[n] = 0;
    return pos;
}

void u_shell(u64) {
    char line[LINE];
    char cmd[CMD];
    for (u64 i = 0; i < LINE; ++i) line[i] = 0;
    for (u64 i = 0; i < CMD; ++i) cmd[i] = 0;
    u_say("sh: ready, type away\n");
    i64 count = 0;
    bool stop = false;
    while (!stop) {
        // At most 120 bytes go into the 128-byte line, so line[n] = 0 stays inside it even after a
        // full read.
        i64 n = u_sys(0, 0, reinterpret_cast<u64>(line), READ_MAX);
        if (n <= 0) break;
        while (n > 0 && static_cast<u8>(line[n - 1]) <= 0x20) --n;
        line[n] = 0;
        u_say("sh$ ");
        u_sys(1, 1, reinterpret_cast<u64>(line), static_cast<u64>(n));
        u_say("\n");
        if (n == 0) continue;
        // Only non-empty lines are counted, and "exit" itself is counted before the loop stops.
        ++count;
        u64 pos = u_word(line, 0, cmd, CMD);
        if (u_streq(cmd, "ls"))
            u_ls(line, pos);
        else if (u_streq(cmd, "cat"))
            u_cat(line, pos);
        else if (u_streq(cmd, "echo"))
            u_echo(line, pos);
        else if (u_streq(cmd, "write"))
            u_write_file(line, pos);
        else if (u_streq(cmd, "rm"))
            u_rm(line, pos);
        else if (u_streq(cmd, "mkdir"))
            u_mkdir(line, pos);
        else if (u_streq(cmd, "exit"))
            stop = true;
        else {
            u_say("sh: what is ");
            u_say(cmd);
            u_say("\n");
        }
    }
    u_say("sh: bye\n");
    u_exit(count);
}

}  // namespace uprog
