#pragma once

// Which mod loader the game folder holds, told from the version resources of the loader DLLs
// alone (they are never loaded), and the one-line status the window and the install tasks use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The loader DLL names a game folder may hold, in the order they are examined.
inline constexpr const char* loader_module_names[] = {
    "version.dll", "dinput8.dll",  "winmm.dll",     "dxgi.dll",      "d3d11.dll",
    "d3d12.dll",   "opengl32.dll", "ReShade64.dll", "ReShade32.dll", "ReShade.dll"};

// The facts of one module file; empty strings and zeros where its version resource has none.
struct FileVersionInfo {
    std::u16string product_name;
    std::u16string file_description;
    std::uint32_t major = 0; // high word of the fixed file version's most significant half
    std::uint32_t minor = 0; // its low word
    std::uint32_t build = 0; // high word of the least significant half

    bool operator==(const FileVersionInfo&) const = default;
};

enum ModuleKind : int { module_other = 0, module_usm = 1, module_raindrop = 2 };

struct LoaderDetection {
    std::vector<std::filesystem::path> usm_modules;      // relative to the game folder
    std::vector<std::filesystem::path> raindrop_modules; // relative to the game folder
    bool usm_current = false;                            // some USM module has version 2 or later
    bool raindrop_current = false; // some Raindrop module has version 1.0.4 to 1.0.x or 1.4+
};

struct LoaderStatus {
    std::optional<std::string> loader; // "usm" or "raindrop" when a usable loader is installed
    std::string message;               // the status line (UTF-8)
    bool offer_downloads = false;      // the window adds links to the loader downloads
};

// The version facts of a raw version block: the fixed file version, and ProductName and
// FileDescription from the first translation that has them, trying the block's own
// translations (the last listed first), then 0409/1200, then 0000/1200.
FileVersionInfo file_version_info_from_block(std::span<const std::uint8_t> block);

// The same for a module file. Any failure gives the empty record; never throws.
FileVersionInfo read_file_version_info(const std::filesystem::path& path);

// 1 (USM) for the product "Universal Snowdrop Modloader", 2 (Raindrop) for the product
// "Raindrop" whose description mentions Snowdrop, 0 otherwise; both compared without case.
ModuleKind classify_module(const FileVersionInfo& info);

// Examines every candidate module of the game folder. Unreadable or malformed modules count
// as kind 0; never throws.
LoaderDetection detect_loaders(const std::filesystem::path& game);

// True when USM itself, its plugin loading or the Tolvane plugin is switched off in the INI
// file beside any USM module (a missing file or key counts as on).
bool usm_plugin_disabled(const std::filesystem::path& game, const LoaderDetection& detection);

// Whether an INI value means "on": "true" or "1", without case, up to the first blank, tab,
// line end, '#' or ';'.
bool ini_value_is_true(std::string_view value);

// The loader line of the game folder. Never throws.
LoaderStatus loader_status(const std::filesystem::path& game);

} // namespace tolvane
