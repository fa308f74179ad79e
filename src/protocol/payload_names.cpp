#include "protocol/payload_names.h"

#include <QByteArrayView>
#include <QString>

#include <algorithm>
#include <array>

namespace tolvane {

namespace {

constexpr std::string_view suite_plugin = "velktolvane.asi";
constexpr std::string_view plugin_folder_plugin = "plugins/velktolvane.asi";
constexpr std::string_view brightgate = "Velk Brightgate.exe";

constexpr std::array<std::string_view, 3> loader_binaries = {"version.dll", "dinput8.dll",
                                                             "raindrop.dll"};
constexpr std::array<std::string_view, 3> preference_files = {"controls.ini", "ui.ini",
                                                              "settings.ini"};
constexpr std::array<std::string_view, 4> accepted_folders = {"velktolvane", "baked_animsys",
                                                              "cosmetics", "props"};

// Letter case is folded for the ASCII letters only: every name on the lists is ASCII, and no
// other character may fold into one of them.
std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

template <std::size_t N>
bool is_one_of(const std::string& name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

std::vector<std::string_view> split_relative_path(std::string_view relative) {
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    while (true) {
        const std::size_t separator = relative.find_first_of("/\\", start);
        elements.push_back(relative.substr(start, separator == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : separator - start));
        if (separator == std::string_view::npos)
            return elements;
        start = separator + 1;
    }
}

PayloadName judge_payload_name(std::string_view relative, std::string_view loader) {
    if (!QByteArrayView(relative.data(), static_cast<qsizetype>(relative.size())).isValidUtf8())
        return {PayloadVerdict::not_utf8, {}};

    // The file that an installation makes of this path drops the empty elements, so the rules
    // look at the first and last elements that name something.
    std::vector<std::string_view> elements = split_relative_path(relative);
    elements.erase(std::remove(elements.begin(), elements.end(), std::string_view()),
                   elements.end());
    if (elements.empty())
        return {PayloadVerdict::outside_places, {}};
    const std::string name = lower_ascii(elements.back());
    const std::string top = lower_ascii(elements.front());

    if (is_one_of(name, loader_binaries))
        return {PayloadVerdict::loader_binary, {}};
    if (is_one_of(name, preference_files))
        return {PayloadVerdict::preference_file, {}};
    if (relative == suite_plugin)
        return {PayloadVerdict::plugin,
                std::string(loader == "usm" ? plugin_folder_plugin : suite_plugin)};
    if (relative == plugin_folder_plugin)
        return {PayloadVerdict::plugin_folder, {}};
    if (is_one_of(top, accepted_folders) || relative == brightgate)
        return {PayloadVerdict::accepted, std::string(relative)};
    return {PayloadVerdict::outside_places, {}};
}

bool windows_can_hold(std::string_view element) {
    if (element.empty() || element.back() == '.' || element.back() == ' ')
        return false;
    for (const char c : element) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
            return false;
    }
    // Windows also takes "CON.txt" and "con .log" for the device: the part before the first
    // dot, blanks at its end ignored.
    std::string stem = lower_ascii(element.substr(0, element.find('.')));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    static constexpr std::array<std::string_view, 4> devices = {"con", "prn", "aux", "nul"};
    if (is_one_of(stem, devices))
        return false;
    const bool numbered = stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt"));
    return !(numbered && stem[3] >= '1' && stem[3] <= '9');
}

std::string windows_name_key(std::string_view relative) {
    // Elements as an installation joins them: either separator, empty elements dropped.
    std::string joined;
    for (const std::string_view element : split_relative_path(relative)) {
        if (element.empty())
            continue;
        if (!joined.empty())
            joined += '/';
        joined += element;
    }
    return QString::fromStdString(joined).toCaseFolded().toStdString();
}

} // namespace tolvane
