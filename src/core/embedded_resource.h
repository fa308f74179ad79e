#pragma once

#include <QByteArray>

#include <cstddef>
#include <span>

namespace tolvane {

// The bytes of one numbered resource compiled into the launcher, in place: nothing is copied
// and the bytes stay valid until the program ends. Throws std::runtime_error
// "Bundled installer file is missing." when the build has no such resource and
// "Could not read bundled installer file." when it cannot be read in place.
std::span<const std::byte> load_embedded_resource(int number);

// The same bytes wrapped in a QByteArray that does not own them, for Qt readers.
QByteArray embedded_resource_bytes(int number);

} // namespace tolvane
