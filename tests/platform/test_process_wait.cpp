#include "platform/process_wait.h"
#include "platform/system.h"

#include <gtest/gtest.h>
#include <string>

// The child that is waited for is started the system's own way: posix_spawn of "sleep" on
// POSIX systems, and on Windows this suite's own executable run again to sleep in its
// ChildRole.Run test.
#if defined(_WIN32)
#include "child_process.h"

#include <cwchar>
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

using namespace tolvane::platform;

#if defined(_WIN32)

TEST(ChildRole, Run) {
    if (velk_test::child_role() != L"sleep")
        GTEST_SKIP() << "runs only as a child of this suite";
    wchar_t milliseconds[16] = {};
    if (::GetEnvironmentVariableW(L"VELK_CHILD_SLEEP_MS", milliseconds, 16) > 0)
        ::Sleep(static_cast<DWORD>(std::wcstoul(milliseconds, nullptr, 10)));
}

// A child sleeping for the given seconds, ended and closed when the test leaves.
class SleepingChild {
public:
    explicit SleepingChild(const char* seconds) {
        const auto milliseconds = static_cast<unsigned long>(std::stod(seconds) * 1000);
        std::wstring command_line =
            L"\"" + own_executable_path().native() + L"\" --gtest_filter=ChildRole.Run";
        velk_test::set_variable(L"VELK_CHILD_ROLE", L"sleep");
        velk_test::set_variable(L"VELK_CHILD_SLEEP_MS", std::to_wstring(milliseconds));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                                    CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process_) != 0;
        velk_test::set_variable(L"VELK_CHILD_ROLE", L"");
        velk_test::set_variable(L"VELK_CHILD_SLEEP_MS", L"");
        if (started_)
            ::CloseHandle(process_.hThread);
    }
    ~SleepingChild() {
        if (started_ && !reaped_) {
            ::TerminateProcess(process_.hProcess, 1);
            reap();
        }
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    bool started() const { return started_; }
    std::uint32_t id() const { return process_.dwProcessId; }
    void wait_for_end() { ::WaitForSingleObject(process_.hProcess, INFINITE); }
    // Waits for the end and lets go of this suite's handle.
    void reap() {
        wait_for_end();
        ::CloseHandle(process_.hProcess);
        reaped_ = true;
    }

private:
    PROCESS_INFORMATION process_{};
    bool started_ = false;
    bool reaped_ = false;
};

#else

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

#endif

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

TEST(WaitForProcessEnd, IdsThatNameNoProcess) {
    EXPECT_EQ(wait_for_process_end(0, 100), ProcessWait::not_opened);
    EXPECT_EQ(wait_for_process_end(0xFFFF'FFFFu, 100), ProcessWait::not_opened);
}

#if defined(_WIN32)

// Windows keeps an ended process's object, and its id, while anyone holds a handle to it, and
// lets go of it some time after the last one is closed (Wine after about half a second): until
// then the process counts as ended at once, afterwards its id names nothing.
TEST(WaitForProcessEnd, AnEndedProcessCountsAsEndedUntilItsIdIsGone) {
    SleepingChild child("0");
    ASSERT_TRUE(child.started());
    const std::uint32_t id = child.id();
    child.wait_for_end();
    EXPECT_EQ(wait_for_process_end(id, 0), ProcessWait::ended);

    child.reap();
    const std::uint64_t deadline = tick_count_ms() + 10'000;
    ProcessWait answer = ProcessWait::ended;
    while (answer == ProcessWait::ended && tick_count_ms() < deadline) {
        answer = wait_for_process_end(id, 0);
        if (answer == ProcessWait::ended)
            ::Sleep(20);
    }
    EXPECT_EQ(answer, ProcessWait::not_opened);
}

#else

TEST(WaitForProcessEnd, AnEndedAndReapedProcessCannotBeOpened) {
    SleepingChild child("0");
    ASSERT_TRUE(child.started());
    const std::uint32_t id = child.id();
    child.reap();
    EXPECT_EQ(wait_for_process_end(id, 1000), ProcessWait::not_opened);
}

#endif

} // namespace
