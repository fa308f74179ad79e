/*
 * Turns version text into three numbers, or into nothing when the text breaks the rule.
 */
#include "version.h"

#include <QRegularExpression>
#include <QString>

namespace tolvane::server {

std::optional<Version> parse_version(std::string_view text) {
    // Anchored at the very end: "$" alone would also accept a trailing line feed.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("(0|[1-9][0-9]{0,4})\\.(0|[1-9][0-9]{0,4})\\.(0|[1-9][0-9]{0,4})")));
    // The longest valid text, "65535.65535.65535", has 17 characters, so this only spares the
    // pattern long input.
    if (text.size() > 32)
        return std::nullopt;
    const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    const QRegularExpressionMatch match = pattern.match(value);
    if (!match.hasMatch())
        return std::nullopt;
    std::uint32_t parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        const unsigned number = match.capturedView(i + 1).toUInt();
        // The pattern lets five digits through: "1.70000.0" matches but is refused here. Five
        // digits cannot overflow the conversion.
        if (number > 65535)
            return std::nullopt;
        parts[i] = number;
    }
    return Version{parts[0], parts[1], parts[2]};
}

} // namespace tolvane::server
