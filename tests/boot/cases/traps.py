# Descriptor tables, the 100 Hz tick and the fatal fault reports.
import time

TABLES = ["idt: 48 gates, vector 8 IST", "pic: master 0x20, slave 0x28", "pit: 100 Hz, divisor 11931"]
REGS = ["re:  rax=0x[0-9a-f]{16}  rbx=0x[0-9a-f]{16}  rcx=0x[0-9a-f]{16}  rdx=0x[0-9a-f]{16}",
        "re:  rsi=0x[0-9a-f]{16}  rdi=0x[0-9a-f]{16}  rbp=0x[0-9a-f]{16}  rsp=0x[0-9a-f]{16}",
        "re:  r8 =0x[0-9a-f]{16}  r9 =0x[0-9a-f]{16}  r10=0x[0-9a-f]{16}  r11=0x[0-9a-f]{16}",
        "re:  r12=0x[0-9a-f]{16}  r13=0x[0-9a-f]{16}  r14=0x[0-9a-f]{16}  r15=0x[0-9a-f]{16}"]
RIP = "re:  rip=0x[0-9a-f]+  cs=0x8  rflags=0x[0-9a-f]+  rsp=0x[0-9a-f]+  ss=0x0"
# The frame that called the faulting stage, named through the built-in table.
CALLER = "re:      kmain\\.kernel_main\\+0x[0-9a-f]+( \\(kmain\\.cpp:[0-9]+\\))?"
FRAMES = ["  kspur: rahmenkette", CALLER, "re:      KERNEL_MAIN\\+0x[0-9a-f]+"]
TAIL = ["*** die letzten Protokollzeilen", "*** kernel halted"]


def fault(name, word, kind, first, trace=FRAMES):
    return dict(name=name, cmdline=word, expect=TABLES + ["trap: provoking kind %d" % kind, first, RIP] + REGS + trace + TAIL,
                absent=["ticks: waiting", "kernel: done"], last="*** kernel halted", status=63)


def halted_stays(s):
    """The halted kernel neither powers off nor resets: QEMU is still running
    five seconds after the halt line, and is then stopped here."""
    if not s.wait_line("*** kernel halted", timeout=120):
        return ["no halt line"]
    time.sleep(5)
    alive = s.proc.poll() is None
    s.proc.kill()
    return [] if alive else ["QEMU ended by itself after the halt (status %r)" % s.proc.returncode]


CASES = [
    dict(name="tables_and_tick", cmdline="",
         expect=TABLES + ["ticks: waiting", "re:ticks: (2[0-9]|3[0-9])  traps=[0-9]+", "re:spin: ticks=\\+[0-9]+",
                          "kernel: done"], status=21),
    dict(name="notimer", cmdline="notimer",
         expect=TABLES + ["ticks: timer masked", "spin: ticks=+0", "kernel: done"], status=21),
    fault("trap_de", "trap=de", 1, "*** EXCEPTION 0 #DE  err=0x0"),
    fault("trap_pf", "trap=pf", 2, "*** EXCEPTION 14 #PF  err=0x0  cr2=0x40000000"),
    fault("trap_gp", "trap=gp", 3, "*** EXCEPTION 13 #GP  err=0x0"),
    fault("trap_gp_stapelscan", "trap=gp stapelscan", 3, "*** EXCEPTION 13 #GP  err=0x0",
          trace=["  kspur: stapelscan", CALLER]),
    fault("trap_df", "trap=df", 4, "re:\\*\\*\\* EXCEPTION 8 #DF  err=0x0", trace=["  kspur:  (keine)"]),
    dict(name="absturzhalt", cmdline="trap=gp absturzhalt", timeout=150, driver=halted_stays,
         expect=["*** EXCEPTION 13 #GP  err=0x0", "*** kernel halted"], last="*** kernel halted", status=-9),
]
