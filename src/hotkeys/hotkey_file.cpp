/*
 * Reads and rewrites one key of an INI file by byte offset, so that comments, spacing and
 * unrelated settings survive an edit. edit_hotkey_content parses text in memory, edit_hotkey_file
 * feeds it a file from the game folder after the link check, and save_menu_hotkeys does that for
 * both menus, stages the results and hands them to one transaction. Reading and editing share this
 * path: with an empty new value the call is a read, and the answer is in current_value.
 */
#include "hotkeys/hotkey_file.h"

#include "core/fs.h"
#include "install/install_path.h"
#include "install/transaction.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/fs.h"

#include <QByteArray>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tolvane {

const MenuHotkey tolvane_menu_hotkey{"velktolvane/controls.ini", "EmoteMenu", "N"};
const MenuHotkey harbrook_menu_hotkey{"velksuite.ini", "ManagerMenu", "L"};

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view hotkeys_header = "[HOTKEYS]";
constexpr std::string_view written_header = "[Hotkeys]";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Where the value that counts lies in the content.
struct ValuePlace {
    std::size_t start = 0;
    std::size_t length = 0;
};

} // namespace

// One pass over the lines notes where the value lies, and the content is then copied around that
// place. The scan does not stop at the first match, so a later one overwrites both current_value
// and place.
std::string edit_hotkey_content(std::string_view content, const MenuHotkey& hotkey,
                                std::string& current_value, std::string_view new_value) {
    current_value = hotkey.default_key_name;
    std::optional<ValuePlace> place;
    bool in_hotkeys = false;

    // The mark is not a blank, so trimmed would leave it in front of a "[Hotkeys]" on the first
    // line and that header would not be recognised.
    std::size_t line_start = content.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
    while (line_start < content.size()) {
        std::size_t line_end = content.find('\n', line_start);
        if (line_end == std::string_view::npos)
            line_end = content.size();
        std::string_view line = content.substr(line_start, line_end - line_start);
        // Cut before the header and the key are looked at: "EmoteMenu=K ; note" gives K, a
        // commented-out key is not found, and the note itself stays in the content.
        line = line.substr(0, line.find_first_of(";#"));

        const std::string_view text = trimmed(line);
        // Any line that starts with '[' decides anew, so another section's header ends the hotkeys
        // section, and a second "[Hotkeys]" resumes it.
        if (text.starts_with('['))
            in_hotkeys = platform::equal_ignoring_ascii_case(text, hotkeys_header);

        const std::size_t equals = line.find('=');
        if (in_hotkeys && equals != std::string_view::npos &&
            platform::equal_ignoring_ascii_case(trimmed(line.substr(0, equals)), hotkey.key)) {
            const std::string_view after = line.substr(equals + 1);
            const std::string_view value = trimmed(after);
            std::size_t offset = 0;
            if (value.empty()) {
                // Nothing to replace: the new value goes behind the '=' and its blanks.
                while (offset < after.size() && (after[offset] == ' ' || after[offset] == '\t'))
                    ++offset;
            } else {
                // value is a view into after, so the distance between their pointers is the number
                // of blanks trimmed from the front.
                offset = static_cast<std::size_t>(value.data() - after.data());
            }
            current_value = std::string(value);
            // In "[Hotkeys]\nEmoteMenu = N\n" the line starts at 10, its '=' is at 10 within the
            // line and one blank follows: 10 + 10 + 1 + 1 = 22, the position of the N, with length
            // 1.
            place = ValuePlace{line_start + equals + 1 + offset, value.size()};
        }
        line_start = line_end + 1;
    }

    if (new_value.empty())
        return std::string(content);

    std::string result;
    // A place of length 0, from a key without a value, makes this a plain insertion.
    if (place) {
        result.reserve(content.size() - place->length + new_value.size());
        result.append(content.substr(0, place->start));
        result.append(new_value);
        result.append(content.substr(place->start + place->length));
    } else {
        // Content without any line break, an empty file included, gets "\r\n", and so does content
        // that mixes both endings.
        const bool lf_only = content.find('\n') != std::string_view::npos &&
                             content.find("\r\n") == std::string_view::npos;
        const std::string_view newline = lf_only ? "\n" : "\r\n";
        result.reserve(content.size() + 2 * newline.size() + written_header.size() +
                       hotkey.key.size() + 1 + new_value.size() + newline.size());
        result.append(content);
        // Without this the header would be glued to an unfinished last line and not be seen as a
        // header.
        if (!content.empty() && !content.ends_with('\n'))
            result.append(newline);
        result.append(written_header).append(newline);
        result.append(hotkey.key).append("=").append(new_value).append(newline);
    }
    if (result.size() > hotkey_file_limit)
        throw std::runtime_error("The hotkey file exceeds the runtime size limit.");
    return result;
}

std::string edit_hotkey_file(const std::filesystem::path& game, const MenuHotkey& hotkey,
                             std::string& current_value, std::string_view new_value) {
    check_no_links(game, hotkey.relative_path);
    const std::filesystem::path file = join_install_path(game, hotkey.relative_path);
    std::string content;
    if (platform::file_attributes(file)) {
        const std::vector<std::uint8_t> bytes = read_whole_file(file, hotkey_file_limit);
        content.assign(bytes.begin(), bytes.end());
    } else {
        // Only a file that is not there reads as empty. One that cannot be examined may well
        // be there, and saving an empty reading would replace the user's other settings.
        const std::uint32_t code = platform::last_error();
        check_win32(code == platform::windows_error::file_not_found ||
                        code == platform::windows_error::path_not_found,
                    "Cannot read file");
    }
    return edit_hotkey_content(content, hotkey, current_value, new_value);
}

void save_menu_hotkeys(const std::filesystem::path& game, const QString& tolvane_menu_name,
                       const QString& harbrook_menu_name) {
    // Declared first so that it goes last: the transaction is done with the staged files
    // (committed, or rolled back when something failed) before they are deleted.
    const TemporaryFolder staging;
    SetupTransaction transaction(game);
    const std::pair<const MenuHotkey&, const QString&> choices[] = {
        {tolvane_menu_hotkey, tolvane_menu_name},
        {harbrook_menu_hotkey, harbrook_menu_name},
    };
    // Both files are edited and staged before either is installed, and installed together:
    // their flushes are shared, and a file that cannot be edited leaves both untouched.
    std::vector<PayloadFile> files;
    for (const auto& [hotkey, name] : choices) {
        // Kept in a variable because the string_view below points into it. An empty name counts as
        // no new value and leaves that file's content as it was.
        const QByteArray value = name.toLatin1();
        std::string current_value;
        const std::string content = edit_hotkey_file(
            game, hotkey, current_value,
            std::string_view(value.constData(), static_cast<std::size_t>(value.size())));
        // The staged copy keeps its relative path, so the two files cannot collide in the one
        // staging folder.
        const std::filesystem::path staged =
            join_install_path(staging.path(), hotkey.relative_path);
        write_whole_file(staged, content);
        files.push_back({staged, hotkey.relative_path});
    }
    transaction.install_files(files);
    transaction.commit();
}

} // namespace tolvane
