#pragma once

// ZIP archives for tests, written byte by byte so that a test can put in what no archiver
// would: names with "..", absolute or drive names, backslashes, names that are not UTF-8,
// symbolic links. Entries are stored without compression; "made by" is Unix, so the mode bits
// of each entry (a file, a folder or a link) are read by extractors that honour them.

#include <string>
#include <vector>

namespace velk_test {

struct ZipEntry {
    enum class Kind { file, folder, symlink };

    std::string name; // as stored, byte for byte
    std::string data; // a file's bytes, or a link's target
    Kind kind = Kind::file;
};

std::string make_zip(const std::vector<ZipEntry>& entries);

} // namespace velk_test
