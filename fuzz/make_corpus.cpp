// Writes the seed corpus of one fuzz target into a folder.
//   velk-fuzz-seeds version_resource|launcher_image|hotkey_file <corpus folder>

#include "hotkey_file_seeds.h"
#include "launcher_image_seeds.h"
#include "version_resource_seeds.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    // With a wrong argument count the target stays empty, matches none of the three names and ends
    // in the usage text, so argv[2] is read below only when it exists.
    const std::string_view target = argc == 3 ? argv[1] : "";
    if (target != "version_resource" && target != "launcher_image" && target != "hotkey_file") {
        std::cerr << "usage: " << argv[0]
                  << " version_resource|launcher_image|hotkey_file <corpus folder>\n";
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[2];
        std::filesystem::create_directories(folder);
        // These two targets share the Seed type and write_file; the hotkey seeds go through a
        // stream of their own further down.
        if (target != "hotkey_file") {
            const std::vector<tolvane::fuzz::Seed> seeds =
                target == "version_resource" ? tolvane::fuzz::version_resource_seeds()
                                             : tolvane::fuzz::launcher_image_seeds();
            for (const auto& seed : seeds)
                tolvane::fixture::write_file(folder / seed.name, seed.bytes);
            return 0;
        }
        for (const auto& seed : tolvane::fuzz::hotkey_file_seeds()) {
            std::ofstream file(folder / seed.name, std::ios::binary | std::ios::trunc);
            file.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
            // A failed open or write leaves the stream in a failed state, and flushing here also
            // brings out errors of buffered bytes, which the destructor would swallow.
            if (!file.flush()) {
                std::cerr << "cannot write " << (folder / seed.name).string() << '\n';
                return 1;
            }
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
