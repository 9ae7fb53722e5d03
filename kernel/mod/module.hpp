// Signed kernel modules: the container ("VESKMOD\n", a relocatable x86-64
// object, an Ed25519 signature), the ban list, placement and relocation in
// one frame run, the four module slots and the loader's status block.
#pragma once
#include "kernel/lib/types.hpp"

namespace module {

// Reason codes: every step of the loader answers one of these.
constexpr u64 OK = 0, DATEI_FEHLT = 1, ZU_KURZ = 2, ZU_GROSS = 3, KENNUNG = 4, FORMAT = 5, FASSUNG = 6,
              LAENGE = 7, SIGNATUR = 8, ELF = 9, ET_REL = 10, MASCHINE = 11, SHDR = 12, ABSCHNITTE = 13,
              KEIN_RAHMEN = 14, SYMTAFEL = 15, SYMBOL = 16, REL_ART = 17, REL_WEIT = 18, EINSPRUNG = 19,
              PLATZ = 20, INIT_RC = 21, SEC_AUSSERH = 22, LESEN = 23, AUSRICHTUNG = 24, GESPERRT = 25,
              SPERRLISTE = 26;
constexpr u64 REASONS = 27;

constexpr u64 SLOTS = 4;
constexpr u64 HEADER = 0x40, SIG_BYTES = 64, NAME_BYTES = 32;
constexpr u64 FILE_MIN = 0x80, FILE_MAX = 0x80000, IMAGE_MAX = 0x80000;
constexpr u64 MAX_SECTIONS = 64, MAX_ALIGN = 4096;
constexpr u64 CONTAINER_FORMAT = 1;
constexpr u64 BAN_MAX = 256, BAN_HEADER = 0x10;
// "VESKMOD\n" and "VESKSPR\n" as little-endian words.
constexpr u64 MAGIC = 0x0A444F4D4B534556ull;
constexpr u64 BAN_MAGIC = 0x0A5250534B534556ull;
constexpr const char* BAN_PATH = "/lib/omod.sperre";

// module_status_block, in its fixed order.
struct Status {
    u64 ready, loaded, tries, rejects, reason, syms, relocs, image_bytes, file_bytes, sig_ok, secs, unloads,
        abi_of_file, init_rc, ext_syms, ban_entries, filled, bind_rejects;
};
static_assert(sizeof(Status) == 18 * 8);

struct Slot {
    u64 used, base, frames, init, exit, space;
    u8 name[NAME_BYTES];
};
static_assert(sizeof(Slot) == 80);

Status& status(Kd kd);
Slot& slot(Kd kd, u64 i);

// ---- Container, signature, reasons -----------------------------------------

u64 signatur_gilt(Kd kd, u64 msg, u64 len, u64 sig);
void schluessel(u8* dst);
u64 read(Kd kd, u64 inode, u64 dst, u64 size);
const char* reason_text(u64 code);
void say_reason(u64 code);
u64 ld64(u64 addr);
u64 ld32(u64 addr);
u64 ld16(u64 addr);
u64 ld8(u64 addr);
void st64(u64 addr, u64 v);
void st32(u64 addr, u64 v);
bool passt(u64 total, u64 off, u64 len);

// ---- Status and slots ---------------------------------------------------------

void init(Kd kd);
bool ready(Kd kd);
u64 loaded(Kd kd);
u64 tries(Kd kd);
u64 rejects(Kd kd);
u64 reason(Kd kd);
u64 syms(Kd kd);
u64 relocs(Kd kd);
u64 image_bytes(Kd kd);
u64 file_bytes(Kd kd);
u64 sig_ok(Kd kd);
u64 secs(Kd kd);
u64 unloads(Kd kd);
u64 abi_of_file(Kd kd);
u64 init_rc(Kd kd);
u64 ext_syms(Kd kd);
u64 ban_entries(Kd kd);
u64 fail(Kd kd, u64 code);
u64 free_space(Kd kd);
u64 entry_of(Kd kd, u64 slot);
u64 base_of(Kd kd, u64 slot);
u64 frames_of(Kd kd, u64 slot);

// ---- Ban list --------------------------------------------------------------------

u64 check_banlist(Kd kd, u64 sig);

// ---- Placement and relocation ---------------------------------------------------

u64 sec(Kd kd, u64 i);
void sec_set(Kd kd, u64 i, u64 v);
u64 elf_place(Kd kd, u64 elf, u64 len, u64 slot);
// The string table is strsize bytes long: names that leave it are refused.
u64 sym_adresse(Kd kd, u64 symtab, u64 nsyms, u64 strtab, u64 strsize, const char* name, u64 shnum);
// *ok: 1 resolved, 0 not; 2 when the symbol's name lies outside its table.
u64 sym_value(Kd kd, u64 symtab, u64 nsyms, u64 strtab, u64 strsize, u64 index, u64 shnum, u64* ok);
// Every patched field must lie inside the target's size bytes.
u64 rela_anwenden(Kd kd, u64 rela, u64 count, u64 target, u64 target_size, u64 symtab, u64 nsyms, u64 strtab,
                  u64 strsize, u64 shnum);
void copy(u64 dst, u64 src, u64 n);
void nullen(u64 dst, u64 n);

// ---- Loading and unloading ---------------------------------------------------------

u64 load(Kd kd, const char* path, u64 space);
u64 check_and_place(Kd kd, u64 buf, u64 size, u64 slot);
u64 entladen(Kd kd, u64 slot);
u64 ruf0(u64 fn);
u64 ruf1(u64 fn, u64 a);
u64 ruf2(u64 fn, u64 a, u64 b);
u64 ruf3(u64 fn, u64 a, u64 b, u64 c);
u64 ruf6(u64 fn, u64 a, u64 b, u64 c, u64 d, u64 e, u64 f);

}  // namespace module
