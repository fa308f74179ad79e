#include "install/archive.h"

#include "build/settings.h"
#include "core/embedded_resource.h"
#include "core/fs.h"
#include "platform/process.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane {

namespace {

constexpr int archiver_resource = 201;
constexpr int archiver_codec_resource = 202;
constexpr const char* extract_failed = "Could not extract the release.";

} // namespace

void write_embedded_resource(int number, const std::filesystem::path& path) {
    const auto bytes = load_embedded_resource(number);
    // A copy, so the file is written from memory of our own rather than the image's pages.
    const std::vector<std::uint8_t> buffer(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           reinterpret_cast<const std::uint8_t*>(bytes.data()) +
                                               bytes.size());
    write_whole_file(path, std::span<const std::uint8_t>(buffer));
}

void extract_archive(const std::filesystem::path& work, const std::filesystem::path& archive,
                     const std::filesystem::path& output) {
    const std::filesystem::path archiver = work / "7z.exe";
    write_embedded_resource(archiver_resource, archiver);
    if constexpr (build::archiver_needs_codec_library)
        write_embedded_resource(archiver_codec_resource, work / "7z.dll");
    if (!platform::make_owner_executable(to_long_path(archiver)))
        throw std::runtime_error(extract_failed);

    // Each path is one argument of its own, so spaces, quotes or other marks in a name cannot
    // change what the archiver is asked to do. Absolute paths mean what they meant to the
    // caller although the archiver runs in the work folder, and never read as a switch.
    std::error_code error;
    const std::filesystem::path output_path = std::filesystem::absolute(output, error);
    const std::filesystem::path archive_path =
        error ? std::filesystem::path() : std::filesystem::absolute(archive, error);
    if (error)
        throw std::runtime_error(extract_failed);
    std::filesystem::path::string_type output_switch = std::filesystem::path("-o").native();
    output_switch += to_long_path(output_path).native();
    const std::vector<std::filesystem::path> arguments{
        "x", "-y", "-aoa", std::filesystem::path(output_switch), to_long_path(archive_path)};
    const auto exit_status =
        platform::run_hidden_process(to_long_path(archiver), arguments, to_long_path(work));
    if (!exit_status || *exit_status != 0)
        throw std::runtime_error(extract_failed);
}

} // namespace tolvane
