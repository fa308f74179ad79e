// libFuzzer target: the launcher-image reader over arbitrary bytes, as a PE and as an ELF
// file: the seal record's place and what its signature covers, and the version block. Every
// answer must lie inside the bytes it came from; a violation stops the run.

#include "protocol/launcher_image.h"
#include "protocol/version_block.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

void exercise(std::span<const std::uint8_t> input, tolvane::ExecutableForm form) {
    const auto found = tolvane::find_seal(input, form);
    if (const auto* layout = std::get_if<tolvane::SealLayout>(&found)) {
        require(layout->mode == 1 || layout->mode == 2);
        require(layout->record + tolvane::seal_record_size <= layout->signed_size);
        require(layout->signed_size <= input.size());
        for (const auto& [offset, length] : layout->zeroed)
            require(offset + length <= input.size());
        require(tolvane::signed_image(input, *layout).size() == layout->signed_size);
    } else {
        require(!std::get<std::string>(found).empty());
    }

    const auto block = tolvane::launcher_version_block(input, form);
    require(block.size() <= input.size());
    if (!block.empty()) {
        (void)tolvane::fixed_file_info(block);
        if (const auto name =
                tolvane::query_version_value(block, u"\\StringFileInfo\\040904B0\\InternalName"))
            require(name->bytes.size() <= block.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    (void)tolvane::executable_form_of(input);
    exercise(input, tolvane::ExecutableForm::pe);
    exercise(input, tolvane::ExecutableForm::elf);
    return 0;
}
