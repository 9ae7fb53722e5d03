// The module loader with the modules the build compiled and signed: a load
// that runs the module's code and binds its operations, the image compared
// with ld.lld's link of the same object at the same base, the signature
// checked by OpenSSL, the refusal table over mutated files, the ban list,
// and what a failed start or an unload leaves in the operation tables.
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "kernel/lib/checked.hpp"
#include "tests/host/mod/mod_world.hpp"

namespace {

using namespace mod_world;

// Adds nothing to World, so each test starts from the same setup: a fresh arena, ABI stubs, a RAM
// disk with /lib, module::init, and `good` read from the build.
class Modul : public World {};

// Returns only the command's standard output. Error text reaches it only where the command line
// itself adds 2>&1, as the lld and openssl calls do.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    // fgets reads at most 511 characters at a time, but appending each piece puts long lines back
    // together.
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    return out;
}

std::string tmpdir() {
    // mkdtemp replaces the trailing XXXXXX in t and returns t. The std::string is built from it
    // before t goes out of scope.
    char t[] = "/tmp/modtestXXXXXX";
    return mkdtemp(t);
}

TEST_F(Modul, LoadRunsTheModuleBindsItsOperationsAndUnloadGivesEverythingBack) {
    u64 free0 = mem::frames_free(kd);
    // The 123 stored in the pointer state comes back from op 1 and is printed as x=123 by op 0.
    // This shows the module reads kernel state through the kd it is called with.
    kstate::set(kd, layout::POINTER_STATE + 0x38, 123);
    // The missing file counts as a try and a reject. After the good load, tries is therefore 2 and
    // rejects 1, while reason is 0 again.
    ASSERT_EQ(module::load(kd, "/lib/none.omod", 0), module::DATEI_FEHLT);
    ASSERT_EQ(load(good), module::OK);
    EXPECT_NE(said().find("ps2maus: abi=1 maus=0 leer=0\nps2maus: op 0=bericht\n"), std::string::npos) << said();
    EXPECT_EQ(module::sig_ok(kd), 1u);
    EXPECT_EQ(module::abi_of_file(kd), 1u);
    EXPECT_EQ(module::file_bytes(kd), good.size());
    EXPECT_EQ(module::loaded(kd), 1u);
    EXPECT_EQ(module::tries(kd), 2u);
    EXPECT_EQ(module::rejects(kd), 1u);
    EXPECT_EQ(module::reason(kd), 0u);
    Elf e{good};
    EXPECT_EQ(module::secs(kd), e.shnum());
    // The loader is expected to apply every entry of .rela.text and .rela.rodata and no others.
    EXPECT_EQ(module::relocs(kd), e.relas(".text") + e.relas(".rodata"));
    EXPECT_GT(module::ext_syms(kd), 10u);
    EXPECT_EQ(modtab::count(kd, 0), 5u);
    EXPECT_EQ(modtab::filled(kd), 5u);
    // ruf1 calls an operation pointer with kd as its argument.
    EXPECT_EQ(module::ruf1(modtab::op(kd, 0, 1), kd), 123u);
    said_clear();
    EXPECT_EQ(module::ruf1(modtab::op(kd, 0, 0), kd), 0u);
    EXPECT_EQ(said(), "ps2maus: zeiger x=123 y=0 btn=0\n");
    u64 base = module::base_of(kd, 0);
    EXPECT_NE(base, 0u);
    EXPECT_GE(module::entry_of(kd, 0), base);
    // The comparison covers 8 bytes including the terminating NUL, so the slot name must be NUL
    // right after "ps2maus".
    EXPECT_EQ(std::memcmp(module::slot(kd, 0).name, "ps2maus\0", 8), 0);

    said_clear();
    // entladen returns 1 only for a slot in use. The second unload of slot 0, and slot 4 (one past
    // the four slots), both return 0 and leave unloads at 1.
    EXPECT_EQ(module::entladen(kd, 0), 1u);
    EXPECT_EQ(said(), "ps2maus: ende pkt=0\n");
    EXPECT_EQ(modtab::count(kd, 0), 0u);
    EXPECT_EQ(module::loaded(kd), 0u);
    EXPECT_EQ(module::unloads(kd), 1u);
    EXPECT_EQ(module::entladen(kd, 0), 0u);
    EXPECT_EQ(module::entladen(kd, 4), 0u);
    EXPECT_EQ(module::unloads(kd), 1u);
    // Free frames are back at the count taken before the first load, so the image frames are all
    // returned.
    EXPECT_EQ(mem::frames_free(kd), free0);
}

// ld.lld links the same object with a script that lays the allocated
// sections out in index order from the image base the kernel chose and
// defines the ABI names at the addresses the kernel resolved: every placed
// section must come out byte for byte as the kernel placed it.
TEST_F(Modul, PlacedImageEqualsLldLinkAtTheSameBase) {
    // The kernel's load supplies the base and the section addresses that the lld link is checked
    // against.
    ASSERT_EQ(load(good), module::OK);
    std::string dir = tmpdir(), obj = build_path("mods/ps2maus.o");
    Bytes o = slurp(obj);
    Bytes file(o);
    Elf e{good};
    u64 base = module::base_of(kd, 0);
    std::string script = "SECTIONS {\n  . = " + std::to_string(base) + ";\n";
    for (u64 i = 1; i < e.shnum(); ++i) {
        // sh_flags sits at offset 8, and bit value 2 is SHF_ALLOC. Sections without it, such as
        // .symtab, .strtab and the RELA sections, are never placed and stay out of the script.
        if ((get<u64>(good, e.sh(i) + 8) & 2) == 0) continue;
        script += "  " + e.sec_name(i) + " : { *(" + e.sec_name(i) + ") }\n";
    }
    script += "}\n";
    // Each ABI name is defined at the ksym::adresse_at value for its index. lld then resolves the
    // same names to the same addresses the test expects the kernel to have used.
    for (u64 i = 0; i < ksym::anzahl(); ++i)
        script += std::string(ksym::name_of(i)) + " = " + std::to_string(ksym::adresse_at(kd, i)) + ";\n";
    std::ofstream(dir + "/m.ld") << script;
    // Any output at all, warnings included since stderr is merged, fails the test and prints the
    // script.
    std::string out = sh("ld.lld -O0 -e modul_init -T " + dir + "/m.ld " + obj + " -o " + dir + "/m.elf 2>&1");
    ASSERT_EQ(out, "") << script;
    // objcopy -O binary starts its output at the lowest placed address. When the first section
    // sits on base, byte at - base of m.bin holds address at.
    sh("llvm-objcopy -O binary " + dir + "/m.elf " + dir + "/m.bin");
    Bytes linked = slurp(dir + "/m.bin");
    u64 compared = 0;
    for (u64 i = 1; i < e.shnum(); ++i) {
        // sec returns 0 for a section the kernel did not place; those are skipped.
        u64 at = module::sec(kd, i);
        if (at == 0) continue;
        const u8* placed = reinterpret_cast<const u8*>(at);
        // Type 8 is SHT_NOBITS. It has no file bytes to compare, so the kernel's copy must be all
        // zeros instead.
        if (e.type(i) == 8) {
            for (u64 b = 0; b < e.size(i); ++b) EXPECT_EQ(placed[b], 0) << e.sec_name(i);
            continue;
        }
        // The bounds check comes before memcmp, so a section lying beyond m.bin fails the test
        // instead of reading past the buffer.
        ASSERT_LE(at - base + e.size(i), linked.size()) << e.sec_name(i);
        EXPECT_EQ(std::memcmp(placed, linked.data() + (at - base), e.size(i)), 0) << e.sec_name(i);
        compared += e.size(i);
    }
    // More than 0x300 bytes of file-backed sections must have been compared. Without this, a load
    // that placed almost nothing could pass.
    EXPECT_GT(compared, 0x300u);
    // nm prints the hex address first, and strtoull stops at the following space.
    std::string nm = sh("llvm-nm " + dir + "/m.elf | grep ' modul_init$'");
    EXPECT_EQ(std::strtoull(nm.c_str(), nullptr, 16), module::entry_of(kd, 0));
    sh("rm -rf " + dir);
}

// OpenSSL verifies the signature of the packed file with the public key of
// the build, and the kernel's check agrees with it both ways.
TEST_F(Modul, SignatureVerifiesWithOpensslAndTheBuiltInKey) {
    std::string dir = tmpdir();
    // The last 64 bytes are the Ed25519 signature over everything before them, the same layout
    // that resign relies on.
    u64 len = good.size() - 64;
    spit(dir + "/msg", Bytes(good.begin(), good.begin() + static_cast<long>(len)));
    spit(dir + "/sig", Bytes(good.begin() + static_cast<long>(len), good.end()));
    // -rawin is needed because Ed25519 signs the message itself, not a digest of it.
    std::string verify = "openssl pkeyutl -verify -pubin -inkey " + build_path("modkey/public.pem") + " -rawin -in " +
                         dir + "/msg -sigfile " + dir + "/sig 2>&1";
    EXPECT_NE(sh(verify).find("Signature Verified Successfully"), std::string::npos);
    u64 m = reinterpret_cast<u64>(good.data());
    // The arguments are the message address, its length and the signature address.
    EXPECT_EQ(module::signatur_gilt(kd, m, len, m + len), 1u);
    // One bit flipped inside the signed part must make both OpenSSL and the kernel refuse.
    good[0x20] ^= 1;
    spit(dir + "/msg", Bytes(good.begin(), good.begin() + static_cast<long>(len)));
    EXPECT_EQ(sh(verify).find("Signature Verified Successfully"), std::string::npos);
    EXPECT_EQ(module::signatur_gilt(kd, m, len, m + len), 0u);
    u8 key[32];
    // The DER SubjectPublicKeyInfo of an Ed25519 key ends in the raw 32 key bytes, so its tail
    // must equal the kernel's built-in key.
    module::schluessel(key);
    sh("openssl pkey -pubin -in " + build_path("modkey/public.pem") + " -outform DER -out " + dir + "/pub.der");
    Bytes der = slurp(dir + "/pub.der");
    ASSERT_GE(der.size(), 32u);
    EXPECT_EQ(std::memcmp(der.data() + der.size() - 32, key, 32), 0);
    sh("rm -rf " + dir);
}

// One row holds the mutation's name, the value load must return, and the exact text say_reason
// prints for that value.
struct Refusal {
    const char* what;
    u64 reason;
    const char* text;
};

// One broken file per row, each made from the good one.
Bytes broken(Bytes f, const std::string& what) {
    // e reads f by reference, so offsets looked up for later edits see earlier changes to f.
    // Exactly one branch matches a given name.
    Elf e{f};
    if (what == "magic") f[3] = 'k';
    if (what == "format") put<u32>(f, 0x08, 2);
    if (what == "abi") put<u32>(f, 0x0C, 2);
    // Raising the length field by one and appending a byte give the same reason. The stored length
    // must therefore equal the file size exactly.
    if (what == "length") put<u64>(f, 0x10, get<u64>(f, 0x10) + 1);
    if (what == "appended") f.push_back(0);
    if (what == "signature") f.back() ^= 0x80;
    if (what == "name") f[0x21] ^= 1;
    if (what == "reserved") f[0x18] = 1;
    if (what == "short") f.resize(127);
    if (what == "huge") f.resize(module::FILE_MAX + 1);
    // The file stays unchanged; the caller stores a ban list holding its signature.
    if (what == "banned") return f;
    // Edits inside the ELF payload are signed again so the signature check passes and the ELF
    // checks are reached. Here e_machine is set to 3 (EM_386); the next line sets e_type to 2
    // (ET_EXEC).
    if (what == "machine") put<u16>(f, Elf::P + 0x12, 3), f = resign(f);
    if (what == "exec") put<u16>(f, Elf::P + 0x10, 2), f = resign(f);
    // Byte 5 of "k_puts" is its final 's', so the name becomes "k_putz", which is not an ABI name.
    if (what == "symbol") f[e.sym_name_at("k_puts") + 5] = 'z', f = resign(f);
    // The low 32 bits of r_info hold the type, and 9 is R_X86_64_GOTPCREL.
    if (what == "reltype") put<u32>(f, e.rela(".text", 0) + 8, 9), f = resign(f);
    // sh_offset of .text is set to the file size, so the section starts past the payload.
    if (what == "section") put<u64>(f, e.sh(e.find(".text")) + 0x18, f.size()), f = resign(f);
    // .bss alone reaching IMAGE_MAX overflows the image. This is reported with the same reason as
    // an oversized file.
    if (what == "image") put<u64>(f, e.sh(e.find(".bss")) + 0x20, module::IMAGE_MAX), f = resign(f);
    if (what == "align") put<u64>(f, e.sh(e.find(".rodata")) + 0x30, 8192), f = resign(f);
    // sh_entsize of .symtab becomes 16 instead of the 24 bytes of an ELF64 symbol.
    if (what == "symtab") put<u64>(f, e.sh(e.find(".symtab")) + 0x38, 16), f = resign(f);
    // The first R_X86_64_32 entry gets addend 2^32, a value that cannot fit in 32 unsigned bits.
    if (what == "overflow") {
        for (u64 k = 0; k < e.relas(".text"); ++k)
            if (get<u32>(f, e.rela(".text", k) + 8) == 10) {
                put<u64>(f, e.rela(".text", k) + 16, 1ull << 32);
                break;
            }
        f = resign(f);
    }
    // Byte 9 of "modul_init" is its final 't', so the entry symbol disappears.
    if (what == "noinit") f[e.sym_name_at("modul_init") + 9] = 'x', f = resign(f);
    // Offsets and indexes from the file are never trusted.
    if (what == "reloffset") put<u64>(f, e.rela(".text", 0), e.size(e.find(".text")) - 2), f = resign(f);
    // Symbol index 0x7FFF in the high half of r_info lies beyond the symbol table.
    if (what == "symindex") put<u32>(f, e.rela(".text", 0) + 12, 0x7FFF), f = resign(f);
    if (what == "namerange") {
        // The last symbol's st_name, at offset 0 of its 24-byte entry, is pointed far past the end
        // of .strtab.
        u64 st = e.find(".symtab"), last = Elf::P + e.off(st) + e.size(st) - 24;
        put<u32>(f, last, 0xFFFFF);  // the last symbol is an undefined ABI name
        f = resign(f);
    }
    return f;
}

TEST_F(Modul, RefusalTableOverMutatedFiles) {
    const Refusal rows[] = {
        {"magic", 4, "kennung"},        {"format", 5, "format"},      {"abi", 6, "fassung"},
        {"length", 7, "laenge"},        {"appended", 7, "laenge"},    {"signature", 8, "signatur"},
        {"name", 8, "signatur"},        {"reserved", 8, "signatur"},  {"short", 2, "zu-kurz"},
        {"huge", 3, "zu-gross"},        {"banned", 25, "gesperrt"},   {"machine", 11, "maschine"},
        {"exec", 10, "et-rel"},         {"symbol", 16, "symbol"},     {"reltype", 17, "rel-art"},
        {"section", 22, "sec-ausserh"}, {"image", 3, "zu-gross"},     {"align", 24, "ausrichtung"},
        {"symtab", 15, "symtafel"},     {"overflow", 18, "rel-weit"}, {"noinit", 19, "einsprung"},
        {"reloffset", 17, "rel-art"},   {"symindex", 16, "symbol"},   {"namerange", 22, "sec-ausserh"},
    };
    // free0 is taken once, so every refusal must return all its frames. n follows the running
    // rejects count.
    u64 free0 = mem::frames_free(kd), n = 0;
    for (const Refusal& r : rows) {
        SCOPED_TRACE(r.what);
        Bytes f = broken(good, r.what);
        std::string name = r.what;
        // The list holds one unrelated entry and then the good file's own signature. It is
        // unlinked at the end of the row so the following rows load without it.
        if (name == "banned") store("/lib/omod.sperre", ban_list({Bytes(64, 0x11), Bytes(good.end() - 64, good.end())}));
        said_clear();
        EXPECT_EQ(load(f), r.reason);
        // said() must equal the text exactly, so say_reason prints no newline.
        module::say_reason(r.reason);
        EXPECT_EQ(said(), r.text);
        EXPECT_EQ(module::reason(kd), r.reason);
        EXPECT_EQ(module::rejects(kd), ++n);
        EXPECT_EQ(module::slot(kd, 0).used, 0u);
        EXPECT_EQ(module::base_of(kd, 0), 0u);
        EXPECT_EQ(modtab::filled(kd), 0u);
        EXPECT_EQ(mem::frames_free(kd), free0);
        if (name == "banned") fs::unlink_path(kd, "/lib/omod.sperre");
    }
    EXPECT_EQ(module::loaded(kd), 0u);
    // A wrong format and a wrong ABI together: the format decides and the
    // ABI word is never read.
    Bytes both = broken(broken(good, "format"), "abi");
    // The format is checked first, and abi_of_file stays 0 because the ABI word is never read.
    EXPECT_EQ(load(both), module::FORMAT);
    EXPECT_EQ(module::abi_of_file(kd), 0u);
}

TEST_F(Modul, BanList) {
    // near differs from the real signature only in its last byte, so a match must compare all 64
    // bytes.
    Bytes sig(good.end() - 64, good.end()), near = sig;
    near[63] ^= 1;
    struct Row {
        const char* what;
        Bytes list;
        u64 reason, entries;
    };
    // The count field at offset 12 claims one entry while the list carries none.
    Bytes wrong_count = ban_list({});
    put<u32>(wrong_count, 12, 1);
    Bytes bad_sig = ban_list({near});
    bad_sig.back() ^= 1;
    // 255 near entries plus the real signature make 256 entries, with the match in the last place.
    // The 257-entry list is refused as a whole and reports 0 entries.
    std::vector<Bytes> full(255, near);
    full.push_back(sig);
    Bytes too_many = ban_list(std::vector<Bytes>(257, near));
    const Row rows[] = {
        {"empty list", ban_list({}), 0, 0},
        {"second entry", ban_list({near, sig}), 25, 2},
        {"last byte differs", ban_list({near}), 0, 1},
        {"count does not match the size", wrong_count, 26, 0},
        {"list signature broken", bad_sig, 26, 0},
        {"256 entries", ban_list(full), 25, 256},
        {"257 entries", too_many, 26, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        store("/lib/omod.sperre", r.list);
        // A successful load is unloaded right away so slot 0 is free for the next row.
        u64 got = load(good);
        EXPECT_EQ(got, r.reason);
        EXPECT_EQ(module::ban_entries(kd), r.entries);
        if (got == module::OK) EXPECT_EQ(module::entladen(kd, 0), 1u);
        fs::unlink_path(kd, "/lib/omod.sperre");
    }
    // With no list stored, the load succeeds and 0 entries are reported, so a missing list is no
    // error.
    EXPECT_EQ(load(good), module::OK);
    EXPECT_EQ(module::ban_entries(kd), 0u);
    // A bad module signature is refused as such even when it stands in the list.
    Bytes f = broken(good, "name");
    store("/lib/omod.sperre", ban_list({Bytes(f.end() - 64, f.end())}));
    EXPECT_EQ(load(f), module::SIGNATUR);
}

// A start that fails after binding in both spaces leaves nothing that points
// into the freed image; bindings elsewhere stay.
TEST_F(Modul, FailedStartClearsEveryOperationIntoTheImage) {
    Bytes z = slurp(build_path("mods/zweiraum.omod"));
    // elsewhere points outside any module image. It is bound at space 1, op 3 before the load and
    // must survive the cleanup.
    u64 elsewhere = reinterpret_cast<u64>(&ksym::abi_value);
    ASSERT_EQ(modtab::bind(kd, 1, 3, elsewhere), 0u);
    u64 free0 = mem::frames_free(kd);
    EXPECT_EQ(load(z), module::INIT_RC);
    EXPECT_NE(said().find("zweiraum: gebunden, gebe 5 zurueck\n"), std::string::npos);
    EXPECT_EQ(module::init_rc(kd), 5u);
    EXPECT_EQ(modtab::op(kd, 0, 7), 0u);
    EXPECT_EQ(modtab::op(kd, 1, 9), 0u);
    EXPECT_EQ(modtab::op(kd, 1, 3), elsewhere);
    // Only the binding made before the load remains filled.
    EXPECT_EQ(modtab::filled(kd), 1u);
    EXPECT_EQ(module::slot(kd, 0).used, 0u);
    EXPECT_EQ(mem::frames_free(kd), free0);
}

TEST_F(Modul, UnloadClearsTheOwnSpaceAndEverySlotIntoTheImage) {
    ASSERT_EQ(load(good, 0), module::OK);
    ASSERT_EQ(load(good, 0), module::OK);  // a second copy in slot 1, same space
    // Op 2 of space 0 as the second load left it; it is then copied into space 1, op 5.
    u64 into = modtab::op(kd, 0, 2);
    ASSERT_EQ(modtab::bind(kd, 1, 5, into), 0u);
    EXPECT_EQ(module::entladen(kd, 1), 1u);
    EXPECT_EQ(modtab::count(kd, 0), 0u);  // the space both copies shared
    EXPECT_EQ(modtab::op(kd, 1, 5), 0u);
    EXPECT_EQ(module::loaded(kd), 1u);
    EXPECT_EQ(module::slot(kd, 1).space, 2u);
}

TEST_F(Modul, FifthModuleFindsNoSlot) {
    // Four successful loads fill every slot. The fifth is still counted as a try and a reject, and
    // file_bytes stays 0.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(load(good), module::OK);
    u64 tries = module::tries(kd), rejects = module::rejects(kd);
    EXPECT_EQ(module::load(kd, "/lib/m.omod", 0), module::PLATZ);
    EXPECT_EQ(module::tries(kd), tries + 1);
    EXPECT_EQ(module::rejects(kd), rejects + 1);
    EXPECT_EQ(module::file_bytes(kd), 0u);
    module::say_reason(module::PLATZ);
    EXPECT_NE(said().find("platz"), std::string::npos);
}

TEST_F(Modul, WithoutFileSystemTheFileIsMissing) {
    // With OFS_MOUNTED cleared, load reports the file as missing rather than some other error.
    kstate::set(kd, layout::OFS_MOUNTED, 0);
    EXPECT_EQ(module::load(kd, "/lib/m.omod", 0), module::DATEI_FEHLT);
}

// ---- Placement on hand-made objects -----------------------------------------------

// A relocatable object: section 1 .text (alloc), 2 .symtab, 3 .strtab,
// 4 .rela.text, plus the sections a case adds.
struct Obj {
    // The fields follow the ELF64 section header. nobits holds the size of a section that has no
    // file bytes.
    struct Sec {
        u32 type;
        u64 flags, align, entsize;
        u32 link, info;
        Bytes data;
        u64 nobits = 0;
    };
    std::vector<Sec> secs;
    // strtab starts with a NUL so that name offset 0 means no name. symtab starts with the 24-byte
    // null symbol at index 0.
    Bytes strtab = {0};
    Bytes symtab = Bytes(24, 0);
    Bytes rela;

    Obj() {
        secs.push_back({});
        // Index 0 is the null section. Index 1 is .text: type 1 (PROGBITS), flags 6
        // (ALLOC|EXECINSTR), align 16, and 32 bytes of 0x90.
        secs.push_back({1, 6, 16, 0, 0, 0, Bytes(32, 0x90)});
    }
    u32 name(const char* n) {
        u32 at = static_cast<u32>(strtab.size());
        strtab.insert(strtab.end(), n, n + std::strlen(n) + 1);
        return at;
    }
    // Writes st_name at 0, st_shndx at 6 and st_value at 8, and returns the new symbol's index. A
    // null name gets offset 0.
    u64 sym(const char* n, u16 shndx, u64 value) {
        Bytes s(24, 0);
        put<u32>(s, 0, n != nullptr ? name(n) : 0);
        put<u16>(s, 6, shndx);
        put<u64>(s, 8, value);
        symtab.insert(symtab.end(), s.begin(), s.end());
        return symtab.size() / 24 - 1;
    }
    // r_info is built as symbol << 32 | type, as ELF64 lays it out.
    void rel(u64 off, u64 type, u64 sym, i64 addend) {
        Bytes r(24, 0);
        put<u64>(r, 0, off);
        put<u64>(r, 8, sym << 32 | type);
        put<i64>(r, 16, addend);
        rela.insert(rela.end(), r.begin(), r.end());
    }
    // Returns the new section's index. A nobits section records its size but puts 0 bytes in the
    // file.
    u64 add(u32 type, u64 flags, u64 align, u64 size, bool nobits = false) {
        Sec s{type, flags, align, 0, 0, 0, Bytes(nobits ? 0 : size, 0xAB)};
        s.nobits = nobits ? size : 0;
        secs.push_back(s);
        return secs.size() - 1;
    }
    // Appends .symtab, .strtab and .rela.text after the case's sections. The symtab links to the
    // strtab, and the rela's info 1 makes it apply to .text. Data follows the 64-byte header
    // without padding, and the section headers follow the data at e_shoff.
    Bytes build() {
        std::vector<Sec> all = secs;
        all.push_back({2, 0, 8, 24, 0, 0, symtab});
        u32 symi = static_cast<u32>(all.size() - 1);
        all.push_back({3, 0, 1, 0, 0, 0, strtab});
        all[symi].link = symi + 1;
        all.push_back({4, 0, 8, 24, symi, 1, rela});
        Bytes f(64, 0);
        const u8 id[6] = {0x7F, 'E', 'L', 'F', 2, 1};
        std::memcpy(f.data(), id, 6);
        put<u16>(f, 0x10, 1);
        put<u16>(f, 0x12, 0x3E);
        put<u16>(f, 0x3A, 64);
        put<u16>(f, 0x3C, static_cast<u16>(all.size()));
        std::vector<u64> offs;
        for (const Sec& s : all) {
            offs.push_back(f.size());
            f.insert(f.end(), s.data.begin(), s.data.end());
        }
        put<u64>(f, 0x28, f.size());
        for (u64 i = 0; i < all.size(); ++i) {
            Bytes h(64, 0);
            if (i != 0) {
                put<u32>(h, 4, all[i].type);
                put<u64>(h, 8, all[i].flags);
                put<u64>(h, 0x18, offs[i]);
                put<u64>(h, 0x20, all[i].nobits != 0 ? all[i].nobits : all[i].data.size());
                put<u32>(h, 0x28, all[i].link);
                put<u32>(h, 0x2C, all[i].info);
                put<u64>(h, 0x30, all[i].align);
                put<u64>(h, 0x38, all[i].entsize);
            }
            f.insert(f.end(), h.begin(), h.end());
        }
        return f;
    }
};

class Place : public World {
   protected:
    // Calls elf_place directly on a copy kept in held, with the counters zeroed. It then frees the
    // image and clears slot 0, so each call starts from an empty slot. image keeps the base for
    // later arithmetic.
    u64 place(Bytes f) {
        held = f;
        module::Status& st = module::status(kd);
        st.relocs = st.ext_syms = st.syms = st.secs = st.image_bytes = 0;
        u64 r = module::elf_place(kd, reinterpret_cast<u64>(held.data()), held.size(), 0);
        module::Slot& s = module::slot(kd, 0);
        if (s.base != 0) mem::frame_free_run(kd, s.base, s.frames);
        image = s.base;
        s = module::Slot{};
        return r;
    }
    Bytes held;
    u64 image = 0;
};

TEST_F(Place, LayoutAlignmentAndImageLimit) {
    Obj a;
    a.secs[1].data.resize(10);
    a.secs[1].align = 1;
    a.add(1, 2, 16, 10);
    a.sym("modul_init", 1, 0);
    // The 10-byte .text at align 1 is followed by the 10-byte section at align 16, which starts at
    // 16: 16 + 10 = 26 bytes.
    EXPECT_EQ(place(a.build()), 0u);
    EXPECT_EQ(module::image_bytes(kd), 26u);
    EXPECT_EQ(module::sec(kd, 2) - module::sec(kd, 1), 16u);

    // Alignments 0 and 4096 are accepted. 8192 (too large) and 24 (not a power of two) are refused
    // with the same value.
    const std::pair<u64, u64> aligns[] = {{0, 0}, {4096, 0}, {8192, 24}, {24, 24}};
    for (auto [al, want] : aligns) {
        Obj o;
        o.add(1, 2, al, 8);
        o.sym("modul_init", 1, 0);
        EXPECT_EQ(place(o.build()), want) << al;
    }
    // A zero-filled section counts towards the limit without room in the file.
    for (auto [extra, want] : {std::pair<u64, u64>{0, 0}, {1, 3}}) {
        Obj o;
        // IMAGE_MAX - 32 of NOBITS plus the 32-byte .text fills the image exactly; one byte more
        // is refused.
        o.add(8, 3, 1, module::IMAGE_MAX - 32 + extra, true);
        o.sym("modul_init", 1, 0);
        EXPECT_EQ(place(o.build()), want) << extra;
    }
    Obj n;
    n.add(8, 3, 16, 64, true);
    n.sym("modul_init", 1, 0);
    // The first half of the arena is filled with 0x5A so that leftover bytes would show in the
    // NOBITS section.
    memset(reinterpret_cast<void*>(arena.base()), 0x5A, arena.size() / 2);
    EXPECT_EQ(place(n.build()), 0u);
    const u8* z = reinterpret_cast<const u8*>(module::sec(kd, 2));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], 0) << i;

    Obj none;
    // With no allocated section left, the result is ELF. The 60 extra sections bring the count to
    // 65 with the null section, .text and the three added by build.
    none.secs[1].flags = 0;
    EXPECT_EQ(place(none.build()), module::ELF);
    Obj many;
    for (int i = 0; i < 60; ++i) many.add(1, 0, 1, 1);
    EXPECT_EQ(place(many.build()), module::ABSCHNITTE);
}

TEST_F(Place, RelocationTypesAndRanges) {
    struct Row {
        u64 type;
        i64 addend;
        bool abs;
        u64 want;
    };
    // With SHN_ABS symbols of value 0 the relocated value is the addend alone.
    const Row rows[] = {
        {10, 0xFFFFFFFF, true, 0}, {10, 0x100000000, true, 18}, {11, -(i64{1} << 31), true, 0},
        {11, i64{1} << 31, true, 18}, {1, -1, true, 0},          {3, 0, true, 17},
    };
    for (const Row& r : rows) {
        Obj o;
        // Index 0xFFF1 is SHN_ABS. Types 10, 11, 1 and 3 are R_X86_64_32, 32S, 64 and GOT32, and
        // the table shows 3 refused outright.
        u64 s = o.sym("x", 0xFFF1, 0);
        o.sym("modul_init", 1, 0);
        o.rel(8, r.type, s, r.addend);
        EXPECT_EQ(place(o.build()), r.want) << r.type << " " << r.addend;
    }
    // PC32 reaching exactly -2^31 from the field is accepted, +2^31 is not.
    for (auto [delta, want] : {std::pair<i64, u64>{-(i64{1} << 31), 0}, {i64{1} << 31, 18}}) {
        Obj o;
        o.sym("modul_init", 1, 0);
        u64 s = o.sym("x", 0xFFF1, 0);
        o.rel(8, 2, s, 0);
        Bytes f = o.build();
        // The target is unknown before placement: place once, then aim.
        ASSERT_EQ(place(f), 0u);
        u64 p = image + 8;
        Obj q;
        q.sym("modul_init", 1, 0);
        u64 t = q.sym("x", 0xFFF1, 0);
        q.rel(8, 2, t, wrap_add(static_cast<i64>(p), delta));
        EXPECT_EQ(place(q.build()), want) << delta;
    }
    // Unknown names fail before their type is looked at; symbol 0 never resolves.
    Obj u;
    // k_put is not an ABI name, so SYMBOL comes back before the unknown type 99 is looked at.
    u64 sym = u.sym("k_put", 0, 0);
    u.sym("modul_init", 1, 0);
    u.rel(0, 99, sym, 0);
    EXPECT_EQ(place(u.build()), module::SYMBOL);
    Obj z;
    z.sym("modul_init", 1, 0);
    z.rel(0, 1, 0, 0);
    EXPECT_EQ(place(z.build()), module::SYMBOL);
    // No modul_init, after all relocations ran.
    Obj ni;
    u64 k = ni.sym("k_abi", 0, 0);
    ni.rel(0, 1, k, 0);
    EXPECT_EQ(place(ni.build()), module::EINSPRUNG);
    EXPECT_EQ(module::relocs(kd), 1u);
    EXPECT_EQ(module::ext_syms(kd), 1u);
}

TEST(ModulTab, BindAndClear) {
    fake::Kdata k;
    Kd kd = k.kd();
    modtab::init(kd);
    u64 f = 0x1234;
    // Each space holds ops 0 to 63 and spaces 0 and 1 are valid. Op 64, space 2 and a null
    // function are refused with distinct values, and each is counted in bind_rejects.
    EXPECT_EQ(modtab::bind(kd, 0, 63, f), 0u);
    EXPECT_EQ(modtab::bind(kd, 0, 64, f), 2u);
    EXPECT_EQ(modtab::bind(kd, 2, 0, f), 1u);
    EXPECT_EQ(modtab::bind(kd, 1, 0, 0), 3u);
    EXPECT_EQ(modtab::bind_rejects(kd), 3u);
    // Binding an entry again replaces the function, and filled stays at 1.
    EXPECT_EQ(modtab::bind(kd, 0, 63, f + 1), 0u);
    EXPECT_EQ(modtab::filled(kd), 1u);
    EXPECT_EQ(modtab::op(kd, 0, 63), f + 1);
    EXPECT_EQ(modtab::op(kd, 2, 0), 0u);
    EXPECT_FALSE(modtab::have(kd, 0));
    modtab::clear_slot(kd, 0);
    EXPECT_EQ(modtab::filled(kd), 0u);
}

TEST(ModulAbi, NamesAndLookups) {
    fake::Kdata k;
    Kd kd = k.kd();
    // Index 13 is past the 13 names and gives 0. such matches names exactly and is case-sensitive.
    EXPECT_EQ(ksym::anzahl(), 13u);
    u64 abi = ksym::such(kd, "k_abi");
    EXPECT_EQ(abi, reinterpret_cast<u64>(&ksym::abi_value));
    EXPECT_EQ(module::ruf0(abi), 1u);
    EXPECT_EQ(ksym::such(kd, "kdata"), kd);
    EXPECT_EQ(ksym::such(kd, "k_put"), 0u);
    EXPECT_EQ(ksym::such(kd, "K_PUTS"), 0u);
    EXPECT_EQ(ksym::such(kd, ""), 0u);
    EXPECT_EQ(ksym::adresse_at(kd, 13), 0u);
    // vesk_panic is read from vectors[73], so it resolves to 0 until that vector is set.
    EXPECT_EQ(ksym::such(kd, "vesk_panic"), 0u);
    u64 vectors[80] = {};
    vectors[73] = 0xABCD;
    kstate::set(kd, layout::VECTORS, reinterpret_cast<u64>(vectors));
    EXPECT_EQ(ksym::such(kd, "vesk_panic"), 0xABCDu);
    std::string a63(63, 'a'), a64(64, 'a');
    // Names compare equal up to 63 characters; two identical 64-character names do not.
    EXPECT_EQ(ksym::eq(a63.c_str(), std::string(63, 'a').c_str()), 1u);
    EXPECT_EQ(ksym::eq(a64.c_str(), std::string(64, 'a').c_str()), 0u);
    // The rows fit the rule that the second and third arguments together stay within the first. 40
    // + 61 = 101 exceeds 100, while (2^64 - 6) + 5 reaches 2^64 - 1 exactly without wrapping.
    EXPECT_TRUE(module::passt(100, 100, 0));
    EXPECT_FALSE(module::passt(100, 101, 0));
    EXPECT_FALSE(module::passt(100, 40, 61));
    EXPECT_TRUE(module::passt(~0ull, ~0ull - 5, 5));
}

}  // namespace
