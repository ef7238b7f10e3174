// The GObject types of the accessibility module's objects and their ATK
// interfaces: what a client reads of each element (name, role, states,
// extents, text) and the one action of the buttons, all answered from the
// element's Node; and the AtkUtil hooks that hand the bridge the tree's
// root and its key listeners. An object whose node is gone answers as
// defunct.
#include "ui/accessibility/objects.h"

#include "ui/accessibility/tree.h"

#include <glib-object.h>
#include <glib.h>
#include <imgui.h>

#include <algorithm>

namespace ui::detail::atk {

namespace {

// The instance of every object type below: an AtkObject and its node, which
// releaseObject clears when the tree lets go of the object.
struct Accessible {
    AtkObject parent;
    Node* node;
};

Node* nodeOf(gpointer object) {
    return reinterpret_cast<Accessible*>(object)->node;
}

gboolean runTap(gpointer object) {
    const Node* node = nodeOf(object);
    if (node && node->tree)
        node->tree->tap(*node);
    return G_SOURCE_REMOVE;
}

// AtkObject

const gchar* getName(AtkObject* object) {
    const Node* node = nodeOf(object);
    return node ? node->text.c_str() : nullptr;
}

gint getChildCount(AtkObject* object) {
    const Node* node = nodeOf(object);
    return node && node->tree ? node->tree->childCount(*node) : 0;
}

AtkObject* refChild(AtkObject* object, gint index) {
    const Node* node = nodeOf(object);
    Node* child = node && node->tree ? node->tree->child(*node, index) : nullptr;
    return child ? ATK_OBJECT(g_object_ref(child->object)) : nullptr;
}

gint getIndexInParent(AtkObject* object) {
    const Node* node = nodeOf(object);
    // The application's parent is the desktop, whose children the registry
    // keeps: -1, as in GTK. With an index there, a libatspi client that lets
    // go of the application would unreference freed objects once the
    // program has left.
    if (!node || node->kind == Kind::Application)
        return -1;
    return node->index;
}

AtkStateSet* refStateSet(AtkObject* object) {
    AtkStateSet* set = atk_state_set_new();
    const Node* node = nodeOf(object);
    if (!node || !node->tree) {
        atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
        return set;
    }
    const Tree& tree = *node->tree;
    switch (node->kind) {
    case Kind::Application:
        break;
    case Kind::Frame:
        for (AtkStateType s : {ATK_STATE_ENABLED, ATK_STATE_SENSITIVE, ATK_STATE_VISIBLE,
                               ATK_STATE_SHOWING, ATK_STATE_RESIZABLE})
            atk_state_set_add_state(set, s);
        if (tree.isActive())
            atk_state_set_add_state(set, ATK_STATE_ACTIVE);
        if (tree.isBusy())
            atk_state_set_add_state(set, ATK_STATE_BUSY);
        break;
    case Kind::Label:
    case Kind::Notification:
    case Kind::Button:
        if (!node->hidden) {
            atk_state_set_add_state(set, ATK_STATE_VISIBLE);
            atk_state_set_add_state(set, ATK_STATE_SHOWING);
        }
        if (!node->disabled) {
            atk_state_set_add_state(set, ATK_STATE_ENABLED);
            atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
        }
        // A busy window's buttons are disabled, but the one with the
        // keyboard focus keeps it, as insensitive buttons do in GTK and Qt:
        // a screen reader never finds the focus where it cannot be.
        if (node->kind == Kind::Button && (!node->disabled || node->focused))
            atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
        if (node->focused)
            atk_state_set_add_state(set, ATK_STATE_FOCUSED);
        break;
    }
    return set;
}

void objectClassInit(gpointer klass, gpointer) {
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_name = getName;
    atk->get_n_children = getChildCount;
    atk->ref_child = refChild;
    atk->get_index_in_parent = getIndexInParent;
    atk->ref_state_set = refStateSet;
}

// AtkComponent: extents in screen, window or parent coordinates. The
// frame's parent is the application, which has no place on the screen.

void getExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                AtkCoordType coords) {
    const Node* node = nodeOf(component);
    Rect r;
    if (node && node->tree) {
        const Rect frame = node->tree->frame();
        if (node->kind == Kind::Frame) {
            r = frame;
            if (coords == ATK_XY_WINDOW)
                r.x = r.y = 0;
        } else {
            r = node->rect;
            if (coords == ATK_XY_SCREEN) {
                r.x += frame.x;
                r.y += frame.y;
            }
        }
    }
    *x = r.x;
    *y = r.y;
    *width = r.width;
    *height = r.height;
}

AtkLayer getLayer(AtkComponent* component) {
    const Node* node = nodeOf(component);
    return node && node->kind == Kind::Frame ? ATK_LAYER_WINDOW : ATK_LAYER_WIDGET;
}

void componentInit(gpointer iface, gpointer) {
    auto* component = static_cast<AtkComponentIface*>(iface);
    component->get_extents = getExtents;
    component->get_layer = getLayer;
}

// AtkText of the labels and the notice: one line, offsets in characters.

const std::string& textOf(AtkText* text) {
    static const std::string none;
    const Node* node = nodeOf(text);
    return node ? node->text : none;
}

gint characterCount(AtkText* text) {
    const std::string& s = textOf(text);
    return static_cast<gint>(g_utf8_strlen(s.c_str(), static_cast<gssize>(s.size())));
}

gchar* substring(const std::string& s, gint start, gint end) {
    const auto count = static_cast<gint>(g_utf8_strlen(s.c_str(), static_cast<gssize>(s.size())));
    if (end < 0 || end > count)
        end = count;
    start = std::clamp(start, 0, end);
    return g_utf8_substring(s.c_str(), start, end);
}

gchar* getText(AtkText* text, gint start, gint end) {
    return substring(textOf(text), start, end);
}

gunichar characterAt(AtkText* text, gint offset) {
    const std::string& s = textOf(text);
    if (offset < 0 || offset >= characterCount(text))
        return 0;
    return g_utf8_get_char(g_utf8_offset_to_pointer(s.c_str(), offset));
}

gint caretOffset(AtkText*) {
    return 0;
}

// The character, the word (a run without white space) or the whole line at
// an offset: the texts are single lines, so line, sentence and paragraph
// are all of it.
gchar* stringAt(AtkText* text, gint offset, AtkTextGranularity granularity, gint* start,
                gint* end) {
    const std::string& s = textOf(text);
    const gint count = characterCount(text);
    *start = 0;
    *end = count;
    if (count == 0 || offset < 0 || offset >= count) {
        *start = *end = std::clamp(offset, 0, count);
        return g_strdup("");
    }
    if (granularity == ATK_TEXT_GRANULARITY_CHAR) {
        *start = offset;
        *end = offset + 1;
    } else if (granularity == ATK_TEXT_GRANULARITY_WORD) {
        auto spaceAt = [&](gint i) {
            return g_unichar_isspace(g_utf8_get_char(g_utf8_offset_to_pointer(s.c_str(), i)));
        };
        gint a = offset, b = offset;
        while (a > 0 && !spaceAt(a - 1))
            --a;
        while (b < count && !spaceAt(b))
            ++b;
        *start = a;
        *end = b;
    }
    return substring(s, *start, *end);
}

gchar* textAt(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start, gint* end) {
    AtkTextGranularity granularity = ATK_TEXT_GRANULARITY_LINE;
    if (boundary == ATK_TEXT_BOUNDARY_CHAR)
        granularity = ATK_TEXT_GRANULARITY_CHAR;
    else if (boundary == ATK_TEXT_BOUNDARY_WORD_START || boundary == ATK_TEXT_BOUNDARY_WORD_END)
        granularity = ATK_TEXT_GRANULARITY_WORD;
    return stringAt(text, offset, granularity, start, end);
}

void textInit(gpointer iface, gpointer) {
    auto* text = static_cast<AtkTextIface*>(iface);
    text->get_text = getText;
    text->get_character_count = characterCount;
    text->get_character_at_offset = characterAt;
    text->get_caret_offset = caretOffset;
    text->get_string_at_offset = stringAt;
    text->get_text_at_offset = textAt;
}

// AtkAction of the buttons: "click", run from an idle callback as GTK does,
// so that the client's call returns before the chain (and its
// authentication dialog) holds up the UI thread.

constexpr const char* kClick = "click";

gint actionCount(AtkAction*) {
    return 1;
}

const gchar* actionName(AtkAction*, gint index) {
    return index == 0 ? kClick : nullptr;
}

const gchar* actionEmpty(AtkAction*, gint index) {
    return index == 0 ? "" : nullptr;
}

gboolean doAction(AtkAction* action, gint index) {
    const Node* node = nodeOf(action);
    if (index != 0 || !node || !node->tree || node->disabled || node->tree->isBusy())
        return FALSE;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runTap, g_object_ref(action), g_object_unref);
    return TRUE;
}

void actionInit(gpointer iface, gpointer) {
    auto* action = static_cast<AtkActionIface*>(iface);
    action->get_n_actions = actionCount;
    action->get_name = actionName;
    action->get_localized_name = actionName;
    action->get_description = actionEmpty;
    action->get_keybinding = actionEmpty;
    action->do_action = doAction;
}

// The types. Each is registered once, on first use.

GType registerType(GType parent, const char* name) {
    return g_type_register_static_simple(parent, g_intern_static_string(name),
                                         sizeof(AtkObjectClass),
                                         parent == ATK_TYPE_OBJECT ? objectClassInit : nullptr,
                                         sizeof(Accessible), nullptr, GTypeFlags{});
}

void addInterface(GType type, GType iface, GInterfaceInitFunc init) {
    const GInterfaceInfo info{init, nullptr, nullptr};
    g_type_add_interface_static(type, iface, &info);
}

GType objectType() {
    static const GType type = registerType(ATK_TYPE_OBJECT, "TovrikAccessible");
    return type;
}

GType widgetType() {
    static const GType type = [] {
        GType t = registerType(objectType(), "TovrikWidgetAccessible");
        addInterface(t, ATK_TYPE_COMPONENT, componentInit);
        return t;
    }();
    return type;
}

GType typeFor(Kind kind) {
    static const GType frame = [] {
        GType t = registerType(widgetType(), "TovrikFrameAccessible");
        addInterface(t, ATK_TYPE_WINDOW, [](gpointer, gpointer) {});
        return t;
    }();
    static const GType text = [] {
        GType t = registerType(widgetType(), "TovrikTextAccessible");
        addInterface(t, ATK_TYPE_TEXT, textInit);
        return t;
    }();
    static const GType button = [] {
        GType t = registerType(widgetType(), "TovrikButtonAccessible");
        addInterface(t, ATK_TYPE_ACTION, actionInit);
        return t;
    }();
    switch (kind) {
    case Kind::Application:
        return objectType();
    case Kind::Frame:
        return frame;
    case Kind::Button:
        return button;
    case Kind::Label:
    case Kind::Notification:
        break;
    }
    return text;
}

AtkRole roleOf(Kind kind) {
    switch (kind) {
    case Kind::Application:
        return ATK_ROLE_APPLICATION;
    case Kind::Frame:
        return ATK_ROLE_FRAME;
    case Kind::Button:
        return ATK_ROLE_PUSH_BUTTON;
    case Kind::Notification:
        return ATK_ROLE_NOTIFICATION;
    case Kind::Label:
        break;
    }
    return ATK_ROLE_LABEL;
}

// The AtkUtil hooks, set on the base class: the bridge asks ATK, and ATK
// asks these.

AtkObject* utilRoot() {
    return Tree::current ? Tree::current->root().object : nullptr;
}

const gchar* utilToolkitName() {
    return "Dear ImGui";
}

const gchar* utilToolkitVersion() {
    return IMGUI_VERSION;
}

guint utilAddKeyListener(AtkKeySnoopFunc listener, gpointer data) {
    return Tree::current ? Tree::current->addKeyListener(listener, data) : 0;
}

void utilRemoveKeyListener(guint id) {
    if (Tree::current)
        Tree::current->removeKeyListener(id);
}

} // namespace

void createObject(Node& node, AtkObject* parent) {
    node.object = ATK_OBJECT(g_object_new(typeFor(node.kind), nullptr));
    reinterpret_cast<Accessible*>(node.object)->node = &node;
    atk_object_set_role(node.object, roleOf(node.kind));
    if (parent)
        atk_object_set_parent(node.object, parent);
}

void releaseObject(Node& node) {
    if (!node.object)
        return;
    reinterpret_cast<Accessible*>(node.object)->node = nullptr;
    g_object_unref(node.object);
    node.object = nullptr;
}

void installUtilHooks() {
    // Never unreferenced: the hooks stay for the life of the process.
    auto* util = static_cast<AtkUtilClass*>(g_type_class_ref(ATK_TYPE_UTIL));
    util->get_root = utilRoot;
    util->get_toolkit_name = utilToolkitName;
    util->get_toolkit_version = utilToolkitVersion;
    util->add_key_event_listener = utilAddKeyListener;
    util->remove_key_event_listener = utilRemoveKeyListener;
}

} // namespace ui::detail::atk
