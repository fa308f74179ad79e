#pragma once

#include <cstdint>
#include <filesystem>

namespace tolvane::platform {

// Tells whether the files directly inside one folder may have changed since it was last asked,
// for a reader that keeps something it read from them: while nothing changed, the copy is
// still good and the files need not be opened or locked again. The system records each write,
// creation, removal or rename as it happens, so a change finished before the question is
// always seen; a watch that cannot tell (it could not be set up, or the system dropped
// events) answers yes every time. One watch belongs to one thread at a time.
class FolderWatch {
public:
    explicit FolderWatch(const std::filesystem::path& folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Whether anything in the folder may have changed since the previous call; the first call
    // answers yes.
    [[nodiscard]] bool changed();

    // Whether the watch works; when it does not, every call of changed() answers yes.
    [[nodiscard]] bool watching() const { return handle_ >= 0; }

private:
    std::intptr_t handle_ = -1;
    bool asked_ = false;
};

} // namespace tolvane::platform
