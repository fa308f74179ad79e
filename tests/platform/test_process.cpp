#include "platform/process.h"
#include "scratch_folder.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

// The process list is read from children started here with posix_spawn, on POSIX systems
// only; the Windows suite starts its own (win32/test_process_windows.cpp).
#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;
namespace platform = tolvane::platform;

struct NameCase {
    const char* name;
    platform::ProcessEntry entry;
    const char* query;
    bool matches;
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) {
    return out << c.name;
}

class ProcessName : public testing::TestWithParam<NameCase> {};

TEST_P(ProcessName, ComparesEitherNameIgnoringCase) {
    EXPECT_EQ(platform::process_has_name(GetParam().entry, GetParam().query), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessName,
    testing::Values(
        NameCase{"same", {1, "afop.exe", ""}, "afop.exe", true},
        NameCase{"upper_case_name", {1, "AFOP.EXE", "AFOP.EXE"}, "afop.exe", true},
        NameCase{"mixed_case_query", {1, "afop_plus.exe", ""}, "AFOP_Plus.EXE", true},
        NameCase{"started_as_only", {1, "wine64-preload", "afop.exe"}, "afop.exe", true},
        NameCase{"other_program", {1, "afop.exe.bak", "afop.exe.bak"}, "afop.exe", false},
        NameCase{"prefix_only", {1, "afop", "afop"}, "afop.exe", false},
        NameCase{"empty_started_as_never_matches", {1, "x", ""}, "", false}),
    [](const testing::TestParamInfo<NameCase>& row) { return std::string(row.param.name); });

// --- POSIX only ------------------------------------------------------------------------------

#if !defined(_WIN32)

// A child started with a chosen argv[0], killed and reaped on every path.
class Child {
public:
    Child(const fs::path& program, const std::string& argv0) {
        std::string first = argv0;
        std::string seconds = "30";
        char* argv[] = {first.data(), seconds.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

std::optional<platform::ProcessEntry> find(pid_t pid) {
    const auto processes = platform::list_processes();
    EXPECT_TRUE(processes.has_value());
    if (processes)
        for (const platform::ProcessEntry& entry : *processes)
            if (entry.id == static_cast<std::uint32_t>(pid))
                return entry;
    return std::nullopt;
}

// The child's entry once the kernel shows its new program. The parent may resume while the
// child is still inside exec, before its name and arguments are in place.
std::optional<platform::ProcessEntry> find_started(pid_t pid, std::string_view name,
                                                   std::string_view started_as) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::optional<platform::ProcessEntry> entry;
    do {
        entry = find(pid);
        if (entry && entry->name == name && entry->started_as == started_as)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return entry;
}

class ProcessList : public velk_test::ScratchFolderTest {
protected:
    void SetUp() override {
        ScratchFolderTest::SetUp();
        if (HasFatalFailure())
            return;
        if (!fs::exists(sleep_))
            GTEST_SKIP() << "no " << sleep_;
    }
    // Short and unique, so that the kernel keeps the whole name and no other test's
    // processes match.
    std::string unique_name(const char* stem, const char* suffix) const {
        return stem + std::to_string(::getpid()) + suffix;
    }
    const fs::path sleep_ = "/bin/sleep";
};

TEST_F(ProcessList, IncludesThisProcess) {
    const auto self = find(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_FALSE(self->name.empty());
}

TEST_F(ProcessList, NamesAProcessByItsExecutable) {
    const std::string name = unique_name("Vp", ".EXE");
    const fs::path program = root_ / name;
    fs::copy_file(sleep_, program);
    const Child child(program, program.native());
    ASSERT_GT(child.pid(), 0);

    const auto entry = find_started(child.pid(), name, name);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, name);
    EXPECT_EQ(entry->started_as, name);
    EXPECT_TRUE(platform::process_has_name(*entry, unique_name("vp", ".exe")));
}

TEST_F(ProcessList, NamesAWindowsProgramByThePathItWasStartedAs) {
    // A compatibility layer runs the Windows program under its own executable but passes the
    // program's Windows path as argv[0].
    const std::string name = unique_name("vq", ".exe");
    const Child child(sleep_, "C:\\Games\\AFOP\\" + name);
    ASSERT_GT(child.pid(), 0);

    const auto entry = find_started(child.pid(), "sleep", name);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, "sleep");
    EXPECT_EQ(entry->started_as, name);
    EXPECT_TRUE(platform::process_has_name(*entry, unique_name("VQ", ".EXE")));
}

TEST_F(ProcessList, LeavesOutAProcessThatHasEnded) {
    pid_t ended = -1;
    {
        const Child child(sleep_, "sleep");
        ended = child.pid();
        ASSERT_GT(ended, 0);
        ASSERT_TRUE(find(ended).has_value());
    }
    EXPECT_FALSE(find(ended).has_value());
}

// The shortened scan against the whole list: a child started as `argv0`, looked for under
// `query`; both must give the same answer, and it must be the expected one.
struct ScanCase {
    const char* name;
    bool copy_named; // the child's executable file itself bears the unique name
    std::string argv0_prefix;
    std::string argv0_suffix;
    bool matches;
};

std::ostream& operator<<(std::ostream& out, const ScanCase& c) {
    return out << c.name;
}

class ProcessScan : public ProcessList, public testing::WithParamInterface<ScanCase> {};

TEST_P(ProcessScan, AnswersAsTheWholeListDoes) {
    const ScanCase& row = GetParam();
    const std::string name = unique_name("Vs", ".exe");
    fs::path program = sleep_;
    if (row.copy_named) {
        program = root_ / name;
        fs::copy_file(sleep_, program);
    }
    const std::string argv0 = row.argv0_prefix + name + row.argv0_suffix;
    const Child child(program, argv0);
    ASSERT_GT(child.pid(), 0);
    const std::string started_as = argv0.substr(argv0.find_last_of("/\\") + 1);
    ASSERT_TRUE(find_started(child.pid(), row.copy_named ? name : "sleep", started_as));

    const std::string query = unique_name("vS", ".EXE");
    // Two names, as the game check asks; neither of the game's own, which another suite's
    // child may bear while this one runs.
    const std::string absent = unique_name("Vn", ".exe");
    const char* const names[] = {absent.c_str(), query.c_str()};
    const auto processes = platform::list_processes();
    ASSERT_TRUE(processes.has_value());
    bool listed = false;
    for (const platform::ProcessEntry& entry : *processes)
        for (const char* file_name : names)
            listed = listed || platform::process_has_name(entry, file_name);
    EXPECT_EQ(listed, row.matches);
    EXPECT_EQ(platform::any_process_named(names), std::optional<bool>(row.matches));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessScan,
    testing::Values(ScanCase{"by_executable_name", true, "", "", true},
                    ScanCase{"by_windows_path", false, "C:\\Games\\AFOP\\", "", true},
                    ScanCase{"path_longer_than_one_read", false, "/" + std::string(300, 'd') + "/",
                             "", true},
                    ScanCase{"long_element_before_the_name", false,
                             "/" + std::string(40, 'e') + "\\", "", true},
                    ScanCase{"name_with_more_after_it", false, "C:\\Games\\", ".bak", false},
                    ScanCase{"name_inside_a_folder_element", false, "/opt/", "/run", false}),
    [](const testing::TestParamInfo<ScanCase>& row) { return std::string(row.param.name); });

#endif

} // namespace
