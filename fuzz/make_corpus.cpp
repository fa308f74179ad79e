// Writes the seed corpus of one fuzz target into a folder.

#include "launcher_image_seeds.h"
#include "version_resource_seeds.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " version_resource|launcher_image <corpus folder>\n";
        return 2;
    }
    try {
        const std::string_view target = argv[1];
        std::vector<tolvane::fuzz::Seed> seeds;
        if (target == "version_resource")
            seeds = tolvane::fuzz::version_resource_seeds();
        else if (target == "launcher_image")
            seeds = tolvane::fuzz::launcher_image_seeds();
        else
            throw std::invalid_argument("unknown fuzz target");
        const std::filesystem::path folder = argv[2];
        std::filesystem::create_directories(folder);
        for (const auto& seed : seeds)
            tolvane::fixture::write_file(folder / seed.name, seed.bytes);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
