#include "protocol/version.h"

#include <QRegularExpression>
#include <QString>

#include <stdexcept>

namespace tolvane {

namespace {

const char* const invalid_version = "Invalid launcher update version.";

QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

Version parse_version(std::string_view text) {
    static const QRegularExpression pattern(
        QStringLiteral("^(0|[1-9][0-9]{0,4})\\.(0|[1-9][0-9]{0,4})\\.(0|[1-9][0-9]{0,4})$"));
    const QRegularExpressionMatch match = pattern.match(text_of(text));
    if (!match.hasMatch())
        throw std::runtime_error(invalid_version);
    Version version;
    std::uint32_t* const parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        const uint component = match.captured(i + 1).toUInt();
        if (component > 65535)
            throw std::runtime_error(invalid_version);
        *parts[i] = component;
    }
    return version;
}

} // namespace tolvane
