#include "platform/protect.h"

#include "platform/win32/handles.h"

#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <wincrypt.h>

// Windows keeps each user's data-protection key itself, reachable only through that user's
// logon, so there is no key file here to make, read or check: a key file names nothing on this
// system, and user_key_file() is empty. The sealed bytes are the system's own protected-data
// blob, made for the current user with no user interface and no extra entropy, the description
// kept in it as its data description.

namespace tolvane::platform {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
    set_last_error(::GetLastError());
    throw std::runtime_error(what);
}

constexpr const char* not_protected = "The sign-in could not be protected.";
constexpr const char* not_opened = "The protected sign-in cannot be opened with this user's key.";

// The description as the system keeps it, when it can be kept exactly. A NUL would end the
// stored text early, and bytes that are not UTF-8 would all turn into the same replacement
// character, so two different descriptions would open each other's bytes.
std::optional<std::wstring> exact_wide(std::string_view text) {
    if (text.empty())
        return std::wstring();
    if (text.find('\0') != std::string_view::npos || text.size() > INT_MAX)
        return std::nullopt;
    const int size = static_cast<int>(text.size());
    const int units =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (units <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                              units) != units)
        return std::nullopt;
    return wide;
}

DWORD length_of(std::size_t size, const char* failure) {
    if (size > MAXDWORD) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        fail(failure);
    }
    return static_cast<DWORD>(size);
}

// Memory the system handed out with LocalAlloc, wiped first when it held a secret.
class LocalMemory {
public:
    LocalMemory(void* memory, std::size_t secret_size) noexcept
        : memory_(memory)
        , secret_size_(secret_size) {}
    ~LocalMemory() {
        if (memory_ == nullptr)
            return;
        if (secret_size_ > 0)
            ::SecureZeroMemory(memory_, secret_size_);
        ::LocalFree(memory_);
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

private:
    void* memory_;
    std::size_t secret_size_;
};

} // namespace

// The rest of SecretBytes is the same on every system (secret_bytes.cpp).
void SecretBytes::wipe() noexcept {
    if (!bytes_.empty())
        ::SecureZeroMemory(bytes_.data(), bytes_.size());
}

fs::path user_key_file() {
    return {};
}

std::vector<std::uint8_t> protect_token(std::string_view plain, std::string_view description,
                                        const fs::path& /*key_file: none on this system*/) {
    const std::optional<std::wstring> text = exact_wide(description);
    if (!text) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        fail(not_protected);
    }
    // The call reads the plain text only, whatever its parameter's type says; an empty text
    // still needs somewhere to point.
    static BYTE nothing = 0;
    DATA_BLOB in{length_of(plain.size(), not_protected),
                 plain.empty() ? &nothing
                               : reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, text->c_str(), nullptr, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out))
        fail(not_protected);
    const LocalMemory sealed(out.pbData, 0);
    return std::vector<std::uint8_t>(out.pbData, out.pbData + out.cbData);
}

std::vector<std::uint8_t> protect_token(std::string_view plain, std::string_view description) {
    return protect_token(plain, description, user_key_file());
}

SecretBytes unprotect_token(std::span<const std::uint8_t> sealed, std::string_view description,
                            const fs::path& /*key_file: none on this system*/) {
    if (sealed.empty()) {
        ::SetLastError(ERROR_INVALID_DATA);
        fail("These are not protected sign-in bytes.");
    }
    DATA_BLOB in{length_of(sealed.size(), not_opened),
                 const_cast<BYTE*>(static_cast<const BYTE*>(sealed.data()))};
    LPWSTR stored_description = nullptr;
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, &stored_description, nullptr, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &out))
        fail(not_opened);
    const LocalMemory plain(out.pbData, out.cbData);
    const LocalMemory kept_description(stored_description, 0);

    // The system opens bytes whatever description they carry; binding them to one is ours.
    const std::optional<std::wstring> expected = exact_wide(description);
    const std::wstring_view stored =
        stored_description != nullptr ? std::wstring_view(stored_description) : std::wstring_view();
    if (!expected || stored != *expected) {
        ::SetLastError(ERROR_INVALID_DATA);
        fail(not_opened);
    }
    SecretBytes exact(out.cbData);
    if (out.cbData > 0)
        std::copy(out.pbData, out.pbData + out.cbData, exact.data());
    return exact;
}

SecretBytes unprotect_token(std::span<const std::uint8_t> sealed, std::string_view description) {
    return unprotect_token(sealed, description, user_key_file());
}

} // namespace tolvane::platform
