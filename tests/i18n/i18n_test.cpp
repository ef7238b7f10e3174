// The choice of texts, the catalog directory of a build tree or a relocated
// install, and the reader of the English catalog, against the catalogs this
// build made.
#include "app/i18n.h"

#include "../probe/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#ifndef TOVRIK_BUILD_LOCALE_DIR
#error "the build names its catalog directory"
#endif

namespace fs = std::filesystem;

namespace {

std::string catalogOf(const std::string& lang) {
    return std::string(TOVRIK_BUILD_LOCALE_DIR) + "/" + lang + "/LC_MESSAGES/tovrik-control.mo";
}

// The header is decisive when it has text: with C.UTF-8, "Language: en" gives Catalog and an empty
// header gives Specified. With no header the locale name decides. "Chinese" guards against taking
// a leading C for the C locale, and the last row shows that the name C counts only when the locale
// was really set.
TEST(ChooseTexts, FollowsGettextThenTheCLocale) {
    using i18n::Texts;
    const struct {
        const char* header;
        bool localeSet;
        const char* locale;
        Texts texts;
    } cases[] = {
        {"Language: zh_TW\n", true, "zh_TW.UTF-8", Texts::Catalog},
        {"Language: en\n", true, "C.UTF-8", Texts::Catalog}, // LANGUAGE=en
        {"", true, "C", Texts::Specified},
        {"", true, "POSIX", Texts::Specified},
        {"", true, "C.UTF-8", Texts::Specified},
        {"", true, "C.utf8", Texts::Specified},
        {"", true, "de_DE.UTF-8", Texts::English},
        {"", true, "Chinese", Texts::English},
        // A locale that the system lacks leaves glibc in C.
        {"", false, "C", Texts::English},
    };
    for (const auto& c : cases)
        EXPECT_EQ(i18n::chooseTexts(c.header, c.localeSet, c.locale), c.texts)
            << c.locale << " header \"" << c.header << "\"";
}

TEST(HanVariant, FromTheCatalogsLanguage) {
    // The codeset after the dot plays no part, and the language must match whole: zh_TWX is not
    // zh_TW. What is neither zh_TW nor zh_HK here gets zh-cn, the empty string included.
    const std::pair<std::string, std::string> cases[] = {
        {"zh_TW", "zh-tw"}, {"zh_HK", "zh-hk"},  {"zh_TW.UTF-8", "zh-tw"},
        {"zh", "zh-cn"},    {"zh_CN", "zh-cn"},  {"en", "zh-cn"},
        {"", "zh-cn"},      {"zh_TWX", "zh-cn"},
    };
    for (const auto& [language, variant] : cases)
        EXPECT_EQ(i18n::hanVariant(language), variant) << language;
    // The value ends at its line and loses the trailing space.
    EXPECT_EQ(i18n::headerLanguage("Project-Id-Version: x\nLanguage: zh_HK \nMIME-Version: 1.0\n"),
              "zh_HK");
    // Language-Team shares the first letters with the Language field, so the match has to include
    // the colon.
    EXPECT_EQ(i18n::headerLanguage("Language-Team: x\n"), "");
}

TEST(FindLocaleDir, BesideTheProgramThenUnderItsPrefixThenInstalled) {
    TempDir dir;
    const fs::path tree = dir.path() / "build";
    const fs::path prefix = dir.path() / "opt";
    for (const fs::path& catalogs : {tree / "locale", prefix / "share/locale"}) {
        fs::create_directories(catalogs / "en/LC_MESSAGES");
        std::ofstream(catalogs / "en/LC_MESSAGES/tovrik-control.mo") << "x";
    }
    fs::create_directories(prefix / "bin");
    // No catalogs are made near this directory, so the lookup has to fall back to
    // TOVRIK_LOCALE_DIR.
    fs::create_directories(dir.path() / "elsewhere");
    const struct {
        fs::path program;
        // Compared as text, so the ".." in the prefix case is part of the expected result and must
        // not be normalised away.
        std::string dir;
    } cases[] = {
        {tree / "tovrik-control", (tree / "locale").string()},
        {prefix / "bin/tovrik-control", (prefix / "bin/../share/locale").string()},
        {dir.path() / "elsewhere/tovrik-control", TOVRIK_LOCALE_DIR},
    };
    for (const auto& c : cases) {
        // The program's path as /proc/self/exe gives it: a link to it.
        const fs::path exe = dir.path() / "exe";
        // create_symlink throws if the name exists, so the last case's link goes first. The
        // programs themselves are never created: the links dangle, and the lookup has only the
        // target's path to go by.
        fs::remove(exe);
        fs::create_symlink(c.program, exe);
        EXPECT_EQ(i18n::findLocaleDir(exe.string()), c.dir) << c.program;
    }
}

TEST(ReadCatalog, TheEnglishCatalogTranslatesEveryText) {
    const auto texts = i18n::readCatalog(catalogOf("en"));
    // Stops here on an empty map, for which at() would throw and the loop below would check
    // nothing.
    ASSERT_FALSE(texts.empty()) << catalogOf("en");
    EXPECT_EQ(texts.at("Tovrik系统控制"), "Tovrik System Control");
    // In a .mo file the empty msgid carries the catalog header, which is not a text to show.
    EXPECT_FALSE(texts.contains(""));
    for (const auto& [msgid, msgstr] : texts) {
        EXPECT_FALSE(msgstr.empty()) << msgid;
        // Unsigned, because a signed char would make each non-ASCII byte negative and so let it
        // pass the check.
        for (unsigned char c : msgstr)
            EXPECT_LT(c, 0x80) << msgid << " -> " << msgstr;
    }
}

TEST(ReadCatalog, ACutOrForeignFileGivesNothing) {
    std::ifstream in(catalogOf("en"), std::ios::binary);
    const std::string whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Keeps the cuts below meaningful: 20 bytes must be less than the file, and size() - 10 must
    // not wrap around.
    ASSERT_GT(whole.size(), 64U);
    TempDir dir;
    const std::string cases[] = {
        "", whole.substr(0, 20),              // the header cut
        whole.substr(0, whole.size() - 10),   // the last string cut
        "\x12\x34\x56\x78" + whole.substr(4), // not a catalog
    };
    for (const std::string& content : cases)
        EXPECT_TRUE(i18n::readCatalog(dir.write("cut.mo", content)).empty())
            << content.size() << " bytes";
    EXPECT_TRUE(i18n::readCatalog(dir.file("missing.mo")).empty());
}

} // namespace
