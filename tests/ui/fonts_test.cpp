// The face for the texts' region, with Debian's fonts-noto-cjk: its
// collection holds a face per region, each with the region's glyph forms.
#include "ui/fonts.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The family names of a face, as fontconfig reads them from the file.
std::string familiesOf(const ui::detail::FontFile& face) {
    std::string names;
    int count = 0;
    FcPattern* pattern = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(face.path.c_str()),
                                         static_cast<unsigned int>(face.index), nullptr, &count);
    FcChar8* name = nullptr;
    for (int i = 0; pattern && FcPatternGetString(pattern, FC_FAMILY, i, &name) == FcResultMatch;
         ++i)
        names += reinterpret_cast<const char*>(name) + std::string(";");
    if (pattern)
        FcPatternDestroy(pattern);
    return names;
}

TEST(FindFontFor, TheRegionsFaceOfTheDesktopsCollection) {
    const struct {
        const char* family;
        const char* language;
        const char* face;
    } cases[] = {
        {"Noto Sans CJK SC", "zh-cn", "Noto Sans CJK SC;"},
        {"Noto Sans CJK SC", "zh-tw", "Noto Sans CJK TC;"},
        {"Noto Sans CJK SC", "zh-hk", "Noto Sans CJK HK;"},
        {"Noto Sans CJK TC", "zh-cn", "Noto Sans CJK SC;"},
        {"", "zh-tw", "Noto Sans CJK TC;"},
    };
    for (const auto& c : cases) {
        const auto face = ui::detail::findFontFor(c.family, c.language);
        ASSERT_TRUE(face) << c.family << " " << c.language;
        EXPECT_NE(familiesOf(*face).find(c.face), std::string::npos)
            << c.family << " " << c.language << ": " << familiesOf(*face);
    }
    // As the program does when its fonts go: fontconfig's caches hold
    // blocks that LeakSanitizer cannot see through until they are freed.
    FcFini();
}

} // namespace
