// A machine's firmware memory for the ACPI and AML tests: 128 MiB of
// "physical" memory behind the ACPI window, the RSDP in the BIOS area, a
// small RSDT and FADT, and tables dumped from QEMU (tools/acpi_dump.py)
// placed where the firmware had them. Also an AML arena and lookups by path.
#pragma once
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/acpi/acpi.hpp"
#include "kernel/acpi/aml.hpp"
#include "kernel/acpi/amlev.hpp"
#include "kernel/acpi/amlns.hpp"
#include "kernel/lib/kstate.hpp"
#include "kernel/lib/layout.hpp"
#include "tests/host/fake/kdata.hpp"
#include "tests/host/fake/pci_fake.hpp"

namespace fw {

inline std::vector<u8> file(const std::string& rel) {
    std::ifstream f(std::string(VESK_SOURCE_DIR) + "/" + rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

class Memory {
   public:
    static constexpr u64 TOP = 0x8000000;
    static constexpr u64 RSDP = 0xF5A00, RSDT = 0x7FF0000, FADT = 0x7FF1000;

    Memory() {
        void* p = mmap(nullptr, TOP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ram_ = static_cast<u8*>(p);
        acpi::window_set(0x1000, TOP, host(0x1000));
    }
    ~Memory() {
        acpi::window_identity(acpi::REACH);
        munmap(ram_, TOP);
    }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    u64 host(u64 phys) const { return reinterpret_cast<u64>(ram_) + phys; }
    u8* at(u64 phys) { return ram_ + phys; }
    void put(u64 phys, const std::vector<u8>& b) { std::memcpy(at(phys), b.data(), b.size()); }
    void put8(u64 phys, u64 v) { ram_[phys] = static_cast<u8>(v); }
    void put32(u64 phys, u64 v) {
        for (u64 i = 0; i < 4; ++i) put8(phys + i, v >> (8 * i));
    }
    void put64(u64 phys, u64 v) {
        put32(phys, v & 0xFFFFFFFF);
        put32(phys + 4, v >> 32);
    }
    void sig(u64 phys, const char* s) { std::memcpy(at(phys), s, std::strlen(s)); }
    // Sets the byte at cs so that [phys, phys + len) sums to 0.
    void seal(u64 phys, u64 len, u64 cs) {
        put8(phys + cs, 0);
        u64 s = 0;
        for (u64 i = 0; i < len; ++i) s += ram_[phys + i];
        put8(phys + cs, (256 - s % 256) % 256);
    }
    void header(u64 phys, const char* s, u64 len, u64 rev = 1) {
        std::memset(at(phys), 0, len);
        sig(phys, s);
        put32(phys + 4, len);
        put8(phys + 8, rev);
    }

    // RSDP (revision 0) -> RSDT -> the given tables; a FADT naming dsdt
    // comes first when dsdt is not 0.
    void firmware(u64 dsdt, const std::vector<u64>& others) {
        std::memset(at(RSDP), 0, 36);
        sig(RSDP, "RSD PTR ");
        put32(RSDP + 16, RSDT);
        seal(RSDP, 20, 8);
        std::vector<u64> entries;
        if (dsdt != 0) {
            header(FADT, "FACP", 116);
            put32(FADT + 40, dsdt);
            seal(FADT, 116, 9);
            entries.push_back(FADT);
        }
        entries.insert(entries.end(), others.begin(), others.end());
        header(RSDT, "RSDT", 36 + 4 * entries.size());
        for (u64 i = 0; i < entries.size(); ++i) put32(RSDT + 36 + 4 * i, entries[i]);
        seal(RSDT, 36 + 4 * entries.size(), 9);
    }

    // A QEMU machine's DSDT and MADT as dumped, at the dump's addresses.
    void qemu(const std::string& machine) {
        std::vector<u8> dsdt = file("tests/host/acpi/data/" + machine + "_dsdt.aml");
        std::vector<u8> madt = file("tests/host/acpi/data/" + machine + "_apic.aml");
        put(0x7FE0040, dsdt);
        put(0x7FF2000, madt);
        firmware(0x7FE0040, {0x7FF2000});
    }

   private:
    u8* ram_ = nullptr;
};

// A zeroed kernel state with an AML arena in place.
class Aml {
   public:
    Aml() {
        fake::reset();
        fake::m().kdata = k_.kd();
        fake::pci_reset();
        arena_ = static_cast<u8*>(std::aligned_alloc(4096, amlns::ARENA_BYTES));
        aml::arena_use(kd(), base());
    }
    ~Aml() { std::free(arena_); }
    Aml(const Aml&) = delete;
    Aml& operator=(const Aml&) = delete;
    u64 kd() const { return k_.kd(); }
    u64 base() const { return reinterpret_cast<u64>(arena_); }
    amlns::State& st() const { return amlns::st(kd()); }

    // The node of a dotted absolute path ("\\_SB_.PCI0._PRT"), NONE when absent.
    u64 node(const std::string& path) const {
        std::string segs = path.substr(1);
        std::vector<std::string> parts;
        for (size_t p = 0; p <= segs.size(); p += 5) parts.push_back(segs.substr(p, 4));
        u64 cur = 0;
        for (const std::string& s : parts) {
            u64 seg = 0;
            for (u64 i = 0; i < 4; ++i) seg |= u64(u8(s[i])) << (8 * i);
            cur = amlns::child(kd(), cur, seg);
            if (cur == amlns::NONE) return cur;
        }
        return cur;
    }
    // Calls a method (or reads an object) by path with integer arguments.
    amlobj::Value call(const std::string& path, std::vector<amlobj::Value> args = {}) const {
        amlobj::Value a[7] = {}, out{};
        for (u64 i = 0; i < args.size(); ++i) a[i] = args[i];
        u64 n = node(path);
        if (n == amlns::NONE) return out;
        amlev::budget_set(kd(), aml::BUDGET);
        if (amlns::node(kd(), n).kind == amlns::K_METHOD)
            amlev::call_method(kd(), n, args.size(), a, &out);
        else
            aml::call0(kd(), n, &out);
        return out;
    }

   private:
    fake::Kdata k_;
    u8* arena_ = nullptr;
};

inline std::string text(const amlobj::Value& v) {
    return std::string(reinterpret_cast<const char*>(v.v1), v.v2);
}

}  // namespace fw
