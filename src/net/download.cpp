#include "net/download.h"

#include "core/fs.h"
#include "core/path_text.h"
#include "net/launcher_http.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/sha256.h"

#include <QDir>

#include <stdexcept>
#include <system_error>

namespace tolvane {

namespace {

constexpr const char* no_temporary_folder = "Could not create a temporary download folder.";

// A folder ".velk-XXXXXX" inside another, removed with everything in it when the owner leaves
// its scope. Being beside the destination keeps the final move a rename on one volume.
class SiblingWorkFolder {
public:
    explicit SiblingWorkFolder(const std::filesystem::path& parent) {
        static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        constexpr std::size_t alphabet_size = sizeof alphabet - 1;
        // Each name is new with overwhelming likelihood; a few more tries cover a folder that
        // is full of earlier leftovers.
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = ".velk-";
            // 252 is the largest multiple of 36 below 256, so every letter is equally likely.
            for (const std::uint8_t byte : platform::random_bytes(32)) {
                if (byte < 252 && name.size() < 12)
                    name += alphabet[byte % alphabet_size];
            }
            if (name.size() < 12)
                continue;
            std::error_code error;
            const std::filesystem::path candidate = parent / name;
            if (std::filesystem::create_directory(to_long_path(candidate), error)) {
                path_ = candidate;
                return;
            }
            if (error && error != std::errc::file_exists)
                break;
        }
        throw std::runtime_error(no_temporary_folder);
    }
    ~SiblingWorkFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(to_long_path(path_), ignored);
    }
    SiblingWorkFolder(const SiblingWorkFolder&) = delete;
    SiblingWorkFolder& operator=(const SiblingWorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace

void download_verified_product(const Product& product, const std::string& token,
                               const std::filesystem::path& target,
                               const TransferFeedback& feedback, const std::u16string& base_url) {
    launcher_http::request(base_url, product.download_path.toStdU16String(), token, std::nullopt,
                           target, static_cast<std::uint64_t>(product.size), feedback.progress);
    if (feedback.phase)
        feedback.phase(QStringLiteral("Verifying ") + product.label + QChar(0x2026));
    if (platform::sha256_file(to_long_path(target)) != product.sha256)
        throw std::runtime_error("The product ZIP failed checksum verification.");
}

void run_save_product(Result& result, const SaveProductRequest& request,
                      const TransferFeedback& feedback, const std::u16string& base_url) {
    std::error_code error;
    const std::filesystem::path destination = std::filesystem::absolute(request.destination, error);
    if (error)
        throw std::runtime_error(no_temporary_folder);
    const SiblingWorkFolder work(destination.parent_path());
    const std::filesystem::path download = work.path() / "download.zip";
    download_verified_product(request.product, request.token, download, feedback, base_url);
    // A plain rename, as saving any file goes: the ZIP is the player's copy, not a game file,
    // and a large one is not held up by a flush of its whole content.
    if (!platform::rename_file(to_long_path(download), to_long_path(destination),
                               platform::MoveMode::replace_existing))
        throw std::runtime_error("Could not save the verified ZIP.");
    result.message =
        QStringLiteral("Saved ") + QDir::toNativeSeparators(text_from_path(destination));
}

} // namespace tolvane
