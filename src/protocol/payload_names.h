#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The naming rules of a release's payload: which relative names a release may carry for the
// game folder and where each goes. The launcher's payload walk and the server's publish check
// both decide with judge_payload_name, so a release the server publishes is one every launcher
// installs. Walking folders, links and the wording of refusals stay with each side.

// The elements of a relative path (UTF-8), split at "/" and "\" alike, in the order written.
// Empty elements (a doubled or trailing separator) are kept; an empty text is one empty
// element. Windows takes either character as a separator, so every rule about a path's
// elements reads them from this one split.
std::vector<std::string_view> split_relative_path(std::string_view relative);

enum class PayloadVerdict {
    accepted,        // a file of the mod's own places, installed under its own name
    plugin,          // the suite plugin at the release's root; its place depends on the loader
    plugin_folder,   // the plugin as "plugins/velktolvane.asi", the USM layout in which an
                     // archive may ship it; the launcher moves it to the root before the walk,
                     // so an unpacked payload that still holds it is refused
    loader_binary,   // a mod-loader binary, in any folder and letter case
    preference_file, // a user preference file (the hotkeys among them), anywhere
    outside_places,  // anywhere else
    not_utf8,        // the name is not valid UTF-8, so it has no text to test
};

struct PayloadName {
    PayloadVerdict verdict = PayloadVerdict::outside_places;
    // For accepted files and the plugin: where it goes, relative to the game folder. An
    // accepted file keeps its text unchanged; the plugin goes to "plugins/" for the loader
    // "usm" (which loads plugins from there) and stays at the root for any other key.
    std::string destination;
};

// `relative` is a file's path inside the unpacked release, as found. The loader-binary and
// preference rules test the last element and the places the first one (both without regard
// to ASCII letter case, empty elements passed over); the root files are compared as written,
// so a capitalised plugin is not the plugin.
PayloadName judge_payload_name(std::string_view relative, std::string_view loader);

// Whether Windows can hold a file or folder of this name (one element, UTF-8): no control
// characters or any of < > : " / \ | ? *, no trailing dot or blank, and not a device name
// (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any letter case, with or without an
// extension). A release naming anything else would be renamed or refused on the way in, and
// its manifest would never match the game folder.
bool windows_can_hold(std::string_view element);

// The key by which Windows tells names apart: the path's elements (split at either
// separator, empty ones dropped) with letter case folded. Two paths with one key are one file
// there.
std::string windows_name_key(std::string_view relative);

} // namespace tolvane
