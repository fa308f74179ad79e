#pragma once

#include <filesystem>

namespace tolvane {

// Writes the bytes of the numbered embedded resource to the file, creating missing folders and
// replacing a file that is there. Throws the resource's errors ("Bundled installer file is
// missing.", "Could not read bundled installer file.") or the write's ("Cannot create file",
// "Cannot write file" with the Windows suffix).
void write_embedded_resource(int number, const std::filesystem::path& path);

// Unpacks the archive into output (created when missing; files already there are overwritten)
// with the embedded 7-Zip, which is written into the work folder and run there as a hidden
// child: "x -y -aoa -o<output> <archive>". Judged only by the archiver's exit status: anything
// but a normal exit with 0 throws std::runtime_error("Could not extract the release."). The
// archiver's files stay in the work folder, which the caller removes.
void extract_archive(const std::filesystem::path& work, const std::filesystem::path& archive,
                     const std::filesystem::path& output);

} // namespace tolvane
