#pragma once

#include "core/result.h"
#include "net/server_api.h"
#include "protocol/records.h"

#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// The maker's companion products: the Harbrook mod manager, which Tolvane requires, and the
// Varidel colour presets in their Standard and Plus editions. Each arrives as a ZIP that holds
// one ASI plugin, placed where the game folder's loader looks for plugins, and data files
// below its own folder in "velk-mods/".

// The plugin file a product brings ("velk_manager.asi" for "mod-manager", "velk_colors.asi"
// for "varidel" and "varidel-plus"), or an empty path for a product that cannot be installed.
std::filesystem::path product_plugin_file(const QString& id);

// The product with exactly this id and the greatest version, compared segment by segment as
// numbers (1.10 is after 1.9); among equal versions the first in the list. Nothing when the
// list has none.
std::optional<Product> find_latest_product(const std::vector<Product>& products, const QString& id);

// Installs one product into the game folder: downloads and verifies its ZIP, unpacks it in a
// temporary folder, tests every entry against the product's allow-list, and installs it in a
// SetupTransaction under the game folder's lock. Moves the product's plugin from the place the
// loader does not use into the backup. Reports "Verifying …", "Extracting …" and "Installing …"
// with the product's label through the feedback. Throws std::runtime_error with the user's text
// (launcher_http::HttpError for a refused request); a failure leaves the game folder as it was.
void install_product(const Product& product, const std::filesystem::path& game,
                     const std::string& token, const TransferFeedback& feedback,
                     const std::u16string& base_url = default_server_base_url());

// Brings the Harbrook mod manager to the newest version in the list; throws "The required Velk
// Harbrook is unavailable. Refresh and try again." when the list has none.
void ensure_harbrook(const std::vector<Product>& products, const std::filesystem::path& game,
                     const std::string& token, const TransferFeedback& feedback,
                     const std::u16string& base_url = default_server_base_url());

// The Varidel edition an installed "velk_colors.asi" belongs to, told by the marker its bytes
// carry: "varidel" (Standard), "varidel-plus" (Plus), or empty when it cannot be told (no file,
// larger than 64 MiB, both markers or neither, or the marker of an edition that is not ours).
QString detect_varidel_edition(const std::filesystem::path& plugin);

// What the task that installs one product works on: copies of the product list the choice was
// made from, the choice, the game folder and the sign-in.
struct ProductInstallRequest {
    std::vector<Product> products;
    Product product;
    std::filesystem::path game;
    std::string token; // empty when signed out
};

// The product install task: a Varidel edition needs Harbrook, which is first brought up to date
// from the list; then the product is installed and the status text is "Installed <label>.".
// Failures propagate for the task machinery to report.
void run_install_product(Result& result, const ProductInstallRequest& request,
                         const TransferFeedback& feedback,
                         const std::u16string& base_url = default_server_base_url());

} // namespace tolvane
