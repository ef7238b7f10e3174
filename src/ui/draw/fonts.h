// The window's fonts: one CJK face found through fontconfig, mapped once and
// rasterised by FreeType into ImGui's atlas at each size the window needs,
// for only the glyphs its texts use.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ui::detail {

// A file mapped read-only for the life of the object.
class MappedFile {
  public:
    MappedFile() = default;
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;

    bool isMapped() const { return data_ != nullptr; }
    void* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// A face of a font file.
struct FontFile {
    // cppcheck-suppress unusedStructMember ; read through the std::optional
    // that cppcheck does not see into.
    std::string path;
    int index = 0;
};

// The face of the desktop's `family` (empty: fontconfig's choice) for texts
// whose Han glyph forms are those of `language` (zh-cn, zh-tw, zh-hk), if it
// covers the language. In a collection with a face per region, the region's.
std::optional<FontFile> findFontFor(const std::string& family, const std::string& language);

class Fonts {
  public:
    // `scale` is the content scale that turns device-independent pixels into
    // device pixels. `family` is the desktop's font family, or empty for
    // fontconfig's own choice; either way the face must cover the Han
    // variant (setHanVariant).
    void load(ImFontAtlas* atlas, float scale, const std::string& family = {});
    // The fontconfig language whose Han glyph forms the texts use (zh-cn,
    // zh-tw, zh-hk; empty: zh-cn). Set before load().
    void setHanVariant(const std::string& language) {
        hanVariant_ = language.empty() ? "zh-cn" : language;
    }
    // Follows a new desktop font family: the next rebuild() draws every size
    // from the face that it leads to, if that is another face.
    void setFamily(const std::string& family);
    // Takes the mapped font data back from the atlas; call before the atlas is
    // destroyed.
    void detach();

    // A new content scale: every size asked for so far is made again at the
    // next rebuild().
    void setScale(float scale);

    // Asks for a size and for the glyphs of a text; the atlas is extended by
    // the next rebuild().
    void require(float emSize);
    void requireText(std::string_view text);
    bool needsRebuild() const { return dirty_; }
    // Rebuilds the atlas' CPU-side pixels; the caller uploads them.
    void rebuild();

    // Lets go of what the last rebuild touched: the font file's pages (read
    // again from the file for a rebuild) and the heap's free pages.
    void releaseMemory();

    // The font for an em size asked for before the last rebuild(); the
    // default font otherwise.
    ImFont* font(float emSize) const;

    // The size of labels and buttons, the desktop's normal text size.
    float normalSize() const { return normalSize_; }
    void setNormalSize(float emSize) {
        normalSize_ = emSize;
        require(emSize);
    }
    ImFont* normal() const { return font(normalSize_); }

  private:
    int pixelHeight(float emSize) const;
    // Maps the face that `family` leads to; false when there is none.
    bool openFace(const std::string& family);
    // Takes the mapped file out of the atlas' font configurations.
    void releaseFace();

    ImFontAtlas* atlas_ = nullptr;
    MappedFile file_;
    int faceIndex_ = 0;
    // ImGui's size is the height from descender to ascender; FreeType's
    // ascender minus descender over units per em turns an em into it.
    float lineOverEm_ = 1.0f;
    float scale_ = 1.0f;
    ImFontGlyphRangesBuilder glyphs_;
    ImVector<ImWchar> ranges_;
    std::map<int, ImFont*> byPixelHeight_;
    std::set<int> wanted_; // pixel heights to add at the next rebuild
    std::set<float> ems_;
    std::string family_;
    std::string hanVariant_ = "zh-cn";
    std::string facePath_;
    float normalSize_ = 14.0f;
    bool dirty_ = false;
};

} // namespace ui::detail
