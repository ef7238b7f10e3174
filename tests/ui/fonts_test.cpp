// The face for the texts' region, with Debian's fonts-noto-cjk: its
// collection holds a face per region, each with the region's glyph forms.
#include "ui/draw/fonts.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// The face for each variant, whatever region the environment's locale names
// (fontconfig adds its languages to every pattern unless kept from it).
void expectTheRegionsFaces() {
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
    // blocks that LeakSanitizer cannot see through until they are freed,
    // the environment's languages among them.
    FcFini();
}

TEST(FindFontFor, TheRegionsFaceOfTheDesktopsCollection) {
    expectTheRegionsFaces();
}

// Traditional texts chosen through LANGUAGE under a Simplified LANG, and
// the other ways round.
TEST(FindFontFor, TheRegionsFaceWhateverTheLocale) {
    const char* names[] = {"FC_LANG", "LC_ALL", "LC_CTYPE", "LANG"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name); // NOLINT(concurrency-mt-unsafe): one thread
        saved.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(name); // NOLINT(concurrency-mt-unsafe): one thread
    }
    for (const char* locale : {"zh_CN.UTF-8", "zh_TW.UTF-8", "zh_HK.UTF-8", "ja_JP.UTF-8"}) {
        SCOPED_TRACE(locale);
        ::setenv("LANG", locale, 1); // NOLINT(concurrency-mt-unsafe): one thread
        expectTheRegionsFaces();
    }
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i])
            ::setenv(names[i], saved[i]->c_str(), 1); // NOLINT(concurrency-mt-unsafe)
        else
            ::unsetenv(names[i]); // NOLINT(concurrency-mt-unsafe): one thread
    }
}

} // namespace
