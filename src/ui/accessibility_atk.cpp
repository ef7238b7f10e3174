// The accessibility module: ATK objects over the window's elements and the
// at-spi2-atk bridge that puts them on the accessibility bus, without GTK:
// the same objects, interfaces and events that GTK 3 gives its widgets, so
// that Orca treats the window like a GTK one.
//
//   application (the program) -> frame (the window) -> the elements in order
//
// The objects are thin views: each holds a Node, the last state the window
// reported for its element, and every change between two reports becomes
// the event GTK would emit for it.
#include "ui/accessibility_module.h"

#include <atk-bridge.h>
#include <atk/atk.h>
#include <dbus/dbus.h>
#include <glib-object.h>
#include <glib.h>
#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

namespace ui::detail {

namespace {

// Answers assistive technology's questions about the window from nodes the tree keeps, and reports
// changes in them as ATK signals. A caller gets the bus finder and the tree factory from the
// function at the end, looks up the address, then passes it to startBridge, which builds the
// objects and installs the ATK hooks before it starts the bridge. From then on update,
// setWindowActive and setBusy change the stored state and emit events. Client requests come in
// through prepare and dispatch, which run GLib's context inside the program's poll, and a click
// goes back out through an idle callback to the tap hook.
class Tree;

// Chooses the GObject type (typeFor), the ATK role (roleOf) and the states (refStateSet) of an
// object, so a new value needs a case in each of them.
enum class Kind { Application, Frame, Label, Button, Notification };

// What an ATK object shows: the element's state at the window's last report.
struct Node {
    Kind kind = Kind::Label;
    // Null on the root and the frame until buildObjects runs; the callbacks that need the tree
    // treat null as defunct or empty.
    Tree* tree = nullptr;
    AtkObject* object = nullptr; // one reference, held by the tree
    int index = 0;               // among its parent's children
    // Never dereferenced here: it is only handed back to the tap hook to say which element was
    // clicked.
    const Element* element = nullptr;
    // UTF-8. It serves both as the accessible name and as the content of the AtkText interface.
    std::string text;
    bool hidden = false;
    bool disabled = false;
    bool focused = false;
    // Relative to the window for elements; getExtents adds the frame's origin when screen
    // coordinates are asked for.
    Rect rect;
};

// The instance of every object type below: an AtkObject and its node, which
// the tree clears before it lets go of the object.
struct Accessible {
    // Must stay the first member: GObject allocates the instance as one block, and the casts
    // between AtkObject and Accessible rely on both starting at the same address.
    AtkObject parent;
    Node* node;
};

// Takes the AtkObject as well as its AtkText, AtkAction or AtkComponent pointer, since GObject
// interface pointers are the instance itself. The result is null once the tree has been destroyed,
// so callbacks have to test it.
Node* nodeOf(gpointer object) {
    return reinterpret_cast<Accessible*>(object)->node;
}

// ------------------------------------------------------------------ the tree

class Tree final : public AccessibleTree {
  public:
    Tree(std::string appName, std::string title, AccessibilityHooks hooks);
    ~Tree() override;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    bool startBridge(const std::string& busAddress) override;
    void update(const std::vector<AccessibleElement>& elements) override;
    void setWindowActive(bool active) override;
    void setBusy(bool busy) override;
    bool keyEvent(const KeyEvent& key) override;
    // Appends the descriptors GLib wants polled to fds and returns the longest wait in
    // milliseconds: 0 for work that is ready now, -1 for no limit.
    int prepare(std::vector<pollfd>& fds) override;
    // Expects the entries the last prepare appended, in the same order and starting at the first
    // of them, because results are matched by position.
    void dispatch(std::span<const pollfd> fds) override;

    // Read by the objects' callbacks.
    bool isActive() const { return active_; }
    bool isBusy() const { return busy_; }
    Rect frame() const { return hooks_.frame ? hooks_.frame() : Rect{}; }
    Node& root() { return root_; }
    int childCount(const Node& node) const;
    Node* child(const Node& node, int index);
    void tap(const Node& node) const;

    // The AtkUtil hooks reach the one tree through this.
    static Tree* current;
    guint addKeyListener(AtkKeySnoopFunc listener, gpointer data);
    void removeKeyListener(guint id) { keyListeners_.erase(id); }

  private:
    void buildObjects();

    AccessibilityHooks hooks_;
    // Root and frame are members, not entries of children_, so they exist with their texts before
    // any object does.
    Node root_;
    Node frame_;
    // Held by pointer because each ATK object keeps the raw address of its node, which must not
    // move when the vector grows.
    std::vector<std::unique_ptr<Node>> children_;
    // The last report, stored even while the bridge is not running, so that buildObjects can start
    // from it.
    std::vector<AccessibleElement> elements_;
    bool active_ = false;
    bool busy_ = false;
    // True only after the bridge has started successfully; without it, state is recorded but no
    // signal is emitted.
    bool running_ = false;
    std::map<guint, std::pair<AtkKeySnoopFunc, gpointer>> keyListeners_;
    // Starts at 1 because utilAddKeyListener returns 0 when there is no tree to register with.
    guint nextKeyListener_ = 1;

    // GLib's default context, iterated by the program's event loop while the
    // bridge runs.
    GMainContext* context_ = nullptr;
    // Whether this tree acquired the context, and therefore has to release it.
    bool owner_ = false;
    // Set between a g_main_context_prepare and the g_main_context_check that has to follow it.
    bool prepared_ = false;
    gint priority_ = 0;
    std::vector<GPollFD> gfds_;
    // The entries of gfds_ in use; the vector itself may be longer, as it only grows.
    int gfdCount_ = 0;
};

Tree* Tree::current = nullptr;

// ------------------------------------------------------------ object types

gboolean runTap(gpointer object) {
    // The idle source keeps the object alive but not the tree, so the window may be gone by the
    // time this runs; the node is then null and the click is dropped.
    const Node* node = nodeOf(object);
    if (node && node->tree)
        node->tree->tap(*node);
    // One click per accepted action: removing the source also drops the object reference it holds.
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

// The caller owns the returned reference, as ATK requires of ref_child, hence the g_object_ref.
AtkObject* refChild(AtkObject* object, gint index) {
    const Node* node = nodeOf(object);
    Node* child = node && node->tree ? node->tree->child(*node, index) : nullptr;
    return child ? ATK_OBJECT(g_object_ref(child->object)) : nullptr;
}

gint getIndexInParent(AtkObject* object) {
    const Node* node = nodeOf(object);
    return node ? node->index : -1;
}

// Builds a new set on every call, owned by the caller, from the node as it stands. The states
// reported here have to agree with the changes that emitChanges, update, setWindowActive and
// setBusy announce.
AtkStateSet* refStateSet(AtkObject* object) {
    AtkStateSet* set = atk_state_set_new();
    const Node* node = nodeOf(object);
    // An object the bridge kept beyond the tree's life ends up here and says that it no longer
    // stands for anything.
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
            if (node->kind == Kind::Button)
                atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
        }
        if (node->focused)
            atk_state_set_add_state(set, ATK_STATE_FOCUSED);
        break;
    }
    return set;
}

// Runs for the base type only. Derived types start with a copy of their parent's class structure,
// so widgets, frame, texts and buttons inherit these functions.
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
            // The window's own origin is 0,0 in its own coordinates; only the size remains.
            if (coords == ATK_XY_WINDOW)
                r.x = r.y = 0;
        } else {
            r = node->rect;
            // With the frame at 100,50 and an element at 10,20, screen coordinates are 110,70,
            // while window and parent coordinates both stay 10,20.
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
    // Static, because the function returns a reference that must stay valid when there is no node.
    static const std::string none;
    const Node* node = nodeOf(text);
    return node ? node->text : none;
}

gint characterCount(AtkText* text) {
    const std::string& s = textOf(text);
    return static_cast<gint>(g_utf8_strlen(s.c_str(), static_cast<gssize>(s.size())));
}

// Cuts by characters, not bytes, and returns a new string the caller frees. A negative or too
// large end means the end of the text: for "Grüße", 5 characters in 7 bytes, the range 2 to -1
// gives "üße".
gchar* substring(const std::string& s, gint start, gint end) {
    const auto count = static_cast<gint>(g_utf8_strlen(s.c_str(), static_cast<gssize>(s.size())));
    if (end < 0 || end > count)
        end = count;
    // By now end lies between 0 and count, so the clamp has a valid range; a start beyond end
    // gives an empty string, not a negative length.
    start = std::clamp(start, 0, end);
    return g_utf8_substring(s.c_str(), start, end);
}

gchar* getText(AtkText* text, gint start, gint end) {
    return substring(textOf(text), start, end);
}

gunichar characterAt(AtkText* text, gint offset) {
    const std::string& s = textOf(text);
    // The end of the text is a valid caret position but has no character, so offset == count gives
    // 0 as well.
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
    // Outside the text both offsets collapse to the nearest edge: with 5 characters, offset 9
    // gives 5,5 and offset -1 gives 0,0, each with an empty string.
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
        // Widens from the offset in both directions until white space or an edge. In "Show all",
        // offset 6 gives 5 to 8, "all". Offset 4, the space, gives 0 to 4, "Show": the backward
        // scan looks at the character before the offset, while the forward scan stops at once.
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

// Serves the older boundary request through stringAt. Word start and word end both give the bare
// word without the white space next to it; boundaries other than character and word give the whole
// line.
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

// Shared by description and key binding: empty for the one action there is, null for an index that
// does not exist.
const gchar* actionEmpty(AtkAction*, gint index) {
    return index == 0 ? "" : nullptr;
}

// TRUE means that the click was queued, not that it has happened; Tree::tap checks disabled and
// busy again when it runs.
gboolean doAction(AtkAction* action, gint index) {
    const Node* node = nodeOf(action);
    if (index != 0 || !node || !node->tree || node->disabled || node->tree->isBusy())
        return FALSE;
    // The source owns the reference taken here and gives it back through g_object_unref when it is
    // removed, so the object survives until runTap has run.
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
    // Only a direct child of AtkObject gets the class initialiser; the others inherit its result.
    // GObject zeroes new instances, so the node is null until createObject sets it.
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
    // The window interface needs no functions of its own, but it brings the "activate" and
    // "deactivate" signals that setWindowActive emits on the frame.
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

Kind kindOf(AccessibleElement::Role role) {
    switch (role) {
    case AccessibleElement::Role::Button:
        return Kind::Button;
    case AccessibleElement::Role::Notification:
        return Kind::Notification;
    case AccessibleElement::Role::Label:
        break;
    }
    return Kind::Label;
}

// Creates the object with the one reference that the tree drops in its destructor. The parent's
// object must exist already, so buildObjects goes from the root down.
void createObject(Node& node, AtkObject* parent) {
    node.object = ATK_OBJECT(g_object_new(typeFor(node.kind), nullptr));
    reinterpret_cast<Accessible*>(node.object)->node = &node;
    atk_object_set_role(node.object, roleOf(node.kind));
    if (parent)
        atk_object_set_parent(node.object, parent);
}

// The AtkUtil hooks, set on the base class: the bridge asks ATK, and ATK
// asks these.

// The events GTK 3 emits for the same changes.
void emitChanges(Node& node, const AccessibleElement& now) {
    AtkObject* object = node.object;
    // Position and element are taken over silently; no event is emitted for them.
    node.rect = now.rect;
    node.element = now.element;
    if (now.text != node.text) {
        // The node holds the new text before the first signal goes out, so a client that asks back
        // sees the new state; the old text is kept only for the removal event. "Ready" to "Done"
        // emits text-remove 0, 5, "Ready", then text-insert 0, 4, "Done", then the name change.
        const std::string old = std::exchange(node.text, now.text);
        // Buttons do not implement AtkText and so lack the text signals; only their name changes.
        if (node.kind != Kind::Button) {
            auto length = [](const std::string& s) {
                return static_cast<gint>(g_utf8_strlen(s.c_str(), static_cast<gssize>(s.size())));
            };
            if (!old.empty())
                g_signal_emit_by_name(object, "text-remove", 0, length(old), old.c_str());
            if (!node.text.empty())
                g_signal_emit_by_name(object, "text-insert", 0, length(node.text),
                                      node.text.c_str());
        }
        g_object_notify(G_OBJECT(object), "accessible-name");
    }
    if (now.hidden != node.hidden) {
        node.hidden = now.hidden;
        // The node keeps the negative and ATK the positive state, hence the inversion. The pair
        // changes together, as refStateSet reports it.
        atk_object_notify_state_change(object, ATK_STATE_VISIBLE, !node.hidden);
        atk_object_notify_state_change(object, ATK_STATE_SHOWING, !node.hidden);
    }
    if (now.disabled != node.disabled) {
        node.disabled = now.disabled;
        atk_object_notify_state_change(object, ATK_STATE_ENABLED, !node.disabled);
        atk_object_notify_state_change(object, ATK_STATE_SENSITIVE, !node.disabled);
    }
}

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

void installUtilHooks() {
    // Never unreferenced: the hooks stay for the life of the process.
    auto* util = static_cast<AtkUtilClass*>(g_type_class_ref(ATK_TYPE_UTIL));
    util->get_root = utilRoot;
    util->get_toolkit_name = utilToolkitName;
    util->get_toolkit_version = utilToolkitVersion;
    util->add_key_event_listener = utilAddKeyListener;
    util->remove_key_event_listener = utilRemoveKeyListener;
}

// -------------------------------------------------------- finding the bus

// Asks the session bus where the accessibility bus is (starting it if need
// be). Blocks for as long as the session bus takes, up to the timeout per
// call: run it off the UI thread.
std::string askBusAddress(const std::string& sessionAddress, int timeoutMs, std::string& error) {
    DBusError err;
    dbus_error_init(&err);
    // A private connection, not shared with other users of libdbus in the process, so it may and
    // must be closed here.
    DBusConnection* bus = dbus_connection_open_private(sessionAddress.c_str(), &err);
    std::string address;
    auto call = [&](DBusMessage* message) {
        DBusMessage* reply =
            message ? dbus_connection_send_with_reply_and_block(bus, message, timeoutMs, &err)
                    : nullptr;
        if (message)
            dbus_message_unref(message);
        return reply;
    };
    if (bus) {
        // Losing the session bus should end in an error from this function, not in the process
        // exiting.
        dbus_connection_set_exit_on_disconnect(bus, FALSE);
        // A connection opened by address is not registered with the bus yet; Hello has to be the
        // first message, and without its reply the address is not asked for.
        DBusMessage* hello = call(dbus_message_new_method_call(
            DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
        if (hello) {
            dbus_message_unref(hello);
            DBusMessage* reply = call(dbus_message_new_method_call(
                "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
            const char* text = nullptr;
            if (reply && dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &text,
                                               DBUS_TYPE_INVALID))
                address = text;
            if (reply)
                dbus_message_unref(reply);
        }
        // libdbus wants a private connection closed before its last reference goes.
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
    // On success error is left as the caller passed it. An empty result without a D-Bus error,
    // such as a message that could not be allocated, still gets a text.
    if (dbus_error_is_set(&err))
        error = err.message ? err.message : "D-Bus error";
    else if (address.empty())
        error = "no accessibility bus address";
    dbus_error_free(&err);
    return address;
}

} // namespace

// ------------------------------------------------------------ the tree

Tree::Tree(std::string appName, std::string title, AccessibilityHooks hooks)
    : hooks_(std::move(hooks)) {
    root_.kind = Kind::Application;
    root_.text = std::move(appName);
    frame_.kind = Kind::Frame;
    frame_.text = std::move(title);
}

Tree::~Tree() {
    // The bridge goes first, while the objects still have their nodes and can answer whatever it
    // asks during shutdown.
    if (running_)
        atk_bridge_adaptor_cleanup();
    // Completes a prepare that no dispatch followed. This needs ownership of the context, so it
    // comes before the release.
    if (prepared_)
        g_main_context_check(context_, priority_, gfds_.data(), gfdCount_);
    if (owner_)
        g_main_context_release(context_);
    // The bridge may still hold objects: they outlive their nodes and
    // answer as defunct.
    for (Node* node : {&root_, &frame_}) {
        if (node->object) {
            reinterpret_cast<Accessible*>(node->object)->node = nullptr;
            g_object_unref(node->object);
        }
    }
    for (auto& node : children_) {
        if (node->object) {
            reinterpret_cast<Accessible*>(node->object)->node = nullptr;
            g_object_unref(node->object);
        }
    }
    // From here on the ATK hooks, which stay installed, find no tree and answer with null or 0.
    if (current == this)
        current = nullptr;
}

int Tree::childCount(const Node& node) const {
    if (node.kind == Kind::Application)
        return 1;
    if (node.kind == Kind::Frame)
        return static_cast<int>(children_.size());
    return 0;
}

Node* Tree::child(const Node& node, int index) {
    if (node.kind == Kind::Application)
        return index == 0 ? &frame_ : nullptr;
    if (node.kind == Kind::Frame && index >= 0 && index < static_cast<int>(children_.size()))
        return children_[static_cast<std::size_t>(index)].get();
    return nullptr;
}

void Tree::tap(const Node& node) const {
    // The state may have changed since the action was accepted.
    if (!node.disabled && !busy_ && hooks_.tap)
        hooks_.tap(node.element);
}

guint Tree::addKeyListener(AtkKeySnoopFunc listener, gpointer data) {
    const guint id = nextKeyListener_++;
    keyListeners_[id] = {listener, data};
    return id;
}

bool Tree::startBridge(const std::string& busAddress) {
    // Only the first call does anything: context_ is set before the attempt can fail, so later
    // calls return the first one's outcome and do not build the objects twice.
    if (running_ || context_)
        return running_;
    // The bridge finds the bus through this instead of asking the session
    // bus on the UI thread.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the UI thread; no worker runs.
    ::setenv("AT_SPI_BUS_ADDRESS", busAddress.c_str(), 1);
    context_ = g_main_context_default();
    // Fails when another thread owns the default context; the program's loop could not iterate it
    // then, so the bridge is not started.
    owner_ = g_main_context_acquire(context_) != FALSE;
    if (!owner_)
        return false;
    // The bridge asks for the root as it starts, so the current tree, its objects and the hooks
    // must all be in place before atk_bridge_adaptor_init, which returns 0 on success.
    current = this;
    buildObjects();
    installUtilHooks();
    running_ = atk_bridge_adaptor_init(nullptr, nullptr) == 0;
    return running_;
}

void Tree::buildObjects() {
    createObject(root_, nullptr);
    root_.tree = this;
    createObject(frame_, root_.object);
    frame_.tree = this;
    for (const AccessibleElement& e : elements_) {
        auto node = std::make_unique<Node>();
        node->kind = kindOf(e.role);
        node->tree = this;
        // The size before the push is the new node's position, so index matches what Tree::child
        // looks up.
        node->index = static_cast<int>(children_.size());
        node->element = e.element;
        node->text = e.text;
        node->hidden = e.hidden;
        node->disabled = e.disabled;
        node->focused = e.focused;
        node->rect = e.rect;
        createObject(*node, frame_.object);
        children_.push_back(std::move(node));
    }
}

void Tree::update(const std::vector<AccessibleElement>& elements) {
    if (running_) {
        // The box holds the same elements for the window's life; only their
        // state changes. Focus leaves the old button before it reaches the
        // new one, as in GTK.
        const std::size_t n = std::min(elements.size(), children_.size());
        for (std::size_t i = 0; i < n; ++i)
            emitChanges(*children_[i], elements[i]);
        // Two passes, because a single one would announce the gain first whenever focus moves to
        // an earlier element. From button 3 to button 1, pass 0 clears 3 and pass 1 then sets 1.
        for (int pass = 0; pass < 2; ++pass) {
            const bool gaining = pass == 1;
            for (std::size_t i = 0; i < n; ++i) {
                Node& node = *children_[i];
                if (elements[i].focused == gaining && node.focused != gaining) {
                    node.focused = gaining;
                    atk_object_notify_state_change(node.object, ATK_STATE_FOCUSED, gaining);
                }
            }
        }
    }
    elements_ = elements;
}

void Tree::setWindowActive(bool active) {
    if (active == active_)
        return;
    // Recorded even without a bridge, so that refStateSet is right once one starts.
    active_ = active;
    if (!running_)
        return;
    g_signal_emit_by_name(frame_.object, active ? "activate" : "deactivate");
    atk_object_notify_state_change(frame_.object, ATK_STATE_ACTIVE, active);
}

void Tree::setBusy(bool busy) {
    if (busy == busy_)
        return;
    // Also read by doAction and tap, which refuse clicks while it is set.
    busy_ = busy;
    if (running_)
        atk_object_notify_state_change(frame_.object, ATK_STATE_BUSY, busy);
}

bool Tree::keyEvent(const KeyEvent& key) {
    if (!running_ || keyListeners_.empty())
        return false;
    // A copy, since the event structure wants a mutable pointer; it outlives the calls below.
    std::string text = key.text;
    AtkKeyEventStruct event{};
    event.type = key.pressed ? ATK_KEY_EVENT_PRESS : ATK_KEY_EVENT_RELEASE;
    event.state = key.state;
    event.keyval = key.keysym;
    event.length = static_cast<gint>(text.size());
    event.string = text.data();
    event.keycode = key.keycode;
    event.timestamp = key.time;
    bool taken = false;
    // A listener may remove itself: call a copy.
    const auto listeners = keyListeners_;
    // Every listener hears the key, even after one has taken it: the call stands left of the ||,
    // so an earlier true cannot skip it.
    for (const auto& [id, listener] : listeners)
        taken = listener.first(&event, listener.second) != 0 || taken;
    return taken;
}

// GLib's default context, as g_main_context_iteration would run it, but in
// the program's poll.
int Tree::prepare(std::vector<pollfd>& fds) {
    if (!running_)
        return -1;
    // If the last round ended without a dispatch, its prepare is completed here before a new one
    // begins.
    if (prepared_)
        g_main_context_check(context_, priority_, gfds_.data(), gfdCount_);
    const bool ready = g_main_context_prepare(context_, &priority_) != FALSE;
    gint timeout = -1;
    if (gfds_.empty())
        gfds_.resize(8);
    // The query returns the number of entries it needs, even if more than fit. With 8 slots and 11
    // descriptors it returns 11, the vector grows to 11 and the query runs again.
    for (;;) {
        gfdCount_ = g_main_context_query(context_, priority_, &timeout, gfds_.data(),
                                         static_cast<gint>(gfds_.size()));
        if (gfdCount_ <= static_cast<int>(gfds_.size()))
            break;
        gfds_.resize(static_cast<std::size_t>(gfdCount_));
    }
    prepared_ = true;
    for (int i = 0; i < gfdCount_; ++i) {
        const GPollFD& g = gfds_[static_cast<std::size_t>(i)];
        fds.push_back({g.fd, static_cast<short>(g.events), 0});
    }
    return ready ? 0 : timeout;
}

void Tree::dispatch(std::span<const pollfd> fds) {
    if (!running_ || !prepared_)
        return;
    // Stops at the shorter of the two lists; entries without a poll result keep the empty revents
    // that the query gave them.
    for (int i = 0; i < gfdCount_ && static_cast<std::size_t>(i) < fds.size(); ++i)
        gfds_[static_cast<std::size_t>(i)].revents =
            static_cast<gushort>(fds[static_cast<std::size_t>(i)].revents);
    // Cleared before the callbacks run, as the check below completes this prepare and must not be
    // repeated for it.
    prepared_ = false;
    // Needed even if no descriptor fired: it completes the prepare and also finds sources that are
    // due by time or were ready beforehand.
    if (g_main_context_check(context_, priority_, gfds_.data(), gfdCount_))
        g_main_context_dispatch(context_);
}

} // namespace ui::detail

// The entry point for the rest of the program. The table is built on the first call and lives as
// long as the process, so the caller must not free it.
const ui::detail::AccessibilityModule* tovrikAccessibilityModule() {
    using namespace ui::detail;
    static const AccessibilityModule module = [] {
        AccessibilityModule m;
        m.findBus = askBusAddress;
        m.createTree = [](const std::string& appName, const std::string& title,
                          AccessibilityHooks hooks) -> std::unique_ptr<AccessibleTree> {
            return std::make_unique<Tree>(appName, title, std::move(hooks));
        };
        return m;
    }();
    return &module;
}
