// The accessibility module's ATK objects: the GObject types that GTK 3 would
// give the same widgets (application, frame, label, push button,
// notification) with their AtkComponent, AtkText and AtkAction, and the
// AtkUtil hooks through which the bridge finds the tree. Each object is a
// thin view of a Node, which the tree keeps; the objects ask the tree for
// everything else (tree.h).
#pragma once

#include "ui/accessibility/accessibility.h"

#include <atk/atk.h>

#include <string>

namespace ui::detail::atk {

class Tree;

enum class Kind { Application, Frame, Label, Button, Notification };

// What an ATK object shows: the element's state at the window's last report.
struct Node {
    Kind kind = Kind::Label;
    Tree* tree = nullptr;
    AtkObject* object = nullptr; // one reference, held by the tree
    int index = 0;               // among its parent's children
    const Element* element = nullptr;
    std::string text;
    bool hidden = false;
    bool disabled = false;
    bool focused = false;
    Rect rect;
};

// Makes the node's object, of the type and role of its kind, as a child of
// `parent` (none for the application).
void createObject(Node& node, AtkObject* parent);

// Lets go of the node's object. The bridge may still hold it: it outlives
// its node and answers as defunct.
void releaseObject(Node& node);

// Points ATK's AtkUtil at Tree::current; for the life of the process.
void installUtilHooks();

} // namespace ui::detail::atk
