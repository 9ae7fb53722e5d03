// The one declaration of the tables users fill: docs/ARCHITECTURE.md's
// table of them names the same tables with the same size, share and
// reserve, and nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kernel/sched/sched.hpp"
#include "kernel/sched/shares.hpp"

namespace {

using Row = std::tuple<u64, u64, u64>;  // size, share, reserve

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The leading number of a cell, ~0 when it has none.
u64 lead(const std::string& cell, size_t* at) {
    size_t i = *at, start;
    while (i < cell.size() && cell[i] == ' ') ++i;
    start = i;
    u64 v = 0;
    while (i < cell.size() && cell[i] >= '0' && cell[i] <= '9') v = v * 10 + static_cast<u64>(cell[i++] - '0');
    *at = i;
    return i == start ? ~0ull : v;
}

// The rows of the first table under "### The tables a user fills": name
// (without the boot walk's mark) to size, share and reserve as the cells
// begin; a row whose cells do not begin so maps to ~0s.
std::map<std::string, Row> documented() {
    std::ifstream in(std::string(VESK_SOURCE_DIR) + "/docs/ARCHITECTURE.md");
    std::string line;
    bool in_section = false, in_table = false;
    std::map<std::string, Row> rows;
    while (std::getline(in, line)) {
        if (line.rfind("### ", 0) == 0) in_section = line == "### The tables a user fills";
        if (!in_section) continue;
        if (line.rfind("|", 0) != 0) {
            if (in_table) break;
            continue;
        }
        in_table = true;
        std::vector<std::string> cells;
        std::stringstream ss(line.substr(1));
        for (std::string c; std::getline(ss, c, '|');) cells.push_back(trim(c));
        if (cells.size() < 4 || cells[0] == "Table" || cells[0].rfind("---", 0) == 0) continue;
        std::string name = cells[0];
        if (!name.empty() && name.back() == '*') name.pop_back();
        size_t at = 0;
        u64 size = lead(cells[1], &at);
        at = 0;
        u64 share = lead(cells[3], &at), reserve = ~0ull;
        if (cells[3].compare(at, 3, " / ") == 0) {
            at += 3;
            reserve = lead(cells[3], &at);
        }
        rows[name] = Row{size, share, reserve};
    }
    return rows;
}

TEST(Shares, TheArchitectureListIsTheDeclaration) {
    std::map<std::string, Row> doc = documented();
    ASSERT_FALSE(doc.empty());
    std::map<std::string, Row> declared;
    for (const shares::Table& t : shares::TABLES) declared[t.name] = Row{t.size, t.share, t.reserve};
    for (const auto& [name, row] : declared) {
        auto it = doc.find(name);
        if (it == doc.end()) {
            ADD_FAILURE() << name << " is declared but not listed";
            continue;
        }
        EXPECT_EQ(it->second, row) << name << ": size, share, reserve";
    }
    for (const auto& [name, row] : doc) EXPECT_TRUE(declared.count(name)) << name << " is listed but not declared";
}

TEST(Shares, TheRuleReadsTheDeclaration) {
    for (const shares::Table& t : shares::TABLES) {
        constexpr u64 USER = 1000;
        EXPECT_TRUE(sched::share_admits(USER, t.share - 1, t.reserve + 1, t.id)) << t.name;
        EXPECT_FALSE(sched::share_admits(USER, t.share, t.reserve + 1, t.id)) << t.name << ": share spent";
        EXPECT_FALSE(sched::share_admits(USER, 0, t.reserve, t.id)) << t.name << ": only root's reserve left";
        EXPECT_TRUE(sched::share_admits(sched::NO_SHARE, t.share, 1, t.id)) << t.name << ": root";
        EXPECT_LE(t.reserve, t.size) << t.name;
    }
}

}  // namespace
