/*
 * Tests the UTF-8 decoder and encoder. decode() walks a byte string with utf8::next, whose packed
 * result cp_of and len_of split into code point and bytes consumed, so the tables check both what
 * each step yields and how far it advances. Ill-formed input becomes U+FFFD. The helpers for
 * counting characters, mapping character to byte offsets and validating are checked on small
 * cases. A final test compares the decoder with Python's 'replace' decoding of random bytes,
 * passed through a temporary file to a python3 subprocess.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/utf8.hpp"

namespace {

using Bytes = std::vector<u8>;
// One decoding step: the code point produced and the number of bytes consumed.
struct Step {
    u64 cp, len;
};

std::vector<Step> decode(const Bytes& b) {
    std::vector<Step> out;
    for (u64 i = 0; i < b.size();) {
        // next returns both results in one value; cp_of and len_of take it apart.
        u64 s = utf8::next(b.data(), b.size(), i);
        out.push_back({utf8::cp_of(s), utf8::len_of(s)});
        i += utf8::len_of(s);
    }
    return out;
}

std::vector<u64> cps(const Bytes& b) {
    std::vector<u64> out;
    for (Step s : decode(b)) out.push_back(s.cp);
    return out;
}

}  // namespace

TEST(Utf8, DecodingTable) {
    struct Case {
        Bytes in;
        std::vector<Step> steps;
    };
    const u64 R = 0xFFFD;
    // Ill-formed input yields U+FFFD. An invalid lead or continuation byte costs one byte each,
    // while a valid but cut-off prefix such as E2 82 becomes a single replacement spanning both
    // bytes, and a following ASCII byte is decoded by itself.
    const Case cases[] = {
        {{0x41, 0xE2, 0x82, 0xAC}, {{0x41, 1}, {0x20AC, 3}}},
        {{0xC0, 0x80}, {{R, 1}, {R, 1}}},
        {{0xE0, 0x80, 0x80}, {{R, 1}, {R, 1}, {R, 1}}},
        {{0xED, 0xA0, 0x80}, {{R, 1}, {R, 1}, {R, 1}}},
        {{0xF4, 0x90, 0x80, 0x80}, {{R, 1}, {R, 1}, {R, 1}, {R, 1}}},
        {{0xE2, 0x82}, {{R, 2}}},
        {{0xE2, 0x82, 0x41}, {{R, 2}, {0x41, 1}}},
        {{0xF0, 0x9F, 0x98}, {{R, 3}}},
        {{0xF0, 0x9F, 0x98, 0x80}, {{0x1F600, 4}}},
        {{0x80}, {{R, 1}}},
        {{0xF5}, {{R, 1}}},
        {{0xDF, 0xBF}, {{0x7FF, 2}}},
        {{0xF4, 0x8F, 0xBF, 0xBF}, {{0x10FFFF, 4}}},
    };
    for (const Case& c : cases) {
        auto got = decode(c.in);
        ASSERT_EQ(got.size(), c.steps.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].cp, c.steps[i].cp) << i;
            EXPECT_EQ(got[i].len, c.steps[i].len) << i;
        }
    }
    Bytes euro = {0x41, 0xE2, 0x82, 0xAC};
    EXPECT_EQ(utf8::chars(euro.data(), euro.size()), 2u);
    // byte_of_char maps a character index to its byte offset; index 2 and anything past the end
    // give the length 4.
    EXPECT_EQ(utf8::byte_of_char(euro.data(), euro.size(), 1), 1u);
    EXPECT_EQ(utf8::byte_of_char(euro.data(), euro.size(), 2), 4u);
    EXPECT_EQ(utf8::byte_of_char(euro.data(), euro.size(), 9), 4u);
    // At the end of the buffer next returns 0.
    EXPECT_EQ(utf8::next(euro.data(), euro.size(), 4), 0u);
    // seq_len at offset 1 reports the 3 bytes of the euro sign's sequence.
    EXPECT_EQ(utf8::seq_len(euro.data(), euro.size(), 1), 3u);
}

TEST(Utf8, Valid) {
    struct {
        Bytes in;
        bool ok;
    } cases[] = {{{0xEF, 0xBF, 0xBD}, true}, {{}, true}, {{0xEF, 0xBF}, false}, {{0xEF, 0x41}, false},
                 {{0xF0, 0x9F, 0x98}, false}, {{0x41, 0xE2, 0x82, 0xAC}, true}};
    // The empty string is valid; a truncated sequence, or a lead byte followed by ASCII, is not.
    for (auto& c : cases) EXPECT_EQ(utf8::valid(c.in.data(), c.in.size()), c.ok);
}

TEST(Utf8, Encode) {
    struct {
        u64 cp;
        Bytes out;
    } cases[] = {{0, {0}}, {0x20AC, {0xE2, 0x82, 0xAC}}, {0x1F600, {0xF0, 0x9F, 0x98, 0x80}},
                 {0xD800, {0xEF, 0xBF, 0xBD}}, {0x110000, {0xEF, 0xBF, 0xBD}}, {0x7FF, {0xDF, 0xBF}},
                 {0x800, {0xE0, 0xA0, 0x80}}, {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}}};
    // encode returns the byte count. Surrogates and values above 0x10FFFF encode as U+FFFD, the
    // bytes EF BF BD.
    for (auto& c : cases) {
        u8 buf[4] = {};
        u64 n = utf8::encode(c.cp, buf);
        EXPECT_EQ(Bytes(buf, buf + n), c.out) << std::hex << c.cp;
    }
}

// Python's decoder replaces each maximal ill-formed subpart with one U+FFFD,
// the same practice; compare on random byte strings biased to UTF-8 shapes.
TEST(Utf8, AgreesWithPythonOnRandomBytes) {
    std::mt19937 rng(1234);
    const u8 interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                              0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    std::vector<Bytes> inputs;
    for (int n = 0; n < 2000; ++n) {
        Bytes b(rng() % 12);
        // Lengths run from 0 to 11, and about two thirds of the bytes come from the list of
        // boundary bytes, so truncated, overlong and out-of-range sequences occur often.
        for (u8& x : b) x = (rng() % 3) ? interesting[rng() % sizeof interesting] : static_cast<u8>(rng());
        inputs.push_back(b);
    }
    char path[] = "/tmp/utf8_cases_XXXXXX";
    // mkstemp creates the file and fills in its name. The ofstream reopens it by path, and the
    // descriptor is closed afterwards.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        std::ofstream f(path);
        for (auto& b : inputs) {
            // One line per input with its bytes in hex, so an empty input is an empty line and
            // line order matches the inputs.
            for (u8 x : b) f << std::hex << int(x) << ' ';
            f << '\n';
        }
    }
    close(fd);
    // The script decodes each line with the 'replace' error handler and prints the resulting code
    // points in hex, one output line per input line.
    std::string cmd = std::string("python3 -c \"import sys\nfor l in open('") + path +
                      "'):\n  b=bytes(int(x,16) for x in l.split())\n  print(' '.join('%x'%ord(c) for c in b.decode('utf-8','replace')))\"";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // A nonzero exit status, for instance when python3 is absent, fails the test.
    ASSERT_EQ(pclose(p), 0);
    unlink(path);
    std::istringstream lines(out);
    std::string line;
    for (auto& b : inputs) {
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream words(line);
        std::vector<u64> want;
        std::string w;
        while (words >> w) want.push_back(std::stoull(w, nullptr, 16));
        EXPECT_EQ(cps(b), want);
        // chars must agree with the number of code points Python produced.
        EXPECT_EQ(utf8::chars(b.data(), b.size()), want.size());
    }
}
