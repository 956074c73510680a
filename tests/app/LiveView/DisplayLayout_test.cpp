// Geometry of the video grid: every layout as a table, the worked examples,
// and invariants that hold for any border (tiles abut, never overlap, stay in
// the border, and leave at most a few points uncovered at the right and top).
#include "LiveView/DisplayLayout.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct LayoutCase {
    const char *name;
    int layout;
    WQRect border;
    std::vector<WQRect> expected;  // position 0 first
};

const LayoutCase kCases[] = {
    {"one", 1, {0, 0, 1000, 750}, {{0, 0, 1000, 750}}},
    {"four", 4, {0, 0, 1001, 751},
     {{0, 375, 500, 375}, {500, 375, 500, 375}, {0, 0, 500, 375}, {500, 0, 500, 375}}},
    {"nine", 9, {0, 0, 1000, 750},
     {{0, 500, 333, 250}, {333, 500, 333, 250}, {666, 500, 333, 250},
      {0, 250, 333, 250}, {333, 250, 333, 250}, {666, 250, 333, 250},
      {0, 0, 333, 250}, {333, 0, 333, 250}, {666, 0, 333, 250}}},
    {"sixteen", 16, {0, 0, 800, 600},
     {{0, 450, 200, 150}, {200, 450, 200, 150}, {400, 450, 200, 150}, {600, 450, 200, 150},
      {0, 300, 200, 150}, {200, 300, 200, 150}, {400, 300, 200, 150}, {600, 300, 200, 150},
      {0, 150, 200, 150}, {200, 150, 200, 150}, {400, 150, 200, 150}, {600, 150, 200, 150},
      {0, 0, 200, 150}, {200, 0, 200, 150}, {400, 0, 200, 150}, {600, 0, 200, 150}}},
    {"six", 6, {0, 0, 300, 200},
     {{0, 66, 200, 132}, {200, 132, 100, 66}, {200, 66, 100, 66},
      {0, 0, 100, 66}, {100, 0, 100, 66}, {200, 0, 100, 66}}},
    {"eight", 8, {0, 0, 800, 600},
     {{0, 150, 600, 450}, {600, 450, 200, 150}, {600, 300, 200, 150}, {600, 150, 200, 150},
      {0, 0, 200, 150}, {200, 0, 200, 150}, {400, 0, 200, 150}, {600, 0, 200, 150}}},
    // A full-screen border does not start at the grid's origin in general:
    // every position moves with it.
    {"four, offset border", 4, {10, 20, 100, 60},
     {{10, 50, 50, 30}, {60, 50, 50, 30}, {10, 20, 50, 30}, {60, 20, 50, 30}}},
    {"six, offset border", 6, {5, 7, 91, 31},
     {{5, 17, 60, 20}, {65, 27, 30, 10}, {65, 17, 30, 10},
      {5, 7, 30, 10}, {35, 7, 30, 10}, {65, 7, 30, 10}}},
};

TEST(DisplayLayout, EveryLayoutAsTable)
{
    for (const LayoutCase &c : kCases) {
        SCOPED_TRACE(c.name);
        WQDisplayAreas areas{};
        ASSERT_TRUE(WQLayoutAreas(c.layout, c.border, areas));
        for (size_t p = 0; p < c.expected.size(); ++p) {
            const WQRect &e = c.expected[p], &a = areas[p];
            EXPECT_EQ(e, a) << "position " << p << ": got (" << a.x << ", " << a.y << ", "
                            << a.width << ", " << a.height << ")";
        }
    }
}

TEST(DisplayLayout, SquareAndSplitAreSeparate)
{
    WQDisplayAreas areas{};
    const WQRect border{0, 0, 400, 300};
    EXPECT_FALSE(WQSquareLayoutAreas(6, border, areas));
    EXPECT_FALSE(WQSquareLayoutAreas(8, border, areas));
    EXPECT_FALSE(WQSplitLayoutAreas(4, border, areas));
    for (int bad : {0, 2, 3, 5, 7, 10, 12, 17, 25, -1}) {
        WQDisplayAreas untouched{};
        untouched[0] = WQRect{1, 2, 3, 4};
        EXPECT_FALSE(WQLayoutAreas(bad, border, untouched)) << bad;
        EXPECT_EQ((WQRect{1, 2, 3, 4}), untouched[0]) << bad;
    }
}

// For many borders: tiles of a layout never overlap, stay inside the border,
// and together cover it but for a strip along the right and top edges that is
// narrower than the number of cells across.
TEST(DisplayLayout, TilesAbutAndStayInside)
{
    const int layouts[] = {1, 4, 6, 8, 9, 16};
    for (int layout : layouts) {
        for (float w : {97.f, 300.f, 1000.f, 1641.f, 1920.f}) {
            for (float h : {61.f, 200.f, 750.f, 1009.f, 1080.f}) {
                SCOPED_TRACE(testing::Message() << "layout " << layout << " " << w << "x" << h);
                const WQRect border{3, 5, w, h};
                WQDisplayAreas a{};
                ASSERT_TRUE(WQLayoutAreas(layout, border, a));
                float covered = 0;
                float maxRight = 0, maxTop = 0;
                for (int p = 0; p < layout; ++p) {
                    EXPECT_GE(a[p].x, border.x);
                    EXPECT_GE(a[p].y, border.y);
                    EXPECT_LE(a[p].x + a[p].width, border.x + w);
                    EXPECT_LE(a[p].y + a[p].height, border.y + h);
                    covered += a[p].width * a[p].height;
                    maxRight = std::max(maxRight, a[p].x + a[p].width);
                    maxTop = std::max(maxTop, a[p].y + a[p].height);
                    for (int q = p + 1; q < layout; ++q) {
                        const bool apart = a[p].x + a[p].width <= a[q].x ||
                                           a[q].x + a[q].width <= a[p].x ||
                                           a[p].y + a[p].height <= a[q].y ||
                                           a[q].y + a[q].height <= a[p].y;
                        EXPECT_TRUE(apart) << p << " overlaps " << q;
                    }
                }
                const float cells = (layout == 8 || layout == 16) ? 4 : (layout == 1 ? 1 : (layout == 4 ? 2 : 3));
                // Whole cells: the covered region is exactly the bottom-left
                // (cells·cw) × (cells·ch) rectangle.
                EXPECT_FLOAT_EQ((maxRight - border.x) * (maxTop - border.y), covered);
                EXPECT_LT(border.x + w - maxRight, cells);
                EXPECT_LT(border.y + h - maxTop, cells);
                // Position 0 is always the top-left cell or the large pane.
                EXPECT_EQ(border.x, a[0].x);
                EXPECT_EQ(maxTop, a[0].y + a[0].height);
            }
        }
    }
}

TEST(DisplayLayout, HitTestEdges)
{
    const WQRect r{10, 20, 30, 40};
    EXPECT_TRUE(WQRectContainsPoint(r, 10, 20));     // bottom-left corner belongs
    EXPECT_TRUE(WQRectContainsPoint(r, 39.9f, 59.9f));
    EXPECT_FALSE(WQRectContainsPoint(r, 40, 30));    // right edge is the neighbour's
    EXPECT_FALSE(WQRectContainsPoint(r, 20, 60));    // top edge too
    EXPECT_FALSE(WQRectContainsPoint(r, 9.9f, 30));
    EXPECT_FALSE(WQRectContainsPoint(WQRect{}, 0, 0));  // an empty area holds nothing
}

// Pages: layouts that divide the tiles step by the layout and wrap; 6 and 9
// end on a page that finishes at the last tile; no page ever goes beyond it.
TEST(DisplayLayout, PagingStaysWithinTheTiles)
{
    struct Case {
        int layout;
        std::vector<int> forward;   // starts visited from 0
        std::vector<int> backward;  // starts visited from 0
    };
    const Case cases[] = {
        {1, {1, 2, 3}, {15, 14, 13}},
        {4, {4, 8, 12, 0}, {12, 8, 4, 0}},
        {8, {8, 0}, {8, 0}},
        {6, {6, 10, 0}, {10, 4, 0}},
        {9, {7, 0}, {7, 0}},
        {16, {0}, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.layout);
        int s = 0;
        for (int expect : c.forward) {
            s = WQNextGroupStart(s, c.layout, 16);
            EXPECT_EQ(expect, s);
        }
        s = 0;
        for (int expect : c.backward) {
            s = WQPreviousGroupStart(s, c.layout, 16);
            EXPECT_EQ(expect, s);
        }
        // Every start reached from anywhere keeps the page inside the tiles.
        for (int start = 0; start + c.layout <= 16; ++start) {
            EXPECT_LE(WQNextGroupStart(start, c.layout, 16) + c.layout, 16);
            EXPECT_LE(WQPreviousGroupStart(start, c.layout, 16) + c.layout, 16);
            EXPECT_GE(WQPreviousGroupStart(start, c.layout, 16), 0);
        }
    }
}

}  // namespace
