// The accessibility module's tree (tree.h): its objects made
// when the bridge starts, the window's reports compared with the last one,
// each difference emitted as the ATK signal or state change that GTK 3
// emits for it, the window's keys offered to the clients' key listeners,
// and the bridge started on the accessibility bus and ended with the tree.
#include "ui/accessibility/tree.h"

#include <atk-bridge.h>
#include <glib-object.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>

namespace ui::detail::atk {

namespace {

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

// The events GTK 3 emits for the same changes.
void emitChanges(Node& node, const AccessibleElement& now) {
    AtkObject* object = node.object;
    node.rect = now.rect;
    node.element = now.element;
    if (now.text != node.text) {
        const std::string old = std::exchange(node.text, now.text);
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
        atk_object_notify_state_change(object, ATK_STATE_VISIBLE, !node.hidden);
        atk_object_notify_state_change(object, ATK_STATE_SHOWING, !node.hidden);
    }
    if (now.disabled != node.disabled) {
        node.disabled = now.disabled;
        atk_object_notify_state_change(object, ATK_STATE_ENABLED, !node.disabled);
        atk_object_notify_state_change(object, ATK_STATE_SENSITIVE, !node.disabled);
    }
}

} // namespace

Tree* Tree::current = nullptr;

Tree::Tree(std::string appName, std::string title, AccessibilityHooks hooks)
    : hooks_(std::move(hooks)) {
    root_.kind = Kind::Application;
    root_.text = std::move(appName);
    frame_.kind = Kind::Frame;
    frame_.text = std::move(title);
}

Tree::~Tree() {
    if (running_)
        atk_bridge_adaptor_cleanup();
    glib_.release();
    // The bridge may still hold objects: they outlive their nodes and
    // answer as defunct.
    releaseObject(root_);
    releaseObject(frame_);
    for (const auto& node : children_)
        releaseObject(*node);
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
    if (running_ || glib_.tried())
        return running_;
    // The bridge finds the bus through the environment instead of asking
    // the session bus on the UI thread; the program put it there.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no environment is rebuilt once threads run.
    const char* named = std::getenv("AT_SPI_BUS_ADDRESS");
    if (named == nullptr || busAddress != named)
        return false;
    if (!glib_.acquire())
        return false;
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
    active_ = active;
    if (!running_)
        return;
    g_signal_emit_by_name(frame_.object, active ? "activate" : "deactivate");
    atk_object_notify_state_change(frame_.object, ATK_STATE_ACTIVE, active);
}

void Tree::setBusy(bool busy) {
    if (busy == busy_)
        return;
    busy_ = busy;
    if (running_)
        atk_object_notify_state_change(frame_.object, ATK_STATE_BUSY, busy);
}

bool Tree::keyEvent(const KeyEvent& key) {
    if (!running_ || keyListeners_.empty())
        return false;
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
    for (const auto& [id, listener] : listeners)
        taken = listener.first(&event, listener.second) != 0 || taken;
    return taken;
}

sys::Deadline Tree::prepare(std::vector<pollfd>& fds) {
    return running_ && hooks_.now ? glib_.prepare(fds, hooks_.now()) : sys::Deadline::none();
}

void Tree::dispatch(std::span<const pollfd> fds, bool) {
    if (running_)
        glib_.dispatch(fds);
}

} // namespace ui::detail::atk
