#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <filesystem>
#include <string>
#include <utility>

namespace tolvane {

namespace path_text_detail {

// Narrow native paths hold the file-name encoding Qt uses for the platform, wide ones UTF-16.
inline QString text_from_native(const std::string& native) {
    return QFile::decodeName(QByteArray::fromStdString(native));
}
inline QString text_from_native(const std::wstring& native) {
    return QString::fromStdWString(native);
}
inline void native_from_text(const QString& text, std::string& native) {
    native = QFile::encodeName(text).toStdString();
}
inline void native_from_text(const QString& text, std::wstring& native) {
    native = text.toStdWString();
}

} // namespace path_text_detail

// Widget texts are QString, file-system paths std::filesystem::path. These convert between
// the two through the path's native form, so nothing is lost and nothing throws.
inline std::filesystem::path path_from_text(const QString& text) {
    std::filesystem::path::string_type native;
    path_text_detail::native_from_text(text, native);
    return std::filesystem::path(std::move(native));
}

inline QString text_from_path(const std::filesystem::path& path) {
    return path_text_detail::text_from_native(path.native());
}

} // namespace tolvane
