# FPU, SSE and AVX state: the save format QEMU's processors lead to, eager
# and lazy switching checked by the kernel vector-register tasks, the option
# words, and the AES-NI and SHA-NI switches with their self-tests and the
# AES-NI benchmark. QEMU's default processor has FXSAVE only; "-cpu max"
# under TCG has XSAVEOPT, AVX, AES-NI and PCLMUL but no SHA-NI.
N = "[0-9]+"
HEX = "0x[0-9a-f]+"
# CR4 with OSFXSR and OSXMMEXCPT (0x600) but not OSXSAVE (0x40000); with both.
CR4_FX = "0x(([0-9a-f]*[0-389ab])?[0-9a-f])?[67ef][0-9a-f]{2}"
CR4_XS = "0x[0-9a-f]*[4567cdef][0-9a-f][67ef][0-9a-f]{2}"
MAX = ["-cpu", "max"]

CPUID_QEMU64 = "re:fpu: f1c=%s  f1d=%s  f7b=0x0  sup=0x0  need=0" % (HEX, HEX)
CPUID_MAX = "re:fpu: f1c=%s  f1d=%s  f7b=%s  sup=%s  need=%s" % (HEX, HEX, HEX, HEX, N)
# The four ring-3 vector tests on the boot CPU (XMM, or YMM under "-cpu max"),
# one of them forking.
R3_CLEAN = ["vec: begin", "vec: forkbad=0", "vec: exit=0 0 0 0", "vec: sum=0", "vec: clean=1"]
VEC_CLEAN = R3_CLEAN + ["vecsmp: begin", "vecsmp: cores=1", "vecsmp: exit=0 0 0 0 0 0 ", "vecsmp: onmask=0x1",
             "vecsmp: clean=1"]


def counters(nm="0", areas="[1-9][0-9]*"):
    return "re:fpu: aps=0  saves=[1-9][0-9]*  restores=[1-9][0-9]*  nm=%s  areas=%s" % (nm, areas)


def case(name, cmdline, expect, qemu=(), absent=()):
    return dict(name=name, cmdline=cmdline, qemu=list(qemu), expect=expect + ["kernel: done"],
                absent=["FAILED"] + list(absent), last="kernel: done", status=21)


CASES = [
    dict(case("fpu_qemu64", "", [
        "re:fpu: mode=1  cr4=%s  xcr0=0x0  size=512  lazy=0" % CR4_FX,
        CPUID_QEMU64,
        "aesni: have=0  pclmul=0  used=0  fpu=1",
        "shani: have=0  used=0  fpu=1",
        "chacha: simd=1  fpu=1",
        counters(),
    ], absent=["vecsmp:", "vec: begin", "r3smp:", "aesni: gleich", "shani: kreis"]), anywhere=["vec: skipped"]),
    case("fpu_max", "", [
        "re:fpu: mode=3  cr4=%s  xcr0=0x7  size=832  lazy=0" % CR4_XS,
        CPUID_MAX,
        "aesni: have=1  pclmul=1  used=1  fpu=1",
        "shani: have=0  used=0  fpu=1",
        "chacha: simd=2  fpu=1",
        counters(),
    ], qemu=MAX),
    case("fpu_max_crypto", "aestest shatest aesbench", [
        "aesni: have=1  pclmul=1  used=1  fpu=1",
        "shani: have=0  used=0  fpu=1",
        "chacha: simd=2  fpu=1",
        "shani: kreis g=814  ungl=0",
        "aesni: gleich=385  ungleich=0",
        "re:aesni: takt512=[1-9][0-9]*  mibs100=%s  runden=2000  weg=1" % N,
    ], qemu=MAX),
    case("fpu_noaesni", "noaesni aestest aesbench", [
        "aesni: have=1  pclmul=1  used=0  fpu=1",
        "re:aesni: takt512=[1-9][0-9]*  mibs100=%s  runden=20  weg=0" % N,
    ], qemu=MAX, absent=["aesni: gleich"]),
    # No AES-NI at all: the table path, and the SHA-256 paths agree trivially.
    case("fpu_qemu64_crypto", "aestest shatest aesbench", [
        "aesni: have=0  pclmul=0  used=0  fpu=1",
        "shani: kreis g=814  ungl=0",
        "re:aesni: takt512=[1-9][0-9]*  mibs100=%s  runden=20  weg=0" % N,
    ], absent=["aesni: gleich"]),
    case("fpu_vectors_qemu64", "vecproc", VEC_CLEAN + [counters()]),
    case("fpu_vectors_max", "vecproc", [
        "re:fpu: mode=3  cr4=%s  xcr0=0x7  size=832  lazy=0" % CR4_XS,
    ] + VEC_CLEAN + [counters()], qemu=MAX),
    case("fpu_lazy_qemu64", "fpulazy vecproc", [
        "re:fpu: mode=1  cr4=%s  xcr0=0x0  size=512  lazy=1" % CR4_FX,
    ] + VEC_CLEAN + [counters(nm="[1-9][0-9]*")]),
    # Lazy switching with XSAVE, and AES-NI used by the kernel in between.
    case("fpu_lazy_max", "fpulazy vecproc aestest aesbench", [
        "re:fpu: mode=3  cr4=%s  xcr0=0x7  size=832  lazy=1" % CR4_XS,
        "aesni: gleich=385  ungleich=0",
        "re:aesni: takt512=[1-9][0-9]*  mibs100=%s  runden=2000  weg=1" % N,
    ] + VEC_CLEAN + [counters(nm="[1-9][0-9]*")], qemu=MAX),
    # Ring-3 XMM and YMM registers survive switches and migrations on four CPUs.
    case("fpu_ring3_smp_max", "vecproc r3smp", [
        "re:vec: width=2",
        "vec: exit=0 0 0 0", "vec: sum=0", "vec: clean=1",
        "vecsmp: cores=4", "vecsmp: exit=0 0 0 0 0 0 ", "vecsmp: clean=1",
        "r3smp: begin", "r3smp: exit=0 0 0 0",
    ], qemu=MAX + ["-smp", "4"]),
    case("fpu_ring3_smp_qemu64", "r3smp", [
        "vec: skipped", "r3smp: begin", "re:vec: width=1", "r3smp: exit=0 0 0 0",
    ], qemu=["-smp", "4"], absent=["vecsmp:"]),
    # FPU handling off: the ring-3 tests run without vector registers (their
    # one line has no end, so the four run into the stage's line).
    case("fpu_ring3_smp_nofpu", "nofpu r3smp", [
        "r3smp: begin", "re:(vec: novec){4}r3smp: exit=0 0 0 0",
    ], qemu=["-smp", "2"], absent=["vec: width="]),
    # The costs of saving, of each part and of a switch, as figures; the
    # empty loop adds the 832-byte area size 100,000 times.
    case("fpu_bench_max", "nosched noproc fpubench", [
        "re:fpubench: ops n=100000  min=%s  mitt=%s  leermin=%s  je=%s  acc=0x4f58800" % (N, N, N, N),
    ] * 3 + [
        "re:fpubench: teile sav%s  lad=%s  ts=%s" % (N, N, N),
    ] * 2 + [
        "re:fpubench: armA c  switches=[1-9][0-9]*  cycles=%s  each=%s" % (N, N),
        "re:fpubench: armB c  switches=[1-9][0-9]*  cycles=%s  each=%s" % (N, N),
        "re:fpubench: bytes=832  areas=[1-9][0-9]*  frames=4096",
    ], qemu=MAX),
    case("fpu_bench_nofpu", "nosched noproc nofpu fpubench",
         ["fpubench: ops aus"] * 3 + [
             "re:fpubench: armA c  switches=[1-9][0-9]*  cycles=%s  each=%s" % (N, N),
             "re:fpubench: bytes=[0-9]+  areas=[0-9]+  frames=4096",
         ], absent=["fpubench: teile", "fpubench: armB"]),
    # Shared registers: the vector tasks see each other's values.
    case("fpu_noswitch", "nofpuswitch vecproc", [
        "re:fpu: mode=3  cr4=%s  xcr0=0x7  size=832  lazy=0" % CR4_XS,
        "vecsmp: begin",
        "re:vecsmp: exit=([1-9][0-9]* ){6}",
        "vecsmp: clean=0",
        "re:fpu: aps=0  saves=0  restores=0  nm=0  areas=[1-9][0-9]*",
    ], qemu=MAX),
    case("fpu_nofpu", "nofpu vecproc aestest shatest aesbench", [
        "re:fpu: mode=0  cr4=%s  xcr0=0x0  size=0  lazy=0" % HEX,
        CPUID_MAX,
        "aesni: have=1  pclmul=1  used=0  fpu=0",
        "shani: have=0  used=0  fpu=0",
        "chacha: simd=0  fpu=0",
        "shani: kreis g=814  ungl=0",
        "re:aesni: takt512=[1-9][0-9]*  mibs100=%s  runden=20  weg=0" % N,
        "vecsmp: skipped",
        "fpu: aps=0  saves=0  restores=0  nm=0  areas=0",
    ], qemu=MAX, absent=["aesni: gleich"]),
    case("fpu_noxsave", "noxsave vecproc", [
        "re:fpu: mode=1  cr4=%s  xcr0=0x0  size=512  lazy=0" % CR4_FX,
        "aesni: have=1  pclmul=1  used=1  fpu=1",
        "chacha: simd=1  fpu=1",
    ] + VEC_CLEAN, qemu=MAX),
    case("fpu_noavx", "noavx", [
        "re:fpu: mode=3  cr4=%s  xcr0=0x3  size=576  lazy=0" % CR4_XS,
        "chacha: simd=1  fpu=1",
    ], qemu=MAX),
]
