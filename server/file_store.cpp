/*
 * Keeps files on disk under the SHA-256 of their contents and gives out a path only once the bytes
 * behind it have matched that name. Adding a file copies it to a temporary name while hashing,
 * because the final name is known only when the last byte has been read. Threads looking up files
 * share a mutex-guarded map of earlier checks, which spares a large file from being hashed again
 * while its size and time stay the same.
 */
#include "file_store.h"

#include "platform/crc32.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/sha256.h"

#include <QByteArray>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tolvane::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t block_size = 65536;

// Upper-case digits are refused, so a digest has one spelling, and text that passes holds no slash
// or dot that could lead a path out of the root.
bool is_digest(const std::string& text) {
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string random_name() {
    const auto bytes = platform::random_bytes(12);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()))
        .toHex()
        .toStdString();
}

// Removes a file when it leaves scope, unless released.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path)
        : path_(std::move(path)) {}
    ~RemoveOnExit() {
        // An empty path marks a released guard. Taking the error code keeps a failed removal from
        // throwing out of the destructor while another exception is on its way.
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    void release() { path_.clear(); }

private:
    fs::path path_;
};

} // namespace

FileDigest digest_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("Could not read " + file.string() + ".");
    platform::Sha256 hash;
    platform::Crc32 crc;
    std::vector<char> buffer(block_size);
    FileDigest digest;
    // The last read usually falls short and sets the fail flag, yet gcount() still tells what
    // arrived, so those bytes are hashed before the loop ends. A file of 70,000 bytes gives 65,536
    // and then 4,464.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        hash.update(buffer.data(), got);
        crc.update(buffer.data(), got);
        digest.size += got;
    }
    if (in.bad() || !in.eof())
        throw std::runtime_error("Could not read " + file.string() + ".");
    digest.sha256 = hash.final_hex();
    digest.crc32 = crc.value();
    return digest;
}

LocalFileStore::LocalFileStore(fs::path root)
    : root_(std::move(root)) {}

// The std::invalid_argument thrown here is not a std::runtime_error, so a handler for failed reads
// and writes does not catch it.
fs::path LocalFileStore::path_of(const std::string& sha256) const {
    if (!is_digest(sha256))
        throw std::invalid_argument("Not a SHA-256 digest.");
    return root_ / sha256.substr(0, 2) / sha256;
}

StoredFile LocalFileStore::add(const fs::path& source) {
    std::ifstream in(source, std::ios::binary);
    if (!in)
        throw std::runtime_error("Could not read " + source.string() + ".");

    fs::create_directories(root_);
    remove_stale_incoming();
    const fs::path staged = root_ / (".incoming-" + random_name() + ".part");
    // Declared before the output stream and so destroyed after it: on an early exit the file is
    // closed first and then removed.
    RemoveOnExit cleanup(staged);
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("Could not write into the file store.");

    platform::Sha256 hash;
    std::vector<char> buffer(block_size);
    StoredFile stored;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        hash.update(buffer.data(), got);
        out.write(buffer.data(), static_cast<std::streamsize>(got));
        stored.size += got;
        if (!out)
            throw std::runtime_error("Could not write into the file store.");
    }
    if (in.bad() || !in.eof())
        throw std::runtime_error("Could not read " + source.string() + ".");
    // Buffered bytes may fail to reach the file only at this point, so the stream is tested after
    // the close.
    out.flush();
    out.close();
    if (!out)
        throw std::runtime_error("Could not write into the file store.");
    stored.sha256 = hash.final_hex();

    const fs::path target = path_of(stored.sha256);
    std::error_code error;
    // The same bytes stored already: the staged copy goes. A stored copy that was damaged
    // since (it no longer matches its name) is replaced by this one.
    if (fs::is_regular_file(target, error) && fs::file_size(target, error) == stored.size) {
        // Equal sizes alone justify reading the whole stored copy. On the early return `added`
        // stays false.
        try {
            if (digest_file(target).sha256 == stored.sha256)
                return stored;
        } catch (const std::runtime_error&) {
            // unreadable: replaced below like a damaged copy
        }
    }
    // The bytes must be on disk before the database can name them.
    if (!platform::flush_file(staged))
        throw std::runtime_error("Could not flush the file " + staged.string() + ".");
    fs::create_directories(target.parent_path());
    // Replaces a damaged copy under the same name in one step. Until this succeeds the guard still
    // has to remove the staged file.
    fs::rename(staged, target, error);
    if (error)
        throw std::runtime_error("Could not move a file into the file store: " + error.message());
    cleanup.release();
    // The new name is an entry in the folder, which needs a flush of its own to survive a power
    // cut.
    if (!platform::flush_folder(target.parent_path()))
        throw std::runtime_error("Could not flush the folder " + target.parent_path().string() +
                                 ".");
    stored.added = true;
    return stored;
}

// Removing a digest that is not stored is no error. Its entry in checked_ may stay, since locate
// looks for the file before it consults the map.
std::error_code LocalFileStore::remove(const std::string& sha256) {
    std::error_code error;
    fs::remove(path_of(sha256), error);
    return error;
}

void LocalFileStore::remove_stale_incoming() const {
    constexpr auto stale_after = std::chrono::hours(24);
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(root_, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".incoming-") || !name.ends_with(".part"))
            continue;
        // Another machine may rename or remove its temporary file during the sweep; an entry whose
        // time cannot be read is passed over.
        std::error_code ignored;
        const auto modified = fs::last_write_time(entry.path(), ignored);
        if (!ignored && now - modified > stale_after)
            fs::remove(entry.path(), ignored);
    }
}

fs::path LocalFileStore::locate(const std::string& sha256) const {
    const fs::path path = path_of(sha256);
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return {};
    // Size and time are taken before hashing. If the file is replaced meanwhile, the recorded
    // values are those of the older file and the next call checks again.
    const std::uint64_t size = fs::file_size(path, error);
    if (error)
        return {};
    const fs::file_time_type modified = fs::last_write_time(path, error);
    if (error)
        return {};
    {
        const std::lock_guard lock(mutex_);
        const auto found = checked_.find(sha256);
        if (found != checked_.end() && found->second.size == size &&
            found->second.modified == modified)
            return path;
    }
    // Read outside the lock: a large file must not hold up the other threads' answers. Only
    // the digest that names the file is checked; the rest of what publishing records is not
    // needed here.
    try {
        if (platform::sha256_file(path) != sha256)
            return {};
    } catch (const std::runtime_error&) {
        return {};
    }
    const std::lock_guard lock(mutex_);
    checked_[sha256] = Checked{size, modified};
    return path;
}

// Opening the listing is the whole test: an empty folder passes, a missing one does not.
bool LocalFileStore::readable() const {
    std::error_code error;
    fs::directory_iterator listing(root_, error);
    return !error;
}

} // namespace tolvane::server
