#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tolvane::server {

struct StoredFile {
    std::string sha256;
    std::uint64_t size = 0;
    bool added = false; // false when the store already held these bytes
};

// The file contents the server hands out, addressed by their SHA-256 digest. The embedded
// implementation keeps them in a folder; an object store can stand in for it.
class FileStore {
public:
    virtual ~FileStore() = default;

    // Copies the file into the store in blocks, hashing it on the way. Throws
    // std::runtime_error when it cannot be read or stored.
    virtual StoredFile add(const std::filesystem::path& source) = 0;
    // Removes stored bytes again (used when a publish fails after storing them).
    virtual void remove(const std::string& sha256) = 0;
    // The file holding the bytes, for streaming; empty when the store lacks them.
    virtual std::filesystem::path locate(const std::string& sha256) const = 0;
};

// Files under ROOT/ab/abcdef… (the first two digits of the digest form the folder). New
// files are written to a temporary name in `staging` (on the same volume) and renamed into
// place, so a reader never sees a partial file.
class LocalFileStore final : public FileStore {
public:
    LocalFileStore(std::filesystem::path root, std::filesystem::path staging);

    StoredFile add(const std::filesystem::path& source) override;
    void remove(const std::string& sha256) override;
    std::filesystem::path locate(const std::string& sha256) const override;

private:
    std::filesystem::path path_of(const std::string& sha256) const;
    std::filesystem::path root_;
    std::filesystem::path staging_;
};

// SHA-256, size and CRC-32 of a file, read in 65,536-byte blocks.
struct FileDigest {
    std::string sha256;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
};
FileDigest digest_file(const std::filesystem::path& file);

} // namespace tolvane::server
