#pragma once

// Seed inputs for the launcher-image fuzz target: PE launchers from the fixture builder (seal
// modes 1 and 2, with and without a certificate table) and a small ELF launcher with the seal
// and version sections.

#include "version_resource_seeds.h"

#include <vector>

namespace tolvane::fuzz {

std::vector<Seed> launcher_image_seeds();

} // namespace tolvane::fuzz
