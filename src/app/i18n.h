// The window's texts in the user's language: gettext's catalogs of the
// program's text domain, whose msgids are the Simplified Chinese texts
// themselves. Only LC_MESSAGES follows the environment; everything else
// (ctype, numbers, the probes' parsing and stdout) stays in the C locale, and
// the environment handed to children is never touched.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace i18n {

inline constexpr const char* kTextDomain = "tovrik-control";

// Marks a text for xgettext without translating it; tr() translates it where
// it is used.
constexpr const char* markText(const char* text) {
    return text;
}

// Where the catalogs are: beside the program in a build tree
// (<dir>/locale), under a relocated prefix (<dir>/../share/locale), else the
// configured installation's. `exe` is the program's path, read through the
// link.
std::string findLocaleDir(const std::string& exe = "/proc/self/exe");

// Which texts the window shows.
enum class Texts {
    Catalog,   // gettext found a catalog of the user's languages
    Specified, // the C locale: the msgids, untranslated
    English,   // no catalog for the user's languages: the English one
};

// From what gettext and setlocale said: the header of the catalog that
// gettext found (empty: none), whether setlocale(LC_MESSAGES, "") took the
// environment's locale, and the name of the messages locale.
Texts chooseTexts(std::string_view catalogHeader, bool localeSet, std::string_view messagesLocale);

// The value of a catalog header's "Language:" field, or empty.
std::string headerLanguage(std::string_view catalogHeader);

// The fontconfig language whose Han glyph forms the texts of this catalog
// language use: zh-tw or zh-hk for those, zh-cn otherwise.
std::string hanVariant(std::string_view catalogLanguage);

// The translations of a compiled catalog (.mo), msgid to msgstr; empty when
// the file is missing or malformed. The header is left out.
std::map<std::string, std::string, std::less<>> readCatalog(const std::string& path);

// Once, at the start of main before any thread: sets LC_MESSAGES from the
// environment, binds the text domain in UTF-8 whatever LC_CTYPE says, and
// decides between the user's catalog, the English one and the msgids.
void setUpTranslations(const std::string& localeDir = findLocaleDir());

// `text` (a msgid) in the language set up; the text itself before set-up.
const char* tr(const char* text);

// The fontconfig language of the texts' Han glyph forms (see hanVariant).
std::string textHanVariant();

} // namespace i18n
