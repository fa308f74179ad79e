/*
 * Builds the lists of keys offered for the menus and matches them with what the hotkey files hold.
 * The lists are display text; key identity comes from parse_key_name, which same_menu_key uses so
 * that two spellings of one key count as a clash.
 */
#include "hotkeys/menu_keys.h"

#include "hotkeys/key_names.h"

#include <QByteArray>

#include <optional>
#include <string>

namespace tolvane {

namespace {

QString text_of(std::string_view bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::optional<std::uint32_t> key_code_of(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return parse_key_name(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

} // namespace

QStringList menu_key_choices() {
    QStringList choices;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        choices << QString(QChar(letter));
    for (char digit = '0'; digit <= '9'; ++digit)
        choices << QString(QChar(digit));
    for (int number = 1; number <= 24; ++number)
        choices << QStringLiteral("F%1").arg(number);
    for (int digit = 0; digit <= 9; ++digit)
        choices << QStringLiteral("NumPad%1").arg(digit);
    choices << QStringLiteral("Insert") << QStringLiteral("Home") << QStringLiteral("End")
            << QStringLiteral("PageUp") << QStringLiteral("PageDown") << QStringLiteral("Space")
            << QStringLiteral("Tab") << QStringLiteral("Delete") << QStringLiteral("Up")
            << QStringLiteral("Down") << QStringLiteral("Left") << QStringLiteral("Right");
    return choices;
}

QStringList tolvane_menu_key_choices() {
    QStringList choices = menu_key_choices();
    for (const KeyNameRow& row : key_name_table) {
        const QString name = text_of(row.name);
        // Names are compared, not codes: "INSERT" is dropped because "Insert" is there, but
        // "ESCAPE" and "ESC" both enter the list although they share 0x1B.
        if (!choices.contains(name, Qt::CaseInsensitive))
            choices << name;
    }
    return choices;
}

int current_key_choice(const std::filesystem::path& game, const MenuHotkey& hotkey,
                       const QStringList& choices, bool canonical) {
    std::string value;
    // The empty new value makes this a read; the returned content is not needed.
    edit_hotkey_file(game, hotkey, value, {});
    // A value that names no key stays as written. Without canonical, "esc" would pick "ESC" in the
    // Tolvane list; with it, "ESCAPE".
    if (canonical)
        if (const auto code = parse_key_name(value))
            value = format_key_name(*code);

    const QString text = text_of(value);
    for (int index = 0; index < choices.size(); ++index)
        if (choices[index].compare(text, Qt::CaseInsensitive) == 0)
            return index;
    // Also reached when the key is in the file with nothing behind its '=', since value is then
    // empty and matches no choice.
    return static_cast<int>(choices.indexOf(text_of(hotkey.default_key_name)));
}

bool same_menu_key(const QString& first, const QString& second) {
    // Two empty optionals compare equal, and an empty one never equals a code.
    return key_code_of(first) == key_code_of(second);
}

} // namespace tolvane
