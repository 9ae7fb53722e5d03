// The "wigapp=" list parser and the 128-bit rate helper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/desk/desk.hpp"
#include "kernel/lib/muldiv.hpp"

namespace {

// Rebuilds the argument list from the packed buffer, where each argument is NUL-terminated and
// follows the previous one. The offset grows by length plus one, so "x","a" ends at 4, which must
// equal w.length.
std::vector<std::string> argv_of(const kgui::WigApp& w) {
    std::vector<std::string> v;
    u64 at = 0;
    for (u64 i = 0; i < w.count; ++i) {
        std::string s(w.args + at);
        v.push_back(s);
        at += s.size() + 1;
    }
    EXPECT_EQ(at, w.length);
    return v;
}

TEST(WigApp, Table) {
    struct Case {
        const char* text;
        const char* path;
        std::vector<std::string> argv;
    } cases[] = {
        {"/bin/x", "/bin/x", {"x"}},
        {"x,a", "x", {"x", "a"}},
        {"/bin/explorer,a,b", "/bin/explorer", {"explorer", "a", "b"}},
        {"/bin/x,,b", "/bin/x", {"x"}},  // an empty argument ends the list
        {"/a/b/c,d/e", "/a/b/c", {"c", "d/e"}},
        {"/bin/", "/bin/", {}},           // no base name: nothing to start
        {"", "", {}},
    };
    for (const Case& c : cases) {
        kgui::WigApp w;
        kgui::wigapp_parse(c.text, w);
        EXPECT_STREQ(w.path, c.path) << c.text;
        // present is 1 exactly when arguments are expected; "/bin/" and "" yield none because they
        // have no base name.
        EXPECT_EQ(w.present, c.argv.empty() ? 0u : 1u) << c.text;
        if (w.present) EXPECT_EQ(argv_of(w), c.argv) << c.text;
    }
}

TEST(WigApp, LongTextsAreCut) {
    // This 85-byte text checks two cuts: the path keeps its first 63 bytes, and the lone argument,
    // the base name, keeps 31 'p's.
    std::string text = "/bin/" + std::string(80, 'p');
    kgui::WigApp w;
    kgui::wigapp_parse(text.c_str(), w);
    EXPECT_EQ(std::string(w.path), text.substr(0, 63));
    EXPECT_EQ(argv_of(w), std::vector<std::string>{std::string(31, 'p')});
    // Arguments stop with the 63 bytes of the path buffer.
    text = "/bin/y," + std::string(70, 'a');
    kgui::wigapp_parse(text.c_str(), w);
    ASSERT_EQ(w.count, 2u);
    // "/bin/y," already takes 7 of the 63 bytes, so the second argument keeps 63-7=56.
    EXPECT_EQ(argv_of(w)[1], std::string(63 - 7, 'a'));
    // A null text clears the record, even though w still holds the previous parse.
    kgui::wigapp_parse(nullptr, w);
    EXPECT_EQ(w.present, 0u);
    EXPECT_EQ(w.count, 0u);
}

TEST(MulDiv, AgainstWideArithmetic) {
    // The values include 0, 2^63+12345 and ~0, so many of the 729 products overflow 64 bits.
    const u64 vals[] = {0, 1, 2, 999, 1000000, 3000000000ull, 1ull << 40, (1ull << 63) + 12345, ~0ull};
    for (u64 a : vals)
        for (u64 b : vals)
            for (u64 c : vals) {
                unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
                // This is the expected result. A zero divisor gives 0, and a quotient above 64
                // bits saturates to ~0 (e.g. ~0·~0/1). Otherwise it is the exact 128-bit quotient.
                u64 want = c == 0 ? 0 : (p / c > ~0ull ? ~0ull : static_cast<u64>(p / c));
                EXPECT_EQ(mul_div(a, b, c), want) << a << " " << b << " " << c;
            }
    // A day of cycles at 3 GHz in microseconds.
    EXPECT_EQ(mul_div(86400ull * 3000000000ull * 1000, 1000000, 3000000000ull), 86400000000000ull);
}

}  // namespace
