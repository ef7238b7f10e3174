// Where the centred window goes: on work areas that a dock has cut from any
// side of the screen or that start on a second monitor, with a pixel left
// over, and for a window larger than its work area; and on which monitor.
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

// Where the window goes on a desk: two monitors side by side, 1280×800 each
// (the first primary) unless a case says otherwise, with the pointer here or
// there, a window manager's work area and struts, or none.
namespace {

using ui::detail::Desk;
using ui::detail::Monitor;
using ui::detail::placeOn;
using ui::detail::Strut;

const Rect kScreen{0, 0, 2560, 800};
const std::vector<Monitor> kTwo{{{0, 0, 1280, 800}, true}, {{1280, 0, 1280, 800}, false}};

// A dock of height h along the bottom of the screen, from x to x + width.
Strut bottomDock(int x, int width, int h) {
    Strut s;
    s.bottom = h;
    s.bottomStartX = x;
    s.bottomEndX = x + width - 1;
    return s;
}

Strut leftDock(int y, int height, int w) {
    Strut s;
    s.left = w;
    s.leftStartY = y;
    s.leftEndY = y + height - 1;
    return s;
}

struct DeskCase {
    const char* name;
    Desk desk;
    Point expected;
};

TEST(PlaceOn, Table) {
    const Strut dockOnSecond = bottomDock(1280, 1280, 48);
    const DeskCase cases[] = {
        {"pointer on the first, no manager", {kScreen, kTwo, {}, {}, Point{10, 10}}, {415, 175}},
        {"pointer on the second, no manager", {kScreen, kTwo, {}, {}, Point{2000, 700}},
         {1695, 175}},
        {"the second's first pixel", {kScreen, kTwo, {}, {}, Point{1280, 0}}, {1695, 175}},
        {"the first's last pixel", {kScreen, kTwo, {}, {}, Point{1279, 799}}, {415, 175}},
        {"pointer on no monitor: the primary",
         {{0, 0, 2560, 1024}, kTwo, {}, {}, Point{2000, 900}}, {415, 175}},
        {"pointer on another screen: the primary", {kScreen, kTwo, {}, {}, std::nullopt},
         {415, 175}},
        {"the primary second",
         {kScreen, {{{0, 0, 1280, 800}, false}, {{1280, 0, 1280, 800}, true}}, {}, {},
          Point{3000, 900}},
         {1695, 175}},
        {"no primary: the first",
         {kScreen, {{{1280, 0, 1280, 800}, false}, {{0, 0, 1280, 800}, false}}, {}, {},
          std::nullopt},
         {1695, 175}},
        {"no RandR: the screen", {kScreen, {}, {}, {}, Point{10, 10}}, {1055, 175}},
        {"mirrored: the primary", {kScreen, {{{0, 0, 1280, 800}, false}, {{0, 0, 1024, 768}, true}},
                                   {}, {}, Point{10, 10}},
         {287, 159}},
        {"work area cut at the bottom, second",
         {kScreen, kTwo, Rect{0, 0, 2560, 752}, {dockOnSecond}, Point{2000, 10}}, {1695, 151}},
        {"the dock's strut on the second only, first",
         {kScreen, kTwo, Rect{0, 0, 2560, 800}, {dockOnSecond}, Point{10, 10}}, {415, 175}},
        {"the dock's strut on the second, missing from the work area",
         {kScreen, kTwo, Rect{0, 0, 2560, 800}, {dockOnSecond}, Point{2000, 10}}, {1695, 151}},
        {"a dock at the left of the second",
         {kScreen, kTwo, Rect{0, 0, 2560, 800}, {leftDock(0, 800, 1280 + 60)}, Point{2000, 10}},
         {1725, 175}},
        {"the work area within the monitor",
         {kScreen, kTwo, Rect{0, 30, 2560, 770}, {}, Point{2000, 10}}, {1695, 190}},
        {"a work area off the monitor is left aside",
         {kScreen, kTwo, Rect{0, 0, 1280, 800}, {}, Point{2000, 10}}, {1695, 175}},
        {"a strut that would leave nothing is left aside",
         {kScreen, kTwo, std::nullopt, {bottomDock(1280, 1280, 800)}, Point{2000, 10}},
         {1695, 175}},
        {"a monitor lower and smaller, its dock missing from the work area",
         {{0, 0, 2304, 1024},
          {{{0, 0, 1280, 1024}, true}, {{1280, 256, 1024, 768}, false}},
          Rect{0, 0, 2304, 1024},
          {bottomDock(1280, 1024, 40)},
          Point{1500, 500}},
         {1567, 395}},
        {"larger than the work area: at its corner",
         {kScreen, kTwo, Rect{0, 0, 2560, 300}, {}, Point{2000, 10}}, {1695, 0}},
    };
    for (const DeskCase& c : cases)
        EXPECT_EQ(placeOn(c.desk, 450, 450), c.expected) << c.name;
}

} // namespace
