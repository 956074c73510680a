#pragma once
// Geometry of the video grid, kept free of widgets so that it can be checked on
// its own. Rectangles are in the grid's own coordinates with the origin at the
// bottom left and y growing upward; the grid turns them into widget geometry.
#include <array>

struct WQRect {
    float x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WQRect &o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    bool operator!=(const WQRect &o) const { return !(*this == o); }
};

// Number of tiles the grid can hold.
constexpr int kWQMaxDisplays = 16;
using WQDisplayAreas = std::array<WQRect, kWQMaxDisplays>;

// Positions of the square layouts 1, 4, 9 and 16 inside a border: position
// r·n + c is row r from the top, column c from the left. Cell sizes are cut
// to whole points first, so the strip left over lies along the right and top
// edges. Returns false (and changes nothing) for any other layout.
bool WQSquareLayoutAreas(int layout, const WQRect &border, WQDisplayAreas &areas);

// The split layouts 6 and 8: a large pane at the top left, small panes down
// the right column and then left to right along the bottom row. Returns false
// (and changes nothing) for any other layout.
bool WQSplitLayoutAreas(int layout, const WQRect &border, WQDisplayAreas &areas);

// Both of the above.
bool WQLayoutAreas(int layout, const WQRect &border, WQDisplayAreas &areas);

// Whether a point lies in a rectangle, edges as the grid's hit test has them:
// the left and bottom edges belong to the rectangle, the right and top edges
// to the next one.
bool WQRectContainsPoint(const WQRect &r, float x, float y);

// Paging: the tile shown at position 0 after a step forward or back. The step
// is the layout (8 for layout 9); a page never addresses a tile beyond the
// last one, so layouts whose pages do not divide the tiles evenly end on a
// page that finishes at the last tile.
int WQNextGroupStart(int start, int layout, int maxDisplays);
int WQPreviousGroupStart(int start, int layout, int maxDisplays);
