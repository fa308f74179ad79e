/*
 * Works out which mod loader a game folder holds and puts the result into one status line.
 * detect_loaders goes through the known DLL names, reads each file's version resource and has
 * classify_module sort it by its product texts. loader_status then weighs the modules found in a
 * fixed order, conflicts before versions, and for a single current USM module also asks
 * usm_plugin_disabled about the INI file. Files that yield no version facts end up as module_other
 * and do not affect the status.
 */
#include "game/loader.h"

#include "core/fs.h"
#include "game/game_folder.h"
#include "game/version_resource.h"

#include <QChar>

#include <array>

namespace tolvane {

namespace {

// Translations as the version block stores them: language in the low word, code page in the
// high word.
constexpr std::uint32_t translation(std::uint16_t language, std::uint16_t code_page) {
    // Language 0x0409 with code page 1200 (0x04B0) gives 0x04B00409.
    return static_cast<std::uint32_t>(code_page) << 16 | language;
}

// Writes four digits from the highest down and keeps leading zeros, so 0x0409 becomes "0409".
void append_hex4(std::u16string& text, std::uint16_t value) {
    static constexpr char16_t digits[] = u"0123456789abcdef";
    for (int shift = 12; shift >= 0; shift -= 4)
        text += digits[(value >> shift) & 0xF];
}

// One string of the block in the given translation, under the rules the Windows query leaves
// to its callers: the answer must have characters, and all of them (counted as characters
// whatever the node's type says) must lie inside the block.
std::optional<std::u16string> version_string(std::span<const std::uint8_t> block,
                                             std::uint32_t entry, std::u16string_view name) {
    // For 0x04B00409 the path starts with \StringFileInfo\040904b0\, the language before the code
    // page although it sits in the low word.
    std::u16string path = u"\\StringFileInfo\\";
    append_hex4(path, static_cast<std::uint16_t>(entry & 0xFFFF));
    append_hex4(path, static_cast<std::uint16_t>(entry >> 16));
    path += u'\\';
    path += name;

    const auto answer = query_version_value(block, path);
    if (!answer || answer->length == 0 || answer->bytes.data() == nullptr)
        return std::nullopt;
    const std::size_t characters = answer->length;
    // Tested before anything is doubled, so 2 * characters cannot overflow further down.
    if (characters > block.size() / 2)
        return std::nullopt;
    const auto offset = static_cast<std::size_t>(answer->bytes.data() - block.data());
    // The offset is tested first so that the subtraction cannot wrap. In a block of 100 bytes, an
    // answer at offset 90 may have 5 characters; 6 would need 12 bytes and are refused.
    if (offset > block.size() || 2 * characters > block.size() - offset)
        return std::nullopt;

    std::u16string text;
    text.reserve(characters);
    for (std::size_t index = 0; index < characters; ++index) {
        const std::size_t at = offset + 2 * index;
        // Characters are put together from single bytes, low byte first, so neither the block's
        // alignment nor the machine's byte order matters.
        text += static_cast<char16_t>(block[at] | block[at + 1] << 8);
    }
    // Drops the terminator and any padding. A text of nothing but zeros comes back as an empty
    // string, not as nullopt, and so still counts as found.
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return text;
}

std::u16string lower_case(std::u16string_view text) {
    std::u16string lower(text);
    for (char16_t& c : lower)
        c = QChar(c).toLower().unicode();
    return lower;
}

// 1.0.4 and 1.4.0 pass, as does anything from 2 up; 1.0.3 and 1.2.0 do not.
bool raindrop_version_current(const FileVersionInfo& info) {
    return info.major >= 2 || (info.major == 1 && info.minor >= 4) ||
           (info.major == 1 && info.minor == 0 && info.build >= 4);
}

LoaderStatus status(std::optional<std::string> loader, std::string message, bool offer_downloads) {
    return {std::move(loader), std::move(message), offer_downloads};
}

} // namespace

FileVersionInfo file_version_info_from_block(std::span<const std::uint8_t> block) {
    FileVersionInfo info;
    if (block.empty())
        return info;
    if (const auto fixed = fixed_file_info(block)) {
        // Each half packs two 16-bit numbers: 0x00010004 is major 1, minor 4. The low word of the
        // second half is not kept.
        info.major = fixed->file_version_ms >> 16;
        info.minor = fixed->file_version_ms & 0xFFFF;
        info.build = fixed->file_version_ls >> 16;
    }

    std::vector<std::uint32_t> translations = {translation(0x0409, 1200),
                                               translation(0x0000, 1200)};
    // Each entry goes to the front, so a block listing A then B is tried as B, A, 0409, 0000. The
    // two fixed entries remain as the last resort.
    for (const std::uint32_t entry : version_translations(block))
        translations.insert(translations.begin(), entry);

    // Runs separately for each name, so the product name and the description may come from
    // different translations. When none has the string, the result is empty.
    auto first_string = [&](std::u16string_view name) {
        for (const std::uint32_t entry : translations)
            if (auto text = version_string(block, entry, name))
                return std::move(*text);
        return std::u16string();
    };
    info.product_name = first_string(u"ProductName");
    info.file_description = first_string(u"FileDescription");
    return info;
}

FileVersionInfo read_file_version_info(const std::filesystem::path& path) {
    return file_version_info_from_block(read_version_resource(path));
}

// The USM product must match in full. Raindrop needs its product name and "snowdrop" somewhere in
// the description, so another product called Raindrop stays module_other.
ModuleKind classify_module(const FileVersionInfo& info) {
    const std::u16string product = lower_case(info.product_name);
    const std::u16string description = lower_case(info.file_description);
    if (product == u"universal snowdrop modloader")
        return module_usm;
    if (product == u"raindrop" && description.find(u"snowdrop") != std::u16string::npos)
        return module_raindrop;
    return module_other;
}

LoaderDetection detect_loaders(const std::filesystem::path& game) {
    LoaderDetection detection;
    for (const char* name : loader_module_names) {
        // As found on the disk: a Windows folder may hold the name in another letter case.
        const std::filesystem::path module = child_path_ignoring_case(game, name).filename();
        // When no entry matches, the lookup hands back the name as given, so existence still has
        // to be tested. This also passes over a folder with a DLL's name.
        if (!file_exists(game / module))
            continue;
        const FileVersionInfo info = read_file_version_info(game / module);
        switch (classify_module(info)) {
        case module_usm:
            detection.usm_modules.push_back(module);
            // The flag is only ever set, so one recent module is enough even if older ones stand
            // beside it in the list.
            if (info.major >= 2)
                detection.usm_current = true;
            break;
        case module_raindrop:
            detection.raindrop_modules.push_back(module);
            if (raindrop_version_current(info))
                detection.raindrop_current = true;
            break;
        case module_other:
            break;
        }
    }
    return detection;
}

bool usm_plugin_disabled(const std::filesystem::path& game, const LoaderDetection& detection) {
    static constexpr std::array<std::pair<const char*, const char*>, 4> switches = {{
        {"Settings", "EnableMods"},
        {"Settings", "EnablePlugins"},
        {"Plugins", "velktolvane.asi"},
        {"Plugins", "velktolvane"},
    }};
    // Each module is paired with the INI file of its own stem, dinput8.dll with dinput8.ini. A
    // single switch that is off in any of these files decides the answer.
    for (const std::filesystem::path& module : detection.usm_modules) {
        const std::filesystem::path ini =
            child_path_ignoring_case(game, module.stem().native() + ".ini");
        // The default "true" makes a missing file or key count as on. A value that is present but
        // not recognised counts as off.
        for (const auto& [section, key] : switches)
            if (!ini_value_is_true(read_ini_string(ini, section, key, "true")))
                return true;
    }
    return false;
}

bool ini_value_is_true(std::string_view value) {
    // Without a separator end is npos and the whole value is taken. "True ; note" gives "True" and
    // is on, while a value starting with a blank gives an empty word and is off.
    const auto end = value.find_first_of("#; \t\r\n");
    const std::string_view word = value.substr(0, end);
    auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    std::string folded;
    for (const char c : word)
        folded += lower(c);
    return folded == "true" || folded == "1";
}

LoaderStatus loader_status(const std::filesystem::path& game) {
    if (game.empty() || !is_game_folder(game))
        return status(std::nullopt, "Choose the folder containing afop.exe or afop_plus.exe.",
                      false);
    const LoaderDetection detection = detect_loaders(game);
    const std::size_t usm = detection.usm_modules.size();
    const std::size_t raindrop = detection.raindrop_modules.size();
    // Comes before the version checks, so two kinds of loader are refused even when one or both
    // are outdated.
    if (usm > 0 && raindrop > 0)
        return status(std::nullopt,
                      "Both Snowdrop and Raindrop detected. Keep one loader in the AFOP folder.",
                      false);
    if (usm > 1)
        return status(std::nullopt, "Multiple Snowdrop DLLs detected. Keep one in the AFOP folder.",
                      false);
    // Every path in this block returns, so further down a usm of 1 means an outdated module.
    if (usm == 1 && detection.usm_current) {
        if (usm_plugin_disabled(game, detection))
            return status(std::nullopt, "Enable plugin loading for Velk Tolvane in Snowdrop.",
                          false);
        return status("usm", "Snowdrop \u00B7 plugins/velktolvane.asi", false);
    }
    // Several Raindrop modules are accepted as long as one is current, unlike USM, where a second
    // module is refused above.
    if (usm == 0 && detection.raindrop_current)
        return status("raindrop", "Raindrop \u00B7 velktolvane.asi in the game folder", false);
    // Only outdated loaders get this far, so the status offers the downloads.
    if (usm == 1 || raindrop > 0)
        return status(std::nullopt, "The detected modloader needs an update.", true);
    return status(std::nullopt, "No supported modloader detected.", true);
}

} // namespace tolvane
