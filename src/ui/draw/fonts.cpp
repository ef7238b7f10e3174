#include "ui/draw/fonts.h"

#include "ui/compat.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

namespace ui::detail {

MappedFile::MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        void* p =
            ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            data_ = p;
            size_ = static_cast<std::size_t>(st.st_size);
        }
    }
    ::close(fd);
}

MappedFile::~MappedFile() {
    if (data_)
        ::munmap(data_, size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (data_)
            ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

namespace {

// The face fontconfig picks for the Han variant `language` (zh-cn, zh-tw,
// zh-hk) in `family` (empty: any), if it covers the language.
std::optional<FontFile> findChineseFont(const std::string& family, const std::string& language) {
    std::optional<FontFile> found;
    const auto* lang = reinterpret_cast<const FcChar8*>(language.c_str());
    FcPattern* pattern = FcPatternCreate();
    if (!family.empty())
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcLangSet* langs = FcLangSetCreate();
    FcLangSetAdd(langs, lang);
    FcPatternAddLangSet(pattern, FC_LANG, langs);
    FcLangSetDestroy(langs);
    // FcConfigSubstitute would add the environment's languages (LANG's
    // zh-cn for Traditional texts chosen through LANGUAGE), and the CJK
    // collection's rules would then put that region's face first. It adds
    // none of them to a pattern whose languages already hold them: given as
    // one set beside the texts', with the texts' language in it too, so that
    // no rule for a single language takes it.
    if (FcStrSet* defaults = FcGetDefaultLangs()) {
        FcLangSet* environment = FcLangSetCreate();
        FcLangSetAdd(environment, lang);
        if (FcStrList* list = FcStrListCreate(defaults)) {
            while (const FcChar8* each = FcStrListNext(list))
                FcLangSetAdd(environment, each);
            FcStrListDone(list);
        }
        FcPatternAddLangSet(pattern, FC_LANG, environment);
        FcLangSetDestroy(environment);
        FcStrSetDestroy(defaults);
    }
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    if (match) {
        FcChar8* file = nullptr;
        int index = 0;
        FcLangSet* covered = nullptr;
        if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
            FcPatternGetLangSet(match, FC_LANG, 0, &covered) == FcResultMatch &&
            FcLangSetHasLang(covered, lang) != FcLangDifferentLang) {
            FcPatternGetInteger(match, FC_INDEX, 0, &index);
            found = FontFile{reinterpret_cast<const char*>(file), index};
        }
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return found;
}

} // namespace

// The desktop's family for the texts' Han variant. A CJK collection (Noto
// Sans CJK's .ttc) holds one face per region, each drawing the region's
// glyph forms, and every face covers every variant, so the family alone
// would keep the desktop's region: the face that fontconfig prefers for the
// variant is taken instead when it lies in the same collection.
std::optional<FontFile> findFontFor(const std::string& family, const std::string& language) {
    std::optional<FontFile> found = findChineseFont(family, language);
    if (found && !family.empty()) {
        std::optional<FontFile> regional = findChineseFont({}, language);
        if (regional && regional->path == found->path)
            found = regional;
    }
    return found;
}

namespace {

// (ascender - descender) / units per em of a face, the factor between an em
// size and the height FreeType is asked for by ImGui's builder.
std::optional<float> lineOverEm(const MappedFile& file, int index) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return std::nullopt;
    std::optional<float> ratio;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, static_cast<const FT_Byte*>(file.data()),
                           static_cast<FT_Long>(file.size()), index, &face) == 0) {
        if (face->units_per_EM > 0 && face->ascender - face->descender > 0)
            ratio = static_cast<float>(face->ascender - face->descender) /
                    static_cast<float>(face->units_per_EM);
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return ratio;
}

} // namespace

bool Fonts::openFace(const std::string& family) {
    // A family that has no face for Chinese falls back to fontconfig's own
    // choice, so that every glyph still comes from a face that has it.
    std::optional<FontFile> found = findFontFor(family, hanVariant_);
    if (!found && !family.empty())
        found = findFontFor({}, hanVariant_);
    // Fontconfig's caches would otherwise stay for the window's life; a
    // later change of family loads them again.
    FcFini();
    if (!found)
        return false;
    if (file_.isMapped() && found->path == facePath_ && found->index == faceIndex_)
        return true;
    MappedFile file(found->path);
    if (!file.isMapped())
        return false;
    auto ratio = lineOverEm(file, found->index);
    if (!ratio)
        return false;
    if (atlas_) {
        // The atlas holds the old mapping without owning it: let go of it
        // before the mapping goes.
        releaseFace();
        atlas_->Clear();
    }
    file_ = std::move(file);
    facePath_ = found->path;
    faceIndex_ = found->index;
    lineOverEm_ = *ratio;
    return true;
}

void Fonts::load(ImFontAtlas* atlas, float scale, const std::string& family) {
    atlas_ = atlas;
    scale_ = scale;
    family_ = family;
    atlas_->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas_->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    // Only what is drawn goes into the atlas: printable ASCII here, the
    // texts as they come.
    for (ImWchar c = 0x20; c < 0x7f; ++c)
        glyphs_.AddChar(c);

    if (!openFace(family))
        (void)std::fprintf(stderr, "tovrik-control: warning: no font for Chinese found, using the "
                                   "built-in font\n");
    dirty_ = true;
}

void Fonts::setFamily(const std::string& family) {
    if (!atlas_ || family == family_)
        return;
    family_ = family;
    const std::string oldPath = facePath_;
    const int oldIndex = faceIndex_;
    if (!openFace(family) || (facePath_ == oldPath && faceIndex_ == oldIndex))
        return;
    // openFace() cleared the atlas: every size is made again from the new face.
    byPixelHeight_.clear();
    wanted_.clear();
    for (float em : ems_)
        wanted_.insert(pixelHeight(em));
    dirty_ = true;
}

int Fonts::pixelHeight(float emSize) const {
    // imgui_freetype truncates the size to whole pixels; round instead.
    return std::max(1, static_cast<int>(std::lround(emSize * scale_ * lineOverEm_)));
}

void Fonts::setScale(float scale) {
    if (scale == scale_)
        return;
    scale_ = scale;
    for (float em : ems_)
        require(em);
}

void Fonts::require(float emSize) {
    ems_.insert(emSize);
    int px = pixelHeight(emSize);
    if (!byPixelHeight_.contains(px) && !wanted_.contains(px)) {
        wanted_.insert(px);
        dirty_ = true;
    }
}

void Fonts::requireText(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        unsigned int c = 0;
        int n = compat::decodeUtf8(c, p, end);
        if (n <= 0)
            break;
        p += n;
        if (c == 0 || c > IM_UNICODE_CODEPOINT_MAX)
            continue;
        if (!glyphs_.GetBit(c)) {
            glyphs_.AddChar(static_cast<ImWchar>(c));
            dirty_ = true;
        }
    }
}

void Fonts::rebuild() {
    ranges_.clear();
    glyphs_.BuildRanges(&ranges_);
    for (int px : wanted_) {
        ImFontConfig config;
        config.SizePixels = static_cast<float>(px);
        config.GlyphRanges = ranges_.Data;
        // FreeType hints and does not oversample.
        config.OversampleH = config.OversampleV = 1;
        config.PixelSnapH = true;
        ImFont* added = nullptr;
        if (file_.isMapped()) {
            // AddFont copies data that the atlas does not own (the whole CJK
            // collection, once per size). Hand the mapping over as owned, so it
            // is not copied, and take the ownership back at once, so that the
            // atlas never frees it; the mapping stays readable for rebuilds.
            config.FontData = file_.data();
            config.FontDataSize = static_cast<int>(file_.size());
            config.FontNo = faceIndex_;
            config.FontDataOwnedByAtlas = true;
            added = atlas_->AddFont(&config);
            atlas_->ConfigData.back().FontDataOwnedByAtlas = false;
        } else {
            added = atlas_->AddFontDefault(&config);
        }
        byPixelHeight_[px] = added;
    }
    wanted_.clear();
    // The ranges may have moved; every face reads them again.
    for (ImFontConfig& config : atlas_->ConfigData)
        config.GlyphRanges = ranges_.Data;
    atlas_->ClearTexData();
    dirty_ = false;
    if (!atlas_->Build() && file_.isMapped()) {
        // FreeType took the face for its metrics but cannot build from it:
        // start again with the built-in font rather than draw nothing.
        (void)std::fprintf(stderr,
                           "tovrik-control: warning: cannot rasterise the font for Chinese, "
                           "using the built-in font\n");
        for (ImFontConfig& config : atlas_->ConfigData)
            if (config.FontData == file_.data())
                config.FontData = nullptr;
        atlas_->Clear();
        file_ = MappedFile();
        facePath_.clear();
        lineOverEm_ = 1.0f;
        byPixelHeight_.clear();
        wanted_.clear();
        for (float em : ems_)
            wanted_.insert(pixelHeight(em));
        rebuild();
    }
}

void Fonts::releaseMemory() {
    // The file's pages are read again from it should a rebuild need them.
    if (file_.isMapped())
        ::madvise(file_.data(), file_.size(), MADV_DONTNEED);
    // The heap's free pages that the build left, at its top and inside it.
    ::malloc_trim(0);
}

ImFont* Fonts::font(float emSize) const {
    auto it = byPixelHeight_.find(pixelHeight(emSize));
    if (it != byPixelHeight_.end())
        return it->second;
    return atlas_ && !atlas_->Fonts.empty() ? atlas_->Fonts[0] : nullptr;
}

void Fonts::releaseFace() {
    for (ImFontConfig& config : atlas_->ConfigData) {
        if (config.FontData == file_.data()) {
            config.FontData = nullptr;
            config.FontDataOwnedByAtlas = false;
        }
    }
}

void Fonts::detach() {
    if (!atlas_)
        return;
    releaseFace();
    atlas_ = nullptr;
}

} // namespace ui::detail
