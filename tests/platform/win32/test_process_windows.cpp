/*
 * Checks how hidden child processes are started and how running ones are found by name. Most child
 * tests start this suite again through run_child with a role, and the ChildRole test acts it out
 * and leaves what it saw in files for the parent to read. A child with the "wait" role stays alive
 * until the parent writes "finish", so that the process list can be taken while it runs.
 */
#include "child_process.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/system.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>
#include <shellapi.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace platform = tolvane::platform;

// What the child does, by role. Its arguments are read back the way Windows programs read
// them, with CommandLineToArgvW.
TEST(ChildRole, Run) {
    const std::wstring role = velk_test::child_role();
    if (role.empty())
        GTEST_SKIP() << "runs only as a child of this suite";
    const fs::path folder = velk_test::child_folder();
    if (role == L"arguments") {
        int count = 0;
        // The array and its strings are one block, so a single LocalFree at the end releases them
        // all.
        LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
        // Binary mode matters because the arguments are written as raw UTF-16 bytes, and a byte
        // equal to a line feed must not be changed.
        std::ofstream out(folder / "arguments.txt", std::ios::binary);
        // Skip the program and the test filter; one argument per line, with its length.
        for (int i = 2; i < count; ++i) {
            const std::wstring argument = arguments[i];
            // The length lets empty arguments, and those with white space, be read back exactly.
            // It counts wchar_t units of two bytes: "with space" is written as "10:" and then 20
            // bytes.
            out << argument.size() << ':';
            out.write(reinterpret_cast<const char*>(argument.data()),
                      static_cast<std::streamsize>(argument.size() * sizeof(wchar_t)));
            out << '\n';
        }
        ::LocalFree(arguments);
    } else if (role == L"exit") {
        wchar_t here[MAX_PATH] = {};
        const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, here);
        // Written before ExitProcess, which ends the process here. The code 42 cannot be taken for
        // the 0 or 1 that the test framework returns.
        velk_test::touch(folder / "working_folder.txt",
                         fs::path(std::wstring(here, length)).string());
        ::ExitProcess(42);
    } else if (role == L"streams") {
        // Standard input ends at once, and output goes nowhere without failing.
        char byte = 0;
        DWORD moved = 0;
        // A read that succeeds with no bytes is the end of the input, while a missing or closed
        // handle makes ReadFile fail. The count is looked at after the call has set it.
        const bool input_ends =
            ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &moved, nullptr) && moved == 0;
        const bool output_taken =
            ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "x", 1, &moved, nullptr) && moved == 1;
        // One digit for each direction, so "11" means that both worked.
        velk_test::touch(folder / "streams.txt",
                         std::string(input_ends ? "1" : "0") + (output_taken ? "1" : "0"));
    } else if (role == L"wait") {
        // Tells the parent that the child is running and can be looked for.
        velk_test::touch(folder / "started");
        static_cast<void>(velk_test::wait_for_file(folder / "finish"));
    }
}

class HiddenProcess : public velk_test::ScratchFolderTest {};

// Each argument arrives as it was given, whatever quotes, backslashes and white space it holds.
class Arguments : public HiddenProcess,
                  public testing::WithParamInterface<std::vector<std::wstring>> {};

TEST_P(Arguments, ArriveExactlyAsGiven) {
    std::vector<fs::path> arguments;
    for (const std::wstring& argument : GetParam())
        arguments.emplace_back(argument);
    // The child must have ended well before its file is read, or the list could be incomplete.
    ASSERT_EQ(velk_test::run_child(L"arguments", root_, arguments), std::optional<int>(0));

    std::ifstream in(root_ / "arguments.txt", std::ios::binary);
    std::vector<std::wstring> received;
    std::size_t length = 0;
    char colon = 0;
    // The length may follow white space, but the colon must come straight after it, so skipping is
    // off for the colon and on again for the next round. At the end of the file no length can be
    // read and the loop stops.
    while (in >> length >> std::noskipws >> colon >> std::skipws) {
        // A length of 10 reads 20 bytes. A length of 0 reads none and still adds an empty
        // argument.
        std::wstring argument(length, L'\0');
        in.read(reinterpret_cast<char*>(argument.data()),
                static_cast<std::streamsize>(length * sizeof(wchar_t)));
        in.get(); // the line end
        received.push_back(argument);
    }
    // The whole lists are compared, so an argument that was split, joined or dropped fails as well
    // as a changed one.
    EXPECT_EQ(received, GetParam());
}

// The rows aim at the quoting rules, where backslashes are special only in front of a quote. A
// path with spaces that ends in a backslash needs quotes around it, and its last backslash must be
// doubled or it would escape the closing quote. The last row has letters outside ASCII and a
// character made of two UTF-16 units.
INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    testing::Values(std::vector<std::wstring>{L"x", L"-y", L"C:\\Games\\AFOP\\velktolvane\\work"},
                    std::vector<std::wstring>{L"with space", L"", L"tab\there"},
                    std::vector<std::wstring>{L"quote\"inside", L"\"", L"\"\""},
                    std::vector<std::wstring>{L"trailing\\", L"C:\\folder with space\\",
                                              L"\\\\server\\share\\"},
                    std::vector<std::wstring>{L"back\\\\\"slash", L"a\\\\b", L"\\\"x\\\""},
                    std::vector<std::wstring>{L"-o"
                                              L"C:\\Users\\\u00e9l\u00e8ve\\\u6587",
                                              L"\U0001F600"}));

TEST_F(HiddenProcess, GivesTheExitCodeAndRunsInTheWorkingFolder) {
    fs::create_directory(root_ / "work");
    EXPECT_EQ(velk_test::run_child(L"exit", root_ / "work"), std::optional<int>(42));
    // Asks whether both paths lead to the same folder, as the child may report it in another
    // spelling.
    EXPECT_TRUE(fs::equivalent(velk_test::read_text(root_ / "work" / "working_folder.txt"),
                               root_ / "work"));
}

TEST_F(HiddenProcess, StandardStreamsAreTheNullDevice) {
    ASSERT_EQ(velk_test::run_child(L"streams", root_), std::optional<int>(0));
    EXPECT_EQ(velk_test::read_text(root_ / "streams.txt"), "11");
}

TEST_F(HiddenProcess, AMissingProgramIsNotStarted) {
    // The working folder exists, so the missing program is the one cause of the failure.
    EXPECT_FALSE(platform::run_hidden_process(root_ / "missing.exe", {}, root_).has_value());
    EXPECT_EQ(platform::last_error(), platform::windows_error::file_not_found);
}

TEST_F(HiddenProcess, AMissingWorkingFolderIsRefused) {
    EXPECT_FALSE(velk_test::run_child(L"exit", root_ / "missing").has_value());
    EXPECT_NE(platform::last_error(), 0u);
}

// Gives a copy of the entry with this id. Nothing comes back if the id is not listed or the list
// cannot be had, and the second case also fails the test. EXPECT is used because ASSERT works only
// in functions that return void.
std::optional<platform::ProcessEntry> find(std::uint32_t id) {
    const auto processes = platform::list_processes();
    EXPECT_TRUE(processes.has_value());
    if (processes)
        for (const platform::ProcessEntry& entry : *processes)
            if (entry.id == id)
                return entry;
    return std::nullopt;
}

TEST(ProcessList, NamesThisProcessByItsExecutable) {
    // This process is running, so its own id must be in the list.
    const auto self = find(platform::current_process_id());
    ASSERT_TRUE(self.has_value());
    EXPECT_TRUE(
        platform::process_has_name(*self, platform::own_executable_path().filename().string()))
        << self->name;
}

// A copy of this suite under a name of its own shows in the list while it runs, and not
// after it has ended.
TEST_F(HiddenProcess, AChildIsListedByItsNameWhileItRuns) {
    // The process id makes the name unique among runs at the same time. The capitals here and the
    // small letters in "asked" mean that a match needs a comparison that ignores case.
    const std::string name = "Vp" + std::to_string(platform::current_process_id()) + ".EXE";
    fs::copy_file(platform::own_executable_path(), root_ / name);
    std::optional<int> status;
    std::thread child([&] { status = velk_test::run_child(L"wait", root_, {}, root_ / name); });
    // The list is taken only after the child has reported that it runs.
    ASSERT_TRUE(velk_test::wait_for_file(root_ / "started"));

    const auto processes = platform::list_processes();
    ASSERT_TRUE(processes.has_value());
    const std::string asked = "vp" + std::to_string(platform::current_process_id()) + ".exe";
    // Counted and not just noted, so that a process listed twice would be seen.
    int matches = 0;
    for (const platform::ProcessEntry& entry : *processes)
        matches += platform::process_has_name(entry, asked) ? 1 : 0;
    EXPECT_EQ(matches, 1);
    // The shortened scan gives the answer the whole list gives, before and after. The other
    // name is this suite's own too: the game's names may belong to another suite's child.
    const std::string absent = "vn" + std::to_string(platform::current_process_id()) + ".exe";
    // The array points into both strings, which must live until the last call below. The absent
    // name comes first, so a scan that looked at the first name alone would give the wrong answer.
    const char* const names[] = {absent.c_str(), asked.c_str()};
    EXPECT_EQ(platform::any_process_named(names), std::optional<bool>(true));

    velk_test::touch(root_ / "finish");
    // After join the child has ended, so the second list can be expected not to hold it.
    child.join();
    EXPECT_EQ(status, std::optional<int>(0));
    const auto after = platform::list_processes();
    ASSERT_TRUE(after.has_value());
    for (const platform::ProcessEntry& entry : *after)
        EXPECT_FALSE(platform::process_has_name(entry, asked));
    // A scan that failed would give an empty optional, which is not equal to false and so would
    // not pass for "none found".
    EXPECT_EQ(platform::any_process_named(names), std::optional<bool>(false));
}

TEST_F(HiddenProcess, AnyFileCanBeMadeExecutableButAMissingOneCannot) {
    // Two bytes are no program that could run, so success here does not depend on the content.
    velk_test::write_text(root_ / "7zz.exe", "MZ");
    EXPECT_TRUE(platform::make_owner_executable(root_ / "7zz.exe"));
    EXPECT_FALSE(platform::make_owner_executable(root_ / "missing.exe"));
    EXPECT_EQ(platform::last_error(), platform::windows_error::file_not_found);
}

} // namespace
