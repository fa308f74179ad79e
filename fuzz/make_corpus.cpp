// Writes the seed corpus of the version-resource fuzz target into a folder.

#include "version_resource_seeds.h"

#include <exception>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <corpus folder>\n";
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[1];
        std::filesystem::create_directories(folder);
        for (const auto& seed : tolvane::fuzz::version_resource_seeds())
            tolvane::fixture::write_file(folder / seed.name, seed.bytes);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
