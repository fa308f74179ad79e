#pragma once

// Seed inputs for the version-resource fuzz target, made with the PE fixture builder: module
// images of both layouts with the version resources loader DLLs carry, and bare version blocks.

#include "pe_fixture.h"

#include <string>
#include <utility>
#include <vector>

namespace tolvane::fuzz {

struct Seed {
    std::string name;
    fixture::Bytes bytes;
};

std::vector<Seed> version_resource_seeds();

} // namespace tolvane::fuzz
