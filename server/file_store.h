#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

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
    // Removes stored bytes (when a publish fails after storing them, or a withdrawal leaves
    // them unnamed); the error when they are there and cannot be removed.
    virtual std::error_code remove(const std::string& sha256) = 0;
    // The file holding the bytes, for streaming; empty when the store lacks them or holds
    // other bytes under their name.
    virtual std::filesystem::path locate(const std::string& sha256) const = 0;
    // False when the store cannot be read at all (for the health check).
    virtual bool readable() const = 0;
};

// Files under ROOT/ab/abcdef… (the first two digits of the digest form the folder). The
// folder may be shared by several machines. New files are written to a temporary name in
// ROOT itself (".incoming-….part", so on the same file system) and renamed into place: a
// reader on any machine sees a whole file or none. Temporary files of a publish that was
// killed are removed by a later one once they are a day old.
//
// Before this object hands out a file for the first time it reads it whole and compares its
// SHA-256 with the name (a shared folder can be written by others), and again whenever the
// file's size or time changes.
class LocalFileStore final : public FileStore {
public:
    explicit LocalFileStore(std::filesystem::path root);

    StoredFile add(const std::filesystem::path& source) override;
    std::error_code remove(const std::string& sha256) override;
    std::filesystem::path locate(const std::string& sha256) const override;
    bool readable() const override;

private:
    // What a checked file looked like when its digest matched.
    struct Checked {
        std::uint64_t size = 0;
        std::filesystem::file_time_type modified;
    };
    std::filesystem::path path_of(const std::string& sha256) const;
    void remove_stale_incoming() const;

    std::filesystem::path root_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Checked> checked_;
};

// SHA-256, size and CRC-32 of a file, read in 65,536-byte blocks.
struct FileDigest {
    std::string sha256;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
};
FileDigest digest_file(const std::filesystem::path& file);

} // namespace tolvane::server
