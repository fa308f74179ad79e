// velk-demo-module: writes a small 64-bit DLL image with a version resource, so the demo game
// folder holds a mod loader the launcher recognises.
//
//   velk-demo-module OUTPUT "PRODUCT NAME" "FILE DESCRIPTION" MAJOR.MINOR.PATCH

#include "pe_fixture.h"

#include <array>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

std::u16string wide(const std::string& text) {
    // The demo's names are ASCII.
    return std::u16string(text.begin(), text.end());
}

std::array<std::uint16_t, 4> version_of(const std::string& text) {
    std::array<unsigned, 3> parts{};
    if (std::sscanf(text.c_str(), "%u.%u.%u", &parts[0], &parts[1], &parts[2]) != 3 ||
        parts[0] > 65535 || parts[1] > 65535 || parts[2] > 65535)
        throw std::invalid_argument("the version must be MAJOR.MINOR.PATCH");
    return {static_cast<std::uint16_t>(parts[0]), static_cast<std::uint16_t>(parts[1]),
            static_cast<std::uint16_t>(parts[2]), 0};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: velk-demo-module OUTPUT PRODUCT DESCRIPTION MAJOR.MINOR.PATCH\n";
        return 2;
    }
    try {
        using namespace tolvane::fixture;
        const PeImage image =
            PeBuilder()
                .add_section({".text", Bytes(64, 0xC3), section_code, std::nullopt})
                .add_version_resource(
                    module_version(wide(argv[2]), wide(argv[3]), version_of(argv[4])))
                .build();
        write_file(argv[1], image.bytes);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "velk-demo-module: " << error.what() << '\n';
        return 1;
    }
}
