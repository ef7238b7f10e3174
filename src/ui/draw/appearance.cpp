#include "ui/draw/appearance.h"

#include "ui/draw/imgui_context.h"
#include "ui/draw/layout.h"

#include <sys/resource.h>
#include <unistd.h>

namespace ui::detail {

namespace {

// The loader's nice value. The window and its OpenGL context are start-up's
// longest path; the fonts take the CPU that it leaves, so that on a busy
// machine they do not slow it down.
constexpr int kLoaderNice = 10;

} // namespace

void Appearance::startLoading(const std::string& displayName, float scale,
                              std::span<const KnownText> knownTexts,
                              const std::string& hanVariant) {
    fonts_.setHanVariant(hanVariant);
    scale_ = scale;
    loader_ = std::jthread([this, displayName, scale, knownTexts] {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLoaderNice);
        load(displayName, scale, knownTexts);
    });
}

// On the loader: the desktop's family at its normal size, the sizes and
// glyphs of the known texts, rasterised. No ImGui context, no GL.
void Appearance::load(const std::string& displayName, float scale,
                      std::span<const KnownText> knownTexts) {
    xsettings_ = std::make_unique<XSettingsClient>(displayName);
    theme_ = makeTheme(xsettings_->settings());
    fonts_.load(atlas_.get(), scale, theme_.fontFamily);
    fonts_.setNormalSize(theme_.textSize);
    for (const KnownText& known : knownTexts) {
        if (known.size)
            fonts_.require(*known.size);
        fonts_.requireText(known.text);
    }
    fonts_.rebuild();
}

void Appearance::finishLoading(float scale) {
    if (loader_.joinable())
        loader_.join();
    if (scale != scale_)
        fonts_.setScale(scale);
    scale_ = scale;
}

Appearance::~Appearance() {
    if (loader_.joinable())
        loader_.join();
    stopFollowing();
    fonts_.detach();
    atlas_.reset();
}

void Appearance::follow(sys::EventLoop& loop, std::function<void()> changed) {
    changed_ = std::move(changed);
    if (!xsettings_)
        return;
    xsettings_->setOnChange([this](const XSettings& settings) { takeSettings(settings); });
    following_ = loop.add(*xsettings_);
}

void Appearance::stopFollowing() {
    following_.reset();
}

void Appearance::takeSettings(const XSettings& settings) {
    theme_ = makeTheme(settings);
    fonts_.setFamily(theme_.fontFamily);
    fonts_.setNormalSize(theme_.textSize);
    styled_ = false;
    if (changed_)
        changed_();
}

// A text outside the atlas (a state value from the report, say) or a new
// desktop font extends or rebuilds it, and a changed atlas goes to the GPU
// again. The style follows the theme and the normal font's height, which
// the button height includes.
void Appearance::prepare(const VBox* content) {
    if (content)
        requireTexts(*content, fonts_);
    const bool rebuilt = fonts_.needsRebuild();
    if (rebuilt) {
        fonts_.rebuild();
        // New fonts may have a new line height: the button height follows.
        styled_ = false;
    }
    if (!onGpu_ || rebuilt) {
        uploadFontTexture();
        onGpu_ = true;
        // The pixels live on the GPU now. Giving back the font file's pages
        // and the heap (the loader's included) costs little and lowers the
        // peak, since the first frame's peak comes after it.
        ImGui::GetIO().Fonts->ClearTexData();
        fonts_.releaseMemory();
    }
    if (!styled_) {
        ImFont* normal = fonts_.normal();
        colors_ = applyTheme(theme_, scale_, normal ? normal->FontSize : kNormalTextSize * scale_);
        styled_ = true;
    }
}

} // namespace ui::detail
