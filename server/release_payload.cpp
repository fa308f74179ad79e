/*
 * Unpacks or tests archives by running 7-Zip as a child process, then decides whether an unpacked
 * folder may be published. find_sevenzip supplies the program path that the two archive functions
 * need, and extract_archive must have filled the folder before inspect_payload walks it. The walk
 * stops at the first entry it refuses, while the rules about the plugin as a whole are checked
 * after it. Refusals travel as PublishError; the result pairs the plugin's path on disk with
 * archive-relative paths, sizes and checksums of the other files.
 */
#include "release_payload.h"

#include "file_store.h"
#include "protocol/payload_names.h"

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <map>
#include <system_error>

namespace tolvane::server {

namespace fs = std::filesystem;

namespace {

constexpr int sevenzip_timeout_ms = 10 * 60 * 1000;
constexpr std::size_t max_payload_files = 20000;

// Changes ASCII letters only and ignores the locale, so the other bytes of a UTF-8 name pass
// through unaltered.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return text;
}

// Runs 7-Zip with the arguments and returns its exit code, or throws when it cannot run.
int run_sevenzip(const fs::path& sevenzip, const QStringList& arguments) {
    QProcess process;
    process.setProgram(QString::fromStdString(sevenzip.string()));
    process.setArguments(arguments);
    // With the channels merged, error output follows standard output to the null device. Nothing
    // is piped back, so a long listing cannot fill a pipe and stall the child.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted())
        throw PublishError("Could not run 7-Zip (" + sevenzip.string() +
                           "): " + process.errorString().toStdString());
    process.closeWriteChannel();
    if (!process.waitForFinished(sevenzip_timeout_ms)) {
        // The second wait gives the killed child time to end before the QProcess object is
        // destroyed.
        process.kill();
        process.waitForFinished();
        throw PublishError("7-Zip did not finish in time.");
    }
    // A crash leaves no meaningful exit code, so -1 stands for it; both callers treat any code but
    // 0 as failure.
    if (process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

QString argument_path(const fs::path& path) {
    // Absolute, so a name can never be read as a switch.
    return QString::fromStdString(fs::absolute(path).string());
}

// Judges one element, not a whole path. Windows reads a backslash as a separator and a colon as a
// drive or stream mark, so "a\b" would be one name here and two there.
bool plain_element(const std::string& element) {
    if (element.empty() || element == "." || element == "..")
        return false;
    if (!QByteArray::fromStdString(element).isValidUtf8())
        return false;
    for (const char c : element) {
        // Without the cast, a signed char would make the first byte of "é" (0xC3) -61, which is
        // below 0x20, and valid UTF-8 names would be refused.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == ':' || c == '\\')
            return false;
    }
    return true;
}

} // namespace

fs::path find_sevenzip(const std::string& configured) {
    // A configured path that is wrong is an error and does not fall back to the search, which
    // could run a different 7-Zip than the one named.
    if (!configured.empty()) {
        std::error_code error;
        if (!fs::is_regular_file(configured, error))
            throw PublishError("The configured 7-Zip program does not exist: " + configured);
        return configured;
    }
    const QString found = QStandardPaths::findExecutable(QStringLiteral("7zz"));
    if (found.isEmpty())
        throw PublishError("7-Zip (7zz) is not on the program search path; install Debian's "
                           "7zip package or set \"sevenzip\" in server.json.");
    return found.toStdString();
}

void extract_archive(const fs::path& sevenzip, const fs::path& archive, const fs::path& output) {
    // "x" keeps the folder structure, "-y" answers 7-Zip's questions, and "-o" takes its path in
    // the same argument, without a space. "--" ends the switches, so it must stay in front of the
    // archive's name.
    const int code =
        run_sevenzip(sevenzip, {QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-bd"),
                                QStringLiteral("-o") + argument_path(output), QStringLiteral("--"),
                                argument_path(archive)});
    if (code != 0)
        throw PublishError("7-Zip could not unpack " + archive.filename().string() +
                           " (exit code " + std::to_string(code) + ").");
}

void test_zip_archive(const fs::path& sevenzip, const fs::path& archive) {
    // "t" reads and checks the entries without writing them. "-tzip" fixes the format, so an
    // intact archive of another kind, such as 7z, fails here too.
    const int code =
        run_sevenzip(sevenzip, {QStringLiteral("t"), QStringLiteral("-tzip"), QStringLiteral("-bd"),
                                QStringLiteral("--"), argument_path(archive)});
    if (code != 0)
        throw PublishError(archive.filename().string() + " is not a readable ZIP archive.");
}

ReleasePayload inspect_payload(const fs::path& folder) {
    ReleasePayload payload;
    bool root_plugin = false;
    bool folder_plugin = false;
    std::size_t files = 0;
    // By the key Windows compares names with: the first path so written, and whether a folder.
    std::map<std::string, std::pair<std::string, bool>> names;

    std::error_code error;
    // Without follow_directory_symlink the walk does not descend into linked folders, so it stays
    // inside the unpacked tree.
    fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
    if (error)
        throw PublishError("Could not read the unpacked archive: " + error.message());
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error)
            throw PublishError("Could not read the unpacked archive: " + error.message());
        const fs::directory_entry& entry = *walk;
        const fs::path relative_path = entry.path().lexically_relative(folder);
        const std::string relative = relative_path.generic_string();

        std::vector<std::string> elements;
        for (const fs::path& element : relative_path)
            elements.push_back(element.string());
        for (const std::string& element : elements)
            if (!plain_element(element))
                throw PublishError("The archive holds an unusable path: " + relative);

        // This has to come before the is_directory and is_regular_file tests, which follow a link
        // and would report the kind of its target.
        if (entry.is_symlink(error))
            throw PublishError("The archive holds a symbolic link: " + relative);
        for (const std::string& element : elements)
            if (!windows_can_hold(element))
                throw PublishError("The archive holds a name that Windows cannot hold: " +
                                   relative);
        // Folders that differ only in letter case merge on Windows; a file that meets another
        // entry so is lost.
        const bool is_folder = entry.is_directory(error);
        // The two folders "Props" and "props" share a key and pass, but "props/a.txt" beside
        // "Props/A.txt" is refused, as is a file whose key matches a folder's. The first spelling
        // stays in the map for the message.
        const auto [seen, added] =
            names.try_emplace(windows_name_key(relative), relative, is_folder);
        if (!added && !(is_folder && seen->second.second))
            throw PublishError("The archive holds names that differ only in letter case: " +
                               seen->second.first + " and " + relative);
        const std::string top = lower(elements.front());
        // The launcher moves a plugin shipped in plugins/ to the payload's root, and installs
        // the root one there: a folder of that name would stop every installation.
        if (is_folder && elements.size() == 1 && top == "velktolvane.asi")
            throw PublishError("The archive holds a folder where the plugin belongs: " + relative);
        if (is_folder) {
            if (top == "plugins" && elements.size() > 1 &&
                !(elements.size() == 2 && elements[1] == "velktolvane.asi"))
                throw PublishError("The archive's plugins folder may hold only velktolvane.asi: " +
                                   relative);
            continue;
        }
        if (!entry.is_regular_file(error))
            throw PublishError("The archive holds something that is not a file: " + relative);
        // Folders are not counted, the plugin is. File 20000 passes and file 20001 is refused
        // before it is read for its digest.
        if (++files > max_payload_files)
            throw PublishError("The archive holds more than " + std::to_string(max_payload_files) +
                               " files.");

        // The launcher's naming rules; the archive may also ship the plugin in "plugins/".
        const PayloadName name = judge_payload_name(relative, {});
        switch (name.verdict) {
        case PayloadVerdict::loader_binary:
            throw PublishError("The archive holds a mod-loader binary: " + relative);
        case PayloadVerdict::preference_file:
            throw PublishError("The archive holds a user preference file: " + relative);
        case PayloadVerdict::outside_places:
            throw PublishError("The archive holds a file outside the mod's places: " + relative);
        case PayloadVerdict::not_utf8:
            throw PublishError("The archive holds an unusable path: " + relative);
        // Each place has its own flag so that a plugin in both can be told apart after the walk;
        // until then the later one simply overwrites the path. The continue keeps the plugin out
        // of the assets.
        case PayloadVerdict::plugin:
        case PayloadVerdict::plugin_folder:
            (name.verdict == PayloadVerdict::plugin ? root_plugin : folder_plugin) = true;
            payload.plugin = entry.path();
            continue;
        case PayloadVerdict::accepted:
            break;
        }
        const FileDigest digest = digest_file(entry.path());
        payload.assets.push_back({relative, digest.size, digest.crc32});
    }

    if (root_plugin && folder_plugin)
        throw PublishError("The archive holds velktolvane.asi both at its root and in plugins/.");
    if (!root_plugin && !folder_plugin)
        throw PublishError("The archive holds no velktolvane.asi.");
    // On failure file_size returns the largest value, not 0, so the error code has to be tested as
    // well.
    if (fs::file_size(payload.plugin, error) == 0 || error)
        throw PublishError("The archive's velktolvane.asi is empty.");
    // Directory order is unspecified; sorting by path gives the same list for the same content on
    // any file system.
    std::sort(payload.assets.begin(), payload.assets.end(),
              [](const ManifestAsset& a, const ManifestAsset& b) { return a.path < b.path; });
    return payload;
}

} // namespace tolvane::server
