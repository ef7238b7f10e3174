#include "app/i18n.h"

#include <libintl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <clocale>
#include <cstdint>
#include <fstream>
#include <iterator>

#ifndef TOVRIK_LOCALE_DIR
#define TOVRIK_LOCALE_DIR "/usr/share/locale"
#endif

namespace i18n {

namespace {

// A catalog is small; anything bigger is not one of ours.
constexpr std::size_t kMaxCatalogSize = 1 << 20;
constexpr std::uint32_t kMoMagic = 0x950412de;
constexpr std::uint32_t kMoMagicSwapped = 0xde120495;

// The English texts when no catalog of the user's languages exists. gettext
// picks a language only from the environment and the locale, which stay as
// the user set them for our children, so this one catalog is read directly.
std::map<std::string, std::string, std::less<>> englishTexts;
Texts chosen = Texts::Specified;
std::string language;

bool hasCatalog(const std::string& dir) {
    return ::access((dir + "/en/LC_MESSAGES/" + kTextDomain + ".mo").c_str(), R_OK) == 0;
}

std::uint32_t swapBytes(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

} // namespace

std::string findLocaleDir(const std::string& exe) {
    std::array<char, PATH_MAX> path{};
    const ssize_t n = ::readlink(exe.c_str(), path.data(), path.size() - 1);
    if (n > 0) {
        const std::string program(path.data(), static_cast<std::size_t>(n));
        const std::string dir = program.substr(0, program.rfind('/'));
        const std::array<std::string, 2> candidates = {dir + "/locale", dir + "/../share/locale"};
        const auto* const found = std::find_if(candidates.begin(), candidates.end(), hasCatalog);
        if (found != candidates.end())
            return *found;
    }
    return TOVRIK_LOCALE_DIR;
}

Texts chooseTexts(std::string_view catalogHeader, bool localeSet, std::string_view messagesLocale) {
    if (!catalogHeader.empty())
        return Texts::Catalog;
    // A locale that this system lacks still names a language, and glibc
    // falls back to C for it: treat it as one without a catalog.
    if (!localeSet)
        return Texts::English;
    const std::string_view base = messagesLocale.substr(0, messagesLocale.find('.'));
    if (base == "C" || base == "POSIX")
        return Texts::Specified;
    return Texts::English;
}

std::string headerLanguage(std::string_view catalogHeader) {
    constexpr std::string_view key = "Language:";
    for (std::size_t at = 0; at < catalogHeader.size();) {
        std::size_t end = catalogHeader.find('\n', at);
        if (end == std::string_view::npos)
            end = catalogHeader.size();
        std::string_view line = catalogHeader.substr(at, end - at);
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
                line.remove_suffix(1);
            return std::string(line);
        }
        at = end + 1;
    }
    return {};
}

std::string hanVariant(std::string_view catalogLanguage) {
    const std::string_view region = catalogLanguage.substr(0, catalogLanguage.find_first_of(".@"));
    if (region == "zh_TW")
        return "zh-tw";
    if (region == "zh_HK")
        return "zh-hk";
    return "zh-cn";
}

std::map<std::string, std::string, std::less<>> readCatalog(const std::string& path) {
    std::map<std::string, std::string, std::less<>> texts;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return texts;
    std::string data;
    std::array<char, 4096> chunk{};
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
        data.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        if (data.size() > kMaxCatalogSize)
            return texts;
    }
    bool swapped = false;
    auto word = [&data, &swapped](std::size_t offset, std::uint32_t& value) {
        if (offset > data.size() || data.size() - offset < 4)
            return false;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[offset + i]))
                 << (8 * i);
        value = swapped ? swapBytes(v) : v;
        return true;
    };
    std::uint32_t magic = 0;
    if (!word(0, magic))
        return texts;
    if (magic == kMoMagicSwapped)
        swapped = true;
    else if (magic != kMoMagic)
        return texts;
    std::uint32_t count = 0, originals = 0, translations = 0;
    if (!word(8, count) || !word(12, originals) || !word(16, translations))
        return texts;
    // One string of a table: its length and offset, inside the file.
    auto string = [&data, &word](std::size_t table, std::uint32_t index, std::string& out) {
        std::uint32_t length = 0, offset = 0;
        const std::size_t entry = table + std::size_t{8} * index;
        if (!word(entry, length) || !word(entry + 4, offset) || offset > data.size() ||
            data.size() - offset < length)
            return false;
        out.assign(data, offset, length);
        return true;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string msgid, msgstr;
        if (!string(originals, i, msgid) || !string(translations, i, msgstr)) {
            texts.clear();
            return texts;
        }
        // The header, and entries with a context or plural forms, which the
        // program does not use.
        if (msgid.empty() || msgid.find('\0') != std::string::npos ||
            msgid.find('\4') != std::string::npos)
            continue;
        texts.emplace(std::move(msgid), std::move(msgstr));
    }
    return texts;
}

void setUpTranslations(const std::string& localeDir) {
    // Messages only: ctype, numbers and collation stay C for the whole
    // process, so that nothing the probes parse or print depends on them.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): at the start of main, before any thread.
    const bool localeSet = std::setlocale(LC_MESSAGES, "") != nullptr;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): as above.
    const char* current = std::setlocale(LC_MESSAGES, nullptr);
    ::bindtextdomain(kTextDomain, localeDir.c_str());
    // The catalogs' UTF-8 as it is, whatever LC_CTYPE's codeset.
    ::bind_textdomain_codeset(kTextDomain, "UTF-8");
    const char* found = ::dgettext(kTextDomain, "");
    const std::string_view header = found ? found : "";
    chosen = chooseTexts(header, localeSet, current ? current : "C");
    switch (chosen) {
    case Texts::Catalog:
        language = headerLanguage(header);
        break;
    case Texts::English:
        englishTexts = readCatalog(localeDir + "/en/LC_MESSAGES/" + kTextDomain + ".mo");
        language = "en";
        break;
    case Texts::Specified:
        language.clear();
        break;
    }
}

const char* tr(const char* text) {
    if (chosen == Texts::English) {
        auto it = englishTexts.find(std::string_view(text));
        return it != englishTexts.end() && !it->second.empty() ? it->second.c_str() : text;
    }
    return ::dgettext(kTextDomain, text);
}

std::string textHanVariant() {
    return hanVariant(language);
}

} // namespace i18n
