// Follows the desktop's XSETTINGS on a connection of its own to the display:
// finds the settings manager (the owner of the _XSETTINGS_S<screen>
// selection), reads its _XSETTINGS_SETTINGS property and reads it again when
// the manager changes it, goes away (back to no settings) or a new manager
// announces itself with a MANAGER client message on the root window. The
// event loop serves the connection through the LoopSource interface.
#pragma once

#include "ui/ui.h"
#include "ui/x11/xsettings.h"

#include <poll.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ui::detail {

class XSettingsClient final : public LoopSource {
  public:
    using OnChange = std::function<void(const XSettings&)>;

    // Connects to `displayName` (empty: $DISPLAY) and reads the settings of
    // its default screen before it returns. Without a manager, or without a
    // connection (error() says why), the settings are the empty set.
    explicit XSettingsClient(const std::string& displayName, OnChange onChange = {});
    ~XSettingsClient() override;
    XSettingsClient(const XSettingsClient&) = delete;
    XSettingsClient& operator=(const XSettingsClient&) = delete;

    bool isConnected() const;
    // Why there is no connection, or why the manager's property was not
    // taken; empty when all is well. Each new one is also said on stderr.
    const std::string& error() const { return error_; }
    const XSettings& settings() const { return settings_; }
    // Called from dispatch() whenever the values change (a new serial alone
    // is no change), with the new settings.
    void setOnChange(OnChange onChange) { onChange_ = std::move(onChange); }

    sys::Deadline prepare(std::vector<pollfd>& fds) override;
    void dispatch(std::span<const pollfd> fds, bool due) override;

  private:
    struct Connection;
    void readSettings();
    void setError(std::string error);

    std::unique_ptr<Connection> x_;
    OnChange onChange_;
    XSettings settings_;
    std::string error_;
};

} // namespace ui::detail
