// The accessibility module's tree: application, frame and the window's
// elements in the order of its box, one Node and one ATK object each
// (objects.h). It keeps the window's last report and turns
// every change between two reports into the event GTK 3 would emit for it;
// once the bridge runs, it is the program's loop source for GLib's context.
#pragma once

#include "ui/accessibility/glib_context.h"
#include "ui/accessibility/module.h"
#include "ui/accessibility/objects.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ui::detail::atk {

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
    sys::Deadline prepare(std::vector<pollfd>& fds) override;
    void dispatch(std::span<const pollfd> fds, bool due) override;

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
    Node root_;
    Node frame_;
    std::vector<std::unique_ptr<Node>> children_;
    std::vector<AccessibleElement> elements_;
    bool active_ = false;
    bool busy_ = false;
    bool running_ = false;
    std::map<guint, std::pair<AtkKeySnoopFunc, gpointer>> keyListeners_;
    guint nextKeyListener_ = 1;

    // Iterated by the program's event loop while the bridge runs.
    GLibContext glib_;
};

} // namespace ui::detail::atk
