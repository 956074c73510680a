#include "LiveView/DisplayLayout.h"

#include <cmath>

namespace {

// Cell sizes are whole points: the quotient's fraction is dropped.
float Cell(float length, int parts) { return std::floor(length / parts); }

}  // namespace

bool WQSquareLayoutAreas(int layout, const WQRect &border, WQDisplayAreas &areas)
{
    int n;
    switch (layout) {
    case 1: n = 1; break;
    case 4: n = 2; break;
    case 9: n = 3; break;
    case 16: n = 4; break;
    default: return false;
    }
    const float cw = Cell(border.width, n), ch = Cell(border.height, n);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            areas[r * n + c] = WQRect{border.x + c * cw, border.y + (n - 1 - r) * ch, cw, ch};
        }
    }
    return true;
}

bool WQSplitLayoutAreas(int layout, const WQRect &border, WQDisplayAreas &areas)
{
    const float x0 = border.x, y0 = border.y;
    if (layout == 6) {
        const float w = Cell(border.width, 3), h = Cell(border.height, 3);
        areas[0] = WQRect{x0, y0 + h, 2 * w, 2 * h};
        areas[1] = WQRect{x0 + 2 * w, y0 + 2 * h, w, h};
        areas[2] = WQRect{x0 + 2 * w, y0 + h, w, h};
        for (int p = 3; p < 6; ++p) areas[p] = WQRect{x0 + (p - 3) * w, y0, w, h};
        return true;
    }
    if (layout == 8) {
        const float w = Cell(border.width, 4), h = Cell(border.height, 4);
        areas[0] = WQRect{x0, y0 + h, 3 * w, 3 * h};
        for (int p = 1; p < 4; ++p) areas[p] = WQRect{x0 + 3 * w, y0 + (4 - p) * h, w, h};
        for (int p = 4; p < 8; ++p) areas[p] = WQRect{x0 + (p - 4) * w, y0, w, h};
        return true;
    }
    return false;
}

bool WQLayoutAreas(int layout, const WQRect &border, WQDisplayAreas &areas)
{
    return WQSquareLayoutAreas(layout, border, areas) || WQSplitLayoutAreas(layout, border, areas);
}

bool WQRectContainsPoint(const WQRect &r, float x, float y)
{
    return r.width > 0 && r.height > 0 && x >= r.x && x < r.x + r.width && y >= r.y &&
           y < r.y + r.height;
}

namespace {

int PageStep(int layout) { return layout == 9 ? 8 : layout; }

// Keeps a page inside the tiles: the last page is the one that ends at the
// last tile.
int ClampPage(int start, int layout, int maxDisplays)
{
    if (layout <= 0 || layout > maxDisplays) return 0;
    if (start < 0) return 0;
    if (start + layout > maxDisplays) return maxDisplays - layout;
    return start;
}

}  // namespace

int WQNextGroupStart(int start, int layout, int maxDisplays)
{
    if (maxDisplays <= 0 || layout <= 0) return 0;
    const int lastPage = ClampPage(maxDisplays, layout, maxDisplays);
    int next = (start + PageStep(layout)) % maxDisplays;
    // A page that would run past the last tile becomes the last page; from the
    // last page the next step wraps to the first.
    if (next + layout > maxDisplays) next = start >= lastPage ? 0 : lastPage;
    return ClampPage(next, layout, maxDisplays);
}

int WQPreviousGroupStart(int start, int layout, int maxDisplays)
{
    if (maxDisplays <= 0 || layout <= 0) return 0;
    int prev = start - PageStep(layout);
    // From the first page the step back wraps to the end; from a page that
    // is not a whole step away from the first, it lands on the first.
    if (prev < 0) prev = start > 0 ? 0 : maxDisplays - PageStep(layout);
    return ClampPage(prev, layout, maxDisplays);
}
