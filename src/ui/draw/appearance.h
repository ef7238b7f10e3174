// The window's look and where it comes from: the desktop's XSETTINGS, the
// theme made of them, the fonts and their atlas on the GPU, and ImGui's
// style. The settings and the fonts are first made on a thread of their own
// while the window and its OpenGL context are created; from then on the look
// follows the desktop while the window lives.
#pragma once

#include "ui/x11/xsettings_client.h"
#include "ui/draw/fonts.h"
#include "ui/draw/style.h"
#include "ui/draw/theme.h"
#include "ui/ui.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

namespace ui::detail {

class Appearance {
  public:
    Appearance() = default;
    ~Appearance();
    Appearance(const Appearance&) = delete;
    Appearance& operator=(const Appearance&) = delete;

    // Starts reading the settings of `displayName` and rasterising the fonts
    // of `knownTexts` at `scale`, on a thread of its own. Until finishLoading
    // nothing else may touch this object, and no ImGui context may exist:
    // ImGui's allocator counts into the current context, which would be
    // written from both threads.
    void startLoading(const std::string& displayName, float scale,
                      std::span<const KnownText> knownTexts, const std::string& hanVariant);
    // Joins the thread; `scale` is the window's content scale.
    void finishLoading(float scale);
    // The atlas that the ImGui context is created with.
    ImFontAtlas* atlas() { return atlas_.get(); }

    // Follows the desktop from now on; `changed` asks for a new frame.
    void follow(sys::EventLoop& loop, std::function<void()> changed);
    void stopFollowing();

    // Outside an ImGui frame, with the context current: the atlas has every
    // text of `content` and is on the GPU, and the style follows the theme.
    void prepare(const VBox* content);

    const Fonts& fonts() const { return fonts_; }
    const PaintColors& colors() const { return colors_; }

  private:
    void load(const std::string& displayName, float scale, std::span<const KnownText> knownTexts);
    void takeSettings(const XSettings& settings);

    std::jthread loader_;
    std::unique_ptr<XSettingsClient> xsettings_;
    sys::EventLoop::Registration following_;
    std::function<void()> changed_;
    Theme theme_;
    Fonts fonts_;
    // Not the ImGui context's own: it is built before the context exists.
    std::unique_ptr<ImFontAtlas> atlas_ = std::make_unique<ImFontAtlas>();
    PaintColors colors_;
    float scale_ = 1.0f;
    bool styled_ = false;
    bool onGpu_ = false;
};

} // namespace ui::detail
