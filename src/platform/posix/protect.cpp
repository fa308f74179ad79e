/*
 * Seals a secret with AES-256-GCM under a 32-byte key kept in a file of the user's own, and opens
 * it again. Sealing reads that key and creates it when it is missing; opening only reads it, since
 * a newly drawn key could not open older bytes. Both directions take the description from the
 * caller: it is authenticated but not stored, so opening needs exactly the bytes used for sealing.
 * An empty key path means that no usable folder was found. Failures leave as std::runtime_error,
 * and the key and the opened text are held in SecretBytes, which overwrites its memory before
 * giving it up.
 */
#include "platform/protect.h"

#include "platform/posix/descriptor.h"
#include "platform/random.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::platform {

namespace {

namespace fs = std::filesystem;
using posix::Descriptor;
using posix::open_descriptor;

// Sealed bytes: the format byte, the nonce, the cipher text (as long as the plain text) and
// the authentication tag. AES-256-GCM; the description is the associated data.
constexpr std::uint8_t format_aes_256_gcm = 1;
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// 1 + 12 + 16 = 29. A 5-byte text seals to 34 bytes: format at 0, nonce at 1 to 12, cipher text at
// 13 to 17, tag at 18 to 33.
constexpr std::size_t overhead = 1 + nonce_size + tag_size;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context)
        fail("The sign-in could not be protected.");
    return context;
}

// OpenSSL takes these lengths as int, so a size above INT_MAX is refused here instead of being
// narrowed to a wrong or negative value.
int length_of(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX))
        fail("The secret is too large to protect.");
    return static_cast<int>(size);
}

// A single read may deliver less than asked, so this goes on from where the last one stopped. The
// end of the file before `size` bytes counts as failure.
bool read_fully(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, into + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool write_fully(int fd, const std::uint8_t* from, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, from + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        // A write that takes nothing counts as failure too; otherwise the loop could spin without
        // progress.
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Only a file that does not exist is `missing`. Every other obstacle throws, so protect_token
// never goes on to create a key over one that is there but unusable.
enum class KeyRead { found, missing };

// Reads the key when the file exists. A key is used only when it is a regular file of exactly
// the key's size that belongs to this user and that nobody else may read or change: anything
// else means the key may be known to someone else, or is not ours.
KeyRead read_key(const fs::path& key_file, SecretBytes& key) {
    // O_NOFOLLOW makes a link under the key's name fail to open with an error other than ENOENT,
    // so it ends in the exception below.
    Descriptor file = open_descriptor(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!file.valid()) {
        if (errno == ENOENT)
            return KeyRead::missing;
        fail("The sign-in key " + key_file.string() + " cannot be read.");
    }
    struct stat status {};
    // The checks ask the open descriptor, not the path, so they describe the very file that is
    // read afterwards. Mode 0600 has no group or other bits and passes; 0640 leaves 0040 and is
    // refused.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0 ||
        status.st_size != static_cast<off_t>(key_size))
        fail("The sign-in key " + key_file.string() + " is not a private key file of this user.");
    key = SecretBytes(key_size);
    if (!read_fully(file.get(), key.data(), key_size))
        fail("The sign-in key " + key_file.string() + " cannot be read.");
    return KeyRead::found;
}

// Makes the folders up to `folder` that do not exist yet, each private to the user; folders
// that exist already are left as they are.
void make_private_folders(const fs::path& folder) {
    // With an error code is_directory does not throw; a folder that cannot be examined counts as
    // absent, and mkdir then decides. If only /a exists, /a/b/c recurses up to /a, then makes /a/b
    // and /a/b/c on the way back.
    std::error_code error;
    if (folder.empty() || fs::is_directory(folder, error))
        return;
    make_private_folders(folder.parent_path());
    // EEXIST is accepted because another process may create the folder between the check and this
    // call.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        fail("The folder " + folder.string() + " cannot be created.");
}

// Flushes the folder so that the new name in it survives a crash. The result is ignored: the key
// is already in place and usable by then.
void sync_folder(const fs::path& folder) {
    const Descriptor handle = open_descriptor(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle.valid())
        ::fsync(handle.get());
}

// Puts a fresh key in place without ever showing a half-written or replaced one: the key is
// written to a private file of its own, which is then linked under the key's name. Linking
// fails when the name exists, so a key another process put there first is kept and used.
void create_key(const fs::path& key_file, SecretBytes& key) {
    const fs::path folder = key_file.parent_path();
    make_private_folders(folder);
    // The staging file shares the key's folder because a hard link cannot cross file systems.
    // mkostemp replaces the X's in this very string, which afterwards names the real file.
    std::string staging = (folder / ".session.key.XXXXXX").string();
    Descriptor file(::mkostemp(staging.data(), O_CLOEXEC)); // mode 0600
    if (!file.valid())
        fail("The sign-in key cannot be created in " + folder.string() + ".");
    // Removes the staging name on every way out, exceptions included. After a successful link the
    // key keeps its own name for the same file. It refers to `staging`, so it must be declared
    // after it.
    struct Unlink {
        const std::string& path;
        ~Unlink() { ::unlink(path.c_str()); }
    } remove_staging{staging};

    // random_bytes returns an ordinary vector, which would leave the key behind in freed memory;
    // hence the copy into SecretBytes and the explicit overwrite.
    std::vector<std::uint8_t> fresh = random_bytes(key_size);
    SecretBytes drawn(key_size);
    std::copy(fresh.begin(), fresh.end(), drawn.data());
    OPENSSL_cleanse(fresh.data(), fresh.size());
    // Contents are flushed before the link below gives them the key's name, so that name should
    // not turn up after a crash on an incomplete file. close is checked because it can still
    // report a write error.
    if (::fchmod(file.get(), 0600) != 0 || !write_fully(file.get(), drawn.data(), key_size) ||
        ::fsync(file.get()) != 0 || !file.close())
        fail("The sign-in key cannot be written in " + folder.string() + ".");
    if (::link(staging.c_str(), key_file.c_str()) != 0) {
        // The other process's key must pass the same checks, or read_key throws. If it has
        // vanished again, the failure below is reported.
        if (errno == EEXIST && read_key(key_file, key) == KeyRead::found)
            return;
        fail("The sign-in key " + key_file.string() + " cannot be created.");
    }
    sync_folder(folder);
    key = std::move(drawn);
}

SecretBytes existing_key(const fs::path& key_file) {
    SecretBytes key;
    if (read_key(key_file, key) == KeyRead::missing)
        fail("There is no sign-in key " + key_file.string() + ".");
    return key;
}

// Only absolute paths count, as a relative one would change with the working folder. The fallback
// looks up the effective user, the same one read_key expects as the key's owner.
fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return home;
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/')
        return entry->pw_dir;
    return {};
}

} // namespace

SecretBytes::SecretBytes(std::size_t size)
    : bytes_(size) {}

SecretBytes::~SecretBytes() {
    wipe();
}

// The old bytes are overwritten before their buffer is replaced. Clearing `other` leaves its
// destructor nothing to wipe.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void SecretBytes::wipe() noexcept {
    if (!bytes_.empty())
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// A relative or unset XDG_CONFIG_HOME falls back to .config in the home folder. With neither, the
// empty path makes protect_token and unprotect_token throw.
fs::path user_key_file() {
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        config = xdg;
    else if (const fs::path home = home_folder(); !home.empty())
        config = home / ".config";
    else
        return {};
    return config / "Velk" / "session.key";
}

std::vector<std::uint8_t> protect_token(std::string_view plain, std::string_view description,
                                        const fs::path& key_file) {
    if (key_file.empty())
        fail("There is no folder for the sign-in key.");
    SecretBytes key;
    if (read_key(key_file, key) == KeyRead::missing)
        create_key(key_file, key);

    const int plain_length = length_of(plain.size());
    const int description_length = length_of(description.size());
    std::vector<std::uint8_t> sealed(overhead + plain.size());
    sealed[0] = format_aes_256_gcm;
    // GCM must never use one nonce twice under the same key, so each sealing draws a new one and
    // stores it in the result for opening.
    const std::vector<std::uint8_t> nonce = random_bytes(nonce_size);
    std::copy(nonce.begin(), nonce.end(), sealed.begin() + 1);
    std::uint8_t* cipher_text = sealed.data() + 1 + nonce_size;

    const CipherContext context = new_context();
    int written = 0;
    int final_written = 0;
    // The nonce length must be set before key and nonce are given. The update without an output
    // buffer feeds in the description; the next one overwrites `written` with the cipher text's
    // length. GCM adds no padding, so the total must equal the plain length, and the tag can be
    // fetched only after the final call.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), sealed.data() + 1) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &written,
                          reinterpret_cast<const unsigned char*>(description.data()),
                          description_length) != 1 ||
        EVP_EncryptUpdate(context.get(), cipher_text, &written,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          plain_length) != 1 ||
        EVP_EncryptFinal_ex(context.get(), cipher_text + written, &final_written) != 1 ||
        written + final_written != plain_length ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                            cipher_text + plain.size()) != 1)
        fail("The sign-in could not be protected.");
    return sealed;
}

std::vector<std::uint8_t> protect_token(std::string_view plain, std::string_view description) {
    return protect_token(plain, description, user_key_file());
}

SecretBytes unprotect_token(std::span<const std::uint8_t> sealed, std::string_view description,
                            const fs::path& key_file) {
    // The shortest valid input is 29 bytes, an empty text. Checking this first keeps the
    // subtraction below from wrapping; 34 bytes give a text of 5.
    if (sealed.size() < overhead || sealed[0] != format_aes_256_gcm)
        fail("These are not protected sign-in bytes.");
    if (key_file.empty())
        fail("There is no folder for the sign-in key.");
    SecretBytes key = existing_key(key_file);

    const std::size_t plain_size = sealed.size() - overhead;
    const int plain_length = length_of(plain_size);
    const int description_length = length_of(description.size());
    const std::uint8_t* nonce = sealed.data() + 1;
    const std::uint8_t* cipher_text = nonce + nonce_size;
    std::array<std::uint8_t, tag_size> tag{};
    std::copy(cipher_text + plain_size, cipher_text + plain_size + tag_size, tag.begin());

    // One byte more than the text, so that an empty text still has a buffer to point at.
    SecretBytes plain(plain_size + 1);
    const CipherContext context = new_context();
    int written = 0;
    int final_written = 0;
    // The tag is compared in the final call, so it has to be set before that. Until then the
    // decrypted bytes are unauthenticated, and none of them leave this function unless `opened` is
    // true.
    const bool opened =
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size),
                            nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &written,
                          reinterpret_cast<const unsigned char*>(description.data()),
                          description_length) == 1 &&
        EVP_DecryptUpdate(context.get(), plain.data(), &written, cipher_text, plain_length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), plain.data() + written, &final_written) == 1 &&
        written + final_written == plain_length;
    // A different key, a different description and altered bytes all end here and cannot be told
    // apart.
    if (!opened)
        fail("The protected sign-in cannot be opened with this user's key.");

    SecretBytes exact(plain_size);
    std::copy(plain.data(), plain.data() + plain_size, exact.data());
    return exact;
}

SecretBytes unprotect_token(std::span<const std::uint8_t> sealed, std::string_view description) {
    return unprotect_token(sealed, description, user_key_file());
}

} // namespace tolvane::platform
