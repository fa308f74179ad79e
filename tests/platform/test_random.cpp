#include "platform/random.h"

#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {

using namespace tolvane::platform;

TEST(RandomBytes, LengthAndNoRepeats) {
    EXPECT_TRUE(random_bytes(0).empty());
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 64; ++i) {
        auto bytes = random_bytes(32);
        ASSERT_EQ(bytes.size(), 32u);
        EXPECT_TRUE(seen.insert(std::move(bytes)).second);
    }
}

} // namespace
