#include "platform/system.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace tolvane::platform;

TEST(OwnExecutablePath, NamesThisTestProgram) {
    const auto path = own_executable_path();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(path.is_absolute());
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(path.filename().string().rfind("test_", 0), 0u) << path;
}

TEST(ProcessId, IsStableAndNonZero) {
    EXPECT_NE(current_process_id(), 0u);
    EXPECT_EQ(current_process_id(), current_process_id());
}

TEST(TickCount, MovesForwardInMilliseconds) {
    const auto before = tick_count_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto after = tick_count_ms();
    EXPECT_GE(after - before, 25u);
    EXPECT_LT(after - before, 5000u);
}

TEST(UtcNow, AgreesWithTheStandardClock) {
    const auto now = utc_now();
    const auto expected = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day day{expected};
    EXPECT_EQ(now.year, static_cast<int>(day.year()));
    EXPECT_EQ(now.month, static_cast<unsigned>(day.month()));
    EXPECT_EQ(now.day, static_cast<unsigned>(day.day()));
    EXPECT_LT(now.hour, 24);
    EXPECT_LT(now.minute, 60);
    EXPECT_LT(now.second, 61);
    EXPECT_LT(now.milliseconds, 1000);
}

} // namespace
