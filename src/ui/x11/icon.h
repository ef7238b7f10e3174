// The window icon: the program's own icon, rendered at build time from
// data/tovrik-control.svg at the sizes that title bars, docks and window
// switchers ask for, so that they show it even when the program is not
// installed.
#pragma once

#include <span>

struct GLFWwindow;

namespace ui::detail {

// One square size of the icon: size × size pixels, 4 bytes each (red, green,
// blue, alpha, not premultiplied), row by row from the top.
struct IconImage {
    int size;
    const unsigned char* rgba;
};

// Every size made at build time, smallest first.
std::span<const IconImage> iconImages();

// Gives the window the icon at every size (_NET_WM_ICON on X11).
void setWindowIcon(GLFWwindow* window);

} // namespace ui::detail
