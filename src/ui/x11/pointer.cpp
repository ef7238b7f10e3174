/*
 * Shows an arrow or a busy cursor on a window through Xlib, on GLFW's own display connection. Each
 * cursor is loaded when first asked for and kept until the destructor frees it, which therefore
 * needs GLFW and its display still up.
 */
#include "ui/x11/pointer.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/cursorfont.h>

#include <initializer_list>

namespace ui::detail {

namespace {

// A pointer from the desktop's cursor theme, by the first name it has, else
// X's own cursor font.
Cursor loadCursor(Display* display, std::initializer_list<const char*> names,
                  unsigned int fallback) {
    for (const char* name : names)
        if (Cursor cursor = XcursorLibraryLoadCursor(display, name))
            return cursor;
    return XCreateFontCursor(display, fallback);
}

} // namespace

Pointer::~Pointer() {
    // Zero is a cursor never loaded.
    for (Cursor cursor : {arrow_, busy_})
        if (cursor)
            XFreeCursor(glfwGetX11Display(), cursor);
}

void Pointer::setBusy(bool busy) {
    Display* display = glfwGetX11Display();
    if (busy && !busy_)
        busy_ = loadCursor(display, {"progress", "left_ptr_watch", "watch"}, XC_watch);
    if (!busy && !arrow_)
        arrow_ = loadCursor(display, {"left_ptr", "default"}, XC_left_ptr);
    XDefineCursor(display, glfwGetX11Window(window_), busy ? busy_ : arrow_);
    // Sends the change now; Xlib would otherwise hold it in its output buffer.
    XFlush(display);
}

} // namespace ui::detail
