// libFuzzer target: the PE reader and the version-block lookups over arbitrary bytes. Every
// answer must lie inside the bytes it came from; a violation stops the run.

#include "game/loader.h"
#include "game/version_resource.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using tolvane::query_version_value;

void require(bool condition) {
    if (!condition)
        std::abort();
}

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

void exercise_block(std::span<const std::uint8_t> block) {
    static const char16_t* const paths[] = {
        u"\\",
        u"",
        u"\\VarFileInfo\\Translation",
        u"\\StringFileInfo\\040904b0\\ProductName",
        u"\\StringFileInfo\\040904B0\\FileDescription",
        u"\\StringFileInfo\\000004b0\\ProductName",
        u"\\StringFileInfo\\040904b0\\InternalName",
        u"\\\\StringFileInfo\\\\040704e4\\ProductName\\",
    };
    for (const char16_t* path : paths)
        if (const auto answer = query_version_value(block, path)) {
            require(inside(answer->bytes, block));
            require(answer->bytes.size() == (answer->text ? 2u : 1u) * answer->length);
        }

    if (const auto fixed = tolvane::fixed_file_info(block))
        require(block.size() >= tolvane::fixed_file_info_size);
    const auto translations = tolvane::version_translations(block);
    require(translations.size() * 4 <= block.size());

    const tolvane::FileVersionInfo info = tolvane::file_version_info_from_block(block);
    require(info.product_name.size() <= block.size() / 2);
    require(info.file_description.size() <= block.size() / 2);
    tolvane::classify_module(info);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    // As a module file.
    const auto block = tolvane::version_resource_from_image(input);
    require(block.size() <= tolvane::max_version_resource_size);
    require(block.empty() || block.size() >= tolvane::min_version_resource_size);
    if (!block.empty())
        exercise_block(block);

    // As a version block by itself, so that mutations reach the block's parser directly.
    exercise_block(input);
    return 0;
}
