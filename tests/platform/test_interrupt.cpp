#include "platform/interrupt.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>

namespace {

using tolvane::platform::InterruptGuard;

std::atomic<int> outer_calls{0};

extern "C" void count_outer_call(int) {
    outer_calls.fetch_add(1);
}

// Stands in for whatever the program had in place before, so the suite never dies of SIGINT.
class InterruptGuardTest : public testing::Test {
protected:
    void SetUp() override {
        outer_calls = 0;
        previous_ = std::signal(SIGINT, &count_outer_call);
    }
    void TearDown() override { std::signal(SIGINT, previous_); }

    void (*previous_)(int) = nullptr;
};

TEST_F(InterruptGuardTest, NotesInterruptsInsteadOfPassingThemOn) {
    {
        const InterruptGuard guard;
        EXPECT_FALSE(InterruptGuard::interrupted());
        ASSERT_EQ(std::raise(SIGINT), 0);
        EXPECT_TRUE(InterruptGuard::interrupted());
        // A second one is noted as well, not handled the old way.
        ASSERT_EQ(std::raise(SIGINT), 0);
        EXPECT_TRUE(InterruptGuard::interrupted());
        EXPECT_EQ(outer_calls.load(), 0);
    }
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(outer_calls.load(), 1);
}

TEST_F(InterruptGuardTest, EachOutermostGuardStartsWithNothingNoted) {
    {
        const InterruptGuard guard;
        ASSERT_EQ(std::raise(SIGINT), 0);
        {
            // Work inside work that was interrupted is interrupted too.
            const InterruptGuard inner;
            EXPECT_TRUE(InterruptGuard::interrupted());
        }
        // The inner guard gave the outer one's handling back.
        ASSERT_EQ(std::raise(SIGINT), 0);
        EXPECT_EQ(outer_calls.load(), 0);
    }
    const InterruptGuard next;
    EXPECT_FALSE(InterruptGuard::interrupted());
}

} // namespace
