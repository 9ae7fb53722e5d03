// The window manager's tiling glue on a memory screen: a window tiled into
// the work area, floated back to its saved place, and a destroyed window's
// desk entry freed.
#include <gtest/gtest.h>

#include "kernel/tile/tile.hpp"
#include "kernel/wm/wm_plug.hpp"
#include "kernel/wm/wm_tile.hpp"
#include "tests/host/wm/wm_bed.hpp"

using wmtest::Bed;

TEST(WmTile, TakeApplyFloatAndDesk) {
    Bed b(320, 200);
    Kd kd = b.kd();
    u64 s = b.create(-5, 40, 100, 60);
    ASSERT_NE(s, wm::NONE);
    wm::move_win(kd, s, -5, 40);
    EXPECT_EQ(wm::tile_float(kd, s), 1u);  // tiled, geometry saved
    EXPECT_EQ(wm::tiled(kd, s), 1u);
    EXPECT_EQ(wm::win_x(kd, s), 0);
    EXPECT_EQ(wm::win_w(kd, s), 320u - 4);
    EXPECT_EQ(wm::win_h(kd, s), 200u - 22 - 2);
    EXPECT_EQ(wm::tile_float(kd, s), 1u);  // floated back
    EXPECT_EQ(wm::tiled(kd, s), 0u);
    EXPECT_EQ(wm::win_x(kd, s), -5);
    EXPECT_EQ(wm::win_y(kd, s), 40);
    EXPECT_EQ(wm::win_w(kd, s), 100u);
    EXPECT_EQ(tile::root(kd), tile::NONE);
    u64 id = wm::win_id(kd, s);
    ASSERT_EQ(wmplug::desk_set(kd, id, 3), 1u);
    EXPECT_EQ(wmplug::desk_of(kd, id), 3u);
    wm::destroy(kd, s);
    EXPECT_EQ(wmplug::desk_of(kd, id), 0u);
}
