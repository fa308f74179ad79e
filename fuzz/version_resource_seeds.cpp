/*
 * Gives a fuzz run its starting points for the version-resource reader. Small functions describe
 * one version block each; the exported function wraps them in PE images of both layouts and also
 * adds them encoded by themselves, so that a run can begin at the image parser or directly at the
 * block parser. The seeds are built anew on each call.
 */
#include "version_resource_seeds.h"

namespace tolvane::fuzz {

namespace {

using fixture::Bytes;
using fixture::ImageKind;
using fixture::PeBuilder;
using fixture::VersionInfo;

VersionInfo usm() {
    return fixture::module_version(u"Universal Snowdrop Modloader", u"Snowdrop mod loader",
                                   {2, 0, 0, 0});
}

VersionInfo raindrop() {
    return fixture::module_version(u"Raindrop", u"Raindrop for Snowdrop games", {1, 0, 4, 0});
}

// Its one string table is in a language other than 0x0409 and has a non-ASCII letter in the
// description, so a lookup fixed on US English finds nothing.
VersionInfo german_only() {
    VersionInfo info;
    info.file_version = {1, 4, 0, 0};
    info.string_tables.push_back(
        {{0x0407, 1252},
         {{u"ProductName", u"Raindrop"}, {u"FileDescription", u"Lader f\u00FCr Snowdrop"}}});
    info.translations.push_back({0x0407, 1252});
    return info;
}

// The first translation listed, 040C/1252, leads to a table with an empty description and no
// product name, so a product name can only come from a later entry.
VersionInfo many_translations() {
    VersionInfo info = usm();
    info.string_tables.push_back({{0x0000, 1200}, {{u"ProductName", u"Neutral"}}});
    info.string_tables.push_back({{0x040C, 1252}, {{u"FileDescription", u""}}});
    info.translations = {{0x040C, 1252}, {0x0409, 1200}, {0x0000, 1200}};
    return info;
}

Bytes image(ImageKind kind, const VersionInfo& info) {
    return PeBuilder(kind)
        .add_section({".text", Bytes(64, 0xC3), fixture::section_code, std::nullopt})
        .add_resource({std::uint32_t{24}, std::uint32_t{2}, 0x0409, Bytes(40, '<')})
        .add_version_resource(info)
        .build()
        .bytes;
}

} // namespace

std::vector<Seed> version_resource_seeds() {
    std::vector<Seed> seeds;
    seeds.push_back({"usm-pe32plus", image(ImageKind::pe32_plus, usm())});
    seeds.push_back({"usm-pe32", image(ImageKind::pe32, usm())});
    seeds.push_back({"raindrop-pe32plus", image(ImageKind::pe32_plus, raindrop())});
    seeds.push_back({"german-pe32", image(ImageKind::pe32, german_only())});
    seeds.push_back({"translations-pe32plus", image(ImageKind::pe32_plus, many_translations())});
    // The same resource in two languages, beside a resource whose type and name are strings
    // instead of numbers.
    seeds.push_back(
        {"named-and-languages",
         PeBuilder()
             .add_resource({std::u16string(u"CONFIG"), std::u16string(u"MAIN"), 0, Bytes(12, 1)})
             .add_version_resource(raindrop(), 0x0407)
             .add_version_resource(usm(), 0x0409)
             .build()
             .bytes});
    // Three data directories are the fewest that still include the resource directory, which has
    // index 2.
    seeds.push_back({"short-optional-header", PeBuilder(ImageKind::pe32)
                                                  .data_directory_count(3)
                                                  .add_version_resource(usm())
                                                  .build()
                                                  .bytes});
    seeds.push_back({"no-version-resource",
                     PeBuilder()
                         .add_resource({std::uint32_t{10}, std::uint32_t{1}, 0, Bytes(16, 7)})
                         .build()
                         .bytes});
    seeds.push_back({"block-usm", usm().encode()});
    seeds.push_back({"block-german", german_only().encode()});
    seeds.push_back({"block-translations", many_translations().encode()});
    // A block without the fixed file information, for the path where that lookup has nothing to
    // return.
    VersionInfo bare;
    bare.has_fixed_info = false;
    seeds.push_back({"block-bare", bare.encode()});
    return seeds;
}

} // namespace tolvane::fuzz
