#include "core/embedded_resource.h"

#include <QFileInfo>
#include <QResource>
#include <QString>

#include <stdexcept>

namespace tolvane {

std::span<const std::byte> load_embedded_resource(int number) {
    const QString name = QStringLiteral(":/res/%1").arg(number);
    const QResource resource(name);
    // A folder (such as the icon group) is not a resource that has bytes.
    if (!resource.isValid() || QFileInfo(name).isDir())
        throw std::runtime_error("Bundled installer file is missing.");
    // Resources are built uncompressed so that they can be used where they lie; a compressed
    // one would need a copy that outlives this call.
    if (resource.compressionAlgorithm() != QResource::NoCompression || resource.data() == nullptr ||
        resource.size() < 0)
        throw std::runtime_error("Could not read bundled installer file.");
    return {reinterpret_cast<const std::byte*>(resource.data()),
            static_cast<std::size_t>(resource.size())};
}

QByteArray embedded_resource_bytes(int number) {
    const auto bytes = load_embedded_resource(number);
    return QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<qsizetype>(bytes.size()));
}

} // namespace tolvane
