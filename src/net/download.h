#pragma once

#include "core/result.h"
#include "net/server_api.h"

#include <filesystem>
#include <string>

namespace tolvane {

// Downloads the product's archive into target (created or replaced) and checks it against the
// product's published digest. Reports "Verifying <label>…" through the feedback's phase between
// the download and the check. Throws the transport's errors, "Could not verify the download."
// or "The product ZIP failed checksum verification."; the file is left for the caller, who
// owns its folder.
void download_verified_product(const Product& product, const std::string& token,
                               const std::filesystem::path& target,
                               const TransferFeedback& feedback,
                               const std::u16string& base_url = default_server_base_url());

// What the task that saves a verified product ZIP works on: copies of the choice made.
struct SaveProductRequest {
    Product product;
    std::filesystem::path destination; // the file the user chose
    std::string token;                 // empty when signed out
};

// The save task: downloads and verifies the product in a temporary folder beside the
// destination, then moves the verified file onto the destination, replacing one that is there.
// The destination is touched only by that move, and the temporary folder is removed on every
// path. Throws "Could not create a temporary download folder." (before anything is
// requested), the download's errors, or "Could not save the verified ZIP.".
void run_save_product(Result& result, const SaveProductRequest& request,
                      const TransferFeedback& feedback,
                      const std::u16string& base_url = default_server_base_url());

} // namespace tolvane
