// The "wigapp=" list parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/desk/desk.hpp"

namespace {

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
        EXPECT_EQ(w.present, c.argv.empty() ? 0u : 1u) << c.text;
        if (w.present) EXPECT_EQ(argv_of(w), c.argv) << c.text;
    }
}

TEST(WigApp, LongTextsAreCut) {
    std::string text = "/bin/" + std::string(80, 'p');
    kgui::WigApp w;
    kgui::wigapp_parse(text.c_str(), w);
    EXPECT_EQ(std::string(w.path), text.substr(0, 63));
    EXPECT_EQ(argv_of(w), std::vector<std::string>{std::string(31, 'p')});
    // Arguments stop with the 63 bytes of the path buffer.
    text = "/bin/y," + std::string(70, 'a');
    kgui::wigapp_parse(text.c_str(), w);
    ASSERT_EQ(w.count, 2u);
    EXPECT_EQ(argv_of(w)[1], std::string(63 - 7, 'a'));
    kgui::wigapp_parse(nullptr, w);
    EXPECT_EQ(w.present, 0u);
    EXPECT_EQ(w.count, 0u);
}

}  // namespace
