#include "platform/process.h"

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/win32/handles.h"

#include <memory>
#include <tlhelp32.h>

namespace tolvane::platform {

namespace {

// Walks a snapshot of every process, handing each entry to `visit` until it answers false.
// False (with the last error set) only when the snapshot cannot be taken: a walk whose first
// step fails is an empty list, and a later step that fails ends the list, as the snapshot's
// own reading of it goes.
template <typename Visit>
bool walk_processes(Visit&& visit) {
    const win32::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) {
        set_last_error(::GetLastError());
        return false;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.get(), &entry))
        return true;
    do {
        if (!visit(entry))
            return true;
        entry.dwSize = sizeof entry;
    } while (::Process32NextW(snapshot.get(), &entry));
    return true;
}

} // namespace

std::optional<std::vector<ProcessEntry>> list_processes() {
    if (injected_failure(FaultPoint::process_list))
        return std::nullopt;
    std::vector<ProcessEntry> processes;
    const bool listed = walk_processes([&processes](const PROCESSENTRY32W& entry) {
        ProcessEntry process;
        process.id = entry.th32ProcessID;
        // The snapshot names the executable's file only; the path it was started as is not
        // told, so started_as stays empty.
        process.name = win32::to_utf8(entry.szExeFile);
        processes.push_back(std::move(process));
        return true;
    });
    if (!listed)
        return std::nullopt;
    return processes;
}

std::optional<bool> any_process_named(std::span<const char* const> file_names) {
    if (injected_failure(FaultPoint::process_list))
        return std::nullopt;
    // The snapshot tells each process's executable name and nothing more, which is all that
    // list_processes holds here: the same answer without building the list, and the walk
    // stops at the first match.
    bool found = false;
    const bool walked = walk_processes([&](const PROCESSENTRY32W& entry) {
        const std::string name = win32::to_utf8(entry.szExeFile);
        for (const char* file_name : file_names)
            found = found || equal_ignoring_ascii_case(name, file_name);
        return !found;
    });
    if (!walked)
        return std::nullopt;
    return found;
}

bool process_has_name(const ProcessEntry& entry, std::string_view file_name) {
    return equal_ignoring_ascii_case(entry.name, file_name) ||
           (!entry.started_as.empty() && equal_ignoring_ascii_case(entry.started_as, file_name));
}

namespace {

// One argument as the C runtime's command-line parser (and CommandLineToArgvW) splits it back:
// quoted when it is empty or holds white space or a quote; a quote escaped with a backslash,
// and the backslashes before a quote, or before the closing quote, doubled.
void append_argument(std::wstring& line, std::wstring_view argument) {
    line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const noexcept {
        ::DeleteProcThreadAttributeList(list);
        ::HeapFree(::GetProcessHeap(), 0, list);
    }
};
using AttributeList =
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// An attribute list that lets the child inherit exactly these handles and no other.
AttributeList inherit_only(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* memory =
        static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
    if (memory == nullptr)
        return nullptr;
    if (!::InitializeProcThreadAttributeList(memory, 1, 0, &size)) {
        ::HeapFree(::GetProcessHeap(), 0, memory);
        return nullptr;
    }
    AttributeList list(memory);
    if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr))
        return nullptr;
    return list;
}

} // namespace

std::optional<int> run_hidden_process(const std::filesystem::path& program,
                                      const std::vector<std::filesystem::path>& arguments,
                                      const std::filesystem::path& working_folder) {
    // The program's own name is taken up to the next quote, without escapes; a Windows path
    // cannot hold a quote.
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const auto& argument : arguments)
        append_argument(line, argument.native());

    // The standard streams go to the null device, through handles made inheritable for the
    // child alone.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const win32::Handle null_in(::CreateFileW(L"NUL", GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                              OPEN_EXISTING, 0, nullptr));
    const win32::Handle null_out(::CreateFileW(L"NUL", GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                               OPEN_EXISTING, 0, nullptr));
    if (!null_in.valid() || !null_out.valid()) {
        set_last_error(::GetLastError());
        return std::nullopt;
    }
    HANDLE inherited[] = {null_in.get(), null_out.get()};
    const AttributeList attributes = inherit_only(inherited, 2);
    if (!attributes) {
        set_last_error(::GetLastError());
        return std::nullopt;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = null_out.get();
    startup.StartupInfo.hStdError = null_out.get();
    startup.lpAttributeList = attributes.get();

    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                          working_folder.c_str(), &startup.StartupInfo, &started)) {
        set_last_error(::GetLastError());
        return std::nullopt;
    }
    const win32::Handle process(started.hProcess);
    const win32::Handle thread(started.hThread);
    DWORD exit_code = 0;
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process.get(), &exit_code)) {
        set_last_error(::GetLastError());
        return std::nullopt;
    }
    return static_cast<int>(exit_code);
}

bool make_owner_executable(const std::filesystem::path& file) {
    // Windows runs any file that holds a program; there is no mark to set, only the file to
    // find.
    if (::GetFileAttributesW(win32::system_path(file).c_str()) == INVALID_FILE_ATTRIBUTES) {
        set_last_error(::GetLastError());
        return false;
    }
    return true;
}

} // namespace tolvane::platform
