// Where the centred window goes: on work areas that a dock has cut from any
// side of the screen or that start on a second monitor, with a pixel left
// over, and for a window larger than its work area.
#include "ui/geometry.h"

#include <gtest/gtest.h>

#include <ostream>

using ui::detail::centredOn;
using ui::detail::Point;
using ui::detail::Rect;

namespace ui::detail {
void PrintTo(const Point& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ")";
}
} // namespace ui::detail

namespace {

struct Case {
    const char* name;
    Rect area;
    int width, height;
    Point expected;
};

TEST(CentredOn, Table) {
    const Case cases[] = {
        {"whole screen", {0, 0, 1600, 1200}, 450, 450, {575, 375}},
        {"dock at the bottom", {0, 0, 1600, 1152}, 450, 450, {575, 351}},
        {"dock at the top", {0, 48, 1600, 1152}, 450, 450, {575, 399}},
        {"dock on the left", {60, 0, 1540, 1200}, 450, 450, {605, 375}},
        {"second monitor", {1920, 0, 1280, 1024}, 900, 900, {2110, 62}},
        {"a pixel left over goes right and down", {0, 0, 1365, 767}, 450, 450, {457, 158}},
        {"larger than the area", {0, 40, 800, 560}, 900, 900, {0, 40}},
        {"taller than the area only", {0, 0, 1600, 852}, 900, 900, {350, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(centredOn(c.area, c.width, c.height), c.expected) << c.name;
}

} // namespace
