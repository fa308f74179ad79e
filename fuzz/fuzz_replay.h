#pragma once

// Replaying a fuzz target's entry in the ordinary suites: over each seed, every cut of it, and
// a fixed set of mutations, so that every build runs it, also where libFuzzer is not
// available. The entry aborts when an answer reaches outside its input.

#include "pe_fixture.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tolvane::fuzz {

inline void run(const fixture::Bytes& input) {
    // A copy of exactly the input's size, so that the sanitizers see any read past its end.
    const auto copy = std::make_unique<std::uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), input.size());
}

// Values that sit on the readers' limits, written over 16- and 32-bit fields.
inline constexpr std::uint32_t edge_values[] = {
    0,     1,    5,    6,           15,          16,     52,     96,          97,        0x10b,
    0x20b, 4096, 4097, 0x7FFF'FFFF, 0x8000'0000, 0xFFFF, 0x8000, 0xFFFF'FFFF, 1'048'577, 4'194'305,
    383,   384,  407,  408,         0x8664,      62,     64,     0x2000'0000};

inline fixture::Bytes mutate(const fixture::Bytes& seed, std::mt19937& random) {
    fixture::Bytes bytes = seed;
    const int steps = 1 + static_cast<int>(random() % 4);
    for (int step = 0; step < steps && !bytes.empty(); ++step) {
        const std::size_t at = random() % bytes.size();
        switch (random() % 5) {
        case 0:
            bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
        case 1:
            bytes[at] = static_cast<std::uint8_t>(random());
            break;
        case 2:
        case 3: {
            const std::uint32_t value = edge_values[random() % std::size(edge_values)];
            const std::size_t width = random() % 2 ? 4 : 2;
            for (std::size_t index = 0; index < width && at + index < bytes.size(); ++index)
                bytes[at + index] = static_cast<std::uint8_t>(value >> (8 * index));
            break;
        }
        case 4:
            bytes.resize(at);
            break;
        }
    }
    return bytes;
}

// The seed, every cut of it, and `rounds` mutations drawn from `seed_value`.
inline void replay(const fixture::Bytes& seed, std::uint32_t seed_value, int rounds) {
    run(seed);
    for (std::size_t cut = 0; cut < seed.size(); ++cut)
        run(fixture::Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(cut)));
    std::mt19937 random(seed_value);
    for (int round = 0; round < rounds; ++round)
        run(mutate(seed, random));
}

} // namespace tolvane::fuzz
