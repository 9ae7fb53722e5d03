// The start stack: auxiliary vector and thread-local data of a static
// program, then execve of itself with many arguments and an environment.
#include "lx.h"
#include <elf.h>
#include <stdlib.h>
#include <sys/auxv.h>

extern char** environ;
extern void _start(void);
extern const Elf64_Ehdr __ehdr_start;
static __thread int tls_word = 42;

enum { MANY = 60 };

static void child(int argc, char** argv) {
    say("child argc", "%d", argc);
    say("child argv 2", "%s", argv[2]);
    say("child argv last", "%s", argv[argc - 1]);
    say("child argv end", "%d", argv[argc] == NULL);
    int envc = 0;
    while (environ[envc]) ++envc;
    say("child envc", "%d", envc);
    say("child env LX_B", "%s", getenv("LX_B") ? getenv("LX_B") : "(none)");
    say("child env first", "%s", environ[0]);
    say("child tls", "%d", tls_word);
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--child") == 0) {
        child(argc, argv);
        return 0;
    }
    say("start", "0");
    say("argv end", "%d", argv[argc] == NULL);
    say("tls", "%d", tls_word);
    tls_word = 7;
    say("tls written", "%d", tls_word);
    say("auxv pagesz", "%lu", getauxval(AT_PAGESZ));
    say("auxv phent", "%lu", getauxval(AT_PHENT));
    say("auxv phnum", "%d", getauxval(AT_PHNUM) == __ehdr_start.e_phnum);
    say("auxv phdr", "%d", getauxval(AT_PHDR) == (unsigned long)&__ehdr_start + __ehdr_start.e_phoff);
    say("auxv entry", "%d", getauxval(AT_ENTRY) == (unsigned long)&_start);
    say("auxv random", "%d", getauxval(AT_RANDOM) != 0);
    say("auxv secure", "%lu", getauxval(AT_SECURE));
    // The stack pointer at entry is 16-byte aligned, so argv is 8 past it.
    say("argv aligned", "%d", ((unsigned long)argv & 15) == 8);

    static char words[MANY][8];
    char* args[MANY + 1];
    args[0] = argv[0];
    args[1] = "--child";
    for (int i = 2; i < MANY; ++i) {
        snprintf(words[i], sizeof words[i], "a%d", i);
        args[i] = words[i];
    }
    args[MANY] = NULL;
    char* env[] = {"LX_A=1", "LX_B=two words", NULL};
    // vesk starts init by its name alone; the host run gives the full path.
    const char* self = argv[0][0] == '/' ? argv[0] : "/bin/init";
    fflush(stdout);
    execve(self, args, env);
    say("execve", "%d", -errno);
    return 1;
}
