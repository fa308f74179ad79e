#include "platform/process_wait.h"
#include "platform/system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace tolvane::platform;

// A child running "sleep", killed and reaped when the test leaves.
class SleepingChild {
public:
    explicit SleepingChild(const char* seconds) {
        char program[] = "/bin/sleep";
        char* argv[] = {program, const_cast<char*>(seconds), nullptr};
        started_ = ::posix_spawn(&pid_, program, nullptr, nullptr, argv, environ) == 0;
    }
    ~SleepingChild() {
        if (started_ && !reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    bool started() const { return started_; }
    std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }
    void reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
    }

private:
    pid_t pid_ = 0;
    bool started_ = false;
    bool reaped_ = false;
};

TEST(WaitForProcessEnd, ARunningProcessOutlastsTheTime) {
    SleepingChild child("30");
    ASSERT_TRUE(child.started());
    const std::uint64_t before = tick_count_ms();
    EXPECT_EQ(wait_for_process_end(child.id(), 300), ProcessWait::still_running);
    EXPECT_GE(tick_count_ms() - before, 290u);
}

TEST(WaitForProcessEnd, AProcessEndingWithinTheTimeIsSeenAtOnce) {
    SleepingChild child("0.2");
    ASSERT_TRUE(child.started());
    const std::uint64_t before = tick_count_ms();
    EXPECT_EQ(wait_for_process_end(child.id(), 20'000), ProcessWait::ended);
    EXPECT_LT(tick_count_ms() - before, 10'000u);
}

TEST(WaitForProcessEnd, AnEndedAndReapedProcessCannotBeOpened) {
    SleepingChild child("0");
    ASSERT_TRUE(child.started());
    const std::uint32_t id = child.id();
    child.reap();
    EXPECT_EQ(wait_for_process_end(id, 1000), ProcessWait::not_opened);
}

TEST(WaitForProcessEnd, IdsThatNameNoProcess) {
    EXPECT_EQ(wait_for_process_end(0, 100), ProcessWait::not_opened);
    EXPECT_EQ(wait_for_process_end(0xFFFF'FFFFu, 100), ProcessWait::not_opened);
}

} // namespace
