#pragma once

// Helpers shared by the installation suites: files with chosen bytes, whole-tree snapshots,
// error texts, and captures of the standard streams.

#include "qt_test_helpers.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace install_fixture {

namespace fs = std::filesystem;

inline fs::path to_path(const QString& text) {
    return fs::path(text.toStdU16String());
}

inline QString to_text(const fs::path& path) {
    return QString::fromStdU16String(path.generic_u16string());
}

// Writes the file with exactly these bytes, creating its folders. Throws on failure, so that a
// broken fixture cannot pass for a result.
void write_file(const fs::path& path, const QByteArray& bytes);
QByteArray read_file(const fs::path& path);

void set_read_only(const fs::path& path, bool read_only);

// The text of the exception a call throws (filesystem errors included).
using velk_test::error_of;

// The message without its " (Windows N)" suffix, or a note that the suffix is missing.
QString without_windows_suffix(const QString& text);

// Loader DLLs with the version resources the loader detection looks for.
QByteArray usm_module(std::uint16_t major, std::uint16_t minor = 0);
QByteArray raindrop_module(std::uint16_t major, std::uint16_t minor, std::uint16_t build);

// What a path holds, for comparing whole folders.
struct Node {
    enum Kind { file, folder, link, other };
    Kind kind = other;
    QByteArray bytes;       // a file's content, a link's target
    bool read_only = false; // the owner may not write it

    bool operator==(const Node&) const = default;
};
using Tree = QMap<QString, Node>; // by path relative to the root, '/' separated

// Every path below the root, with kinds, contents and the read-only bit. Paths equal to or
// below one of the skipped relative paths are left out.
Tree snapshot(const fs::path& root, const QStringList& skipped = {});

// The differences of two snapshots, one line per path, for failure messages.
QString difference(const Tree& expected, const Tree& actual);

// Files by path relative to a root, '/' separated.
using Files = QMap<QString, QByteArray>;

// The seed of a crash suite's kill moments: VELK_CRASH_SEED when it is set, a new one otherwise.
// Logged, so that a failing run can be repeated.
quint32 crash_seed();

// Checks what a run killed mid-way left in a game folder (`tree`, its backups and lock left
// out): every file holds its old bytes or, where it has them, its new ones, and any other file
// is the killed process's staging copy of a new file. Describes the first file that breaks
// this; empty when none does.
QString torn_or_foreign_file(const Tree& tree, const Files& old_files, const Files& new_files,
                             qint64 killed_process);

// Checks a game folder (`tree`, its backups left out) after a run that finished the job: every
// new file is in place, every other old one kept (but those moved aside), no lock or staging
// file is left. Describes the first thing amiss; empty when nothing is.
QString unfinished_file(const Tree& tree, const Files& old_files, const Files& new_files,
                        const QStringList& moved_aside = {});

// The first staging file of any process in the tree; empty when there is none.
QString staging_file_in(const Tree& tree);

// Makes `folder` a fresh copy of `pristine`.
void copy_afresh(const fs::path& pristine, const fs::path& folder);

// Starts the program and returns once its standard output has shown `marker`; false when it
// could not start or went 30 seconds without showing more.
bool start_and_wait_for(QProcess& process, const QString& program, const QStringList& arguments,
                        const QByteArray& marker);

// Waits for a started process to end by itself; how many milliseconds that took, or -1 when it
// did not end within two minutes.
qint64 milliseconds_to_end(QProcess& process);

// While it lives, this process is listed under another name (on Linux its /proc/self/comm),
// so that the running-game check sees "the game" start exactly when a suite wants. Suites that
// use it take CTest's afop_process resource lock.
class ProcessName {
public:
    ProcessName();
    ~ProcessName(); // the old name again
    ProcessName(const ProcessName&) = delete;
    ProcessName& operator=(const ProcessName&) = delete;

    void set(const QByteArray& name);

private:
    QByteArray original_;
};

// While it lives, what the program writes to stdout (or stderr) through the C streams is
// collected here instead.
class StreamCapture {
public:
    enum Which { standard_output, standard_error };
    explicit StreamCapture(Which which);
    ~StreamCapture();
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    // Called with every complete line (without its line end) as it is written.
    std::function<void(const QString& line)> on_line;

    QString text() const { return QString::fromUtf8(collected_); }
    QStringList lines() const;

private:
    static ssize_t write_cookie(void* cookie, const char* data, size_t size);

    Which which_;
    std::FILE* saved_ = nullptr;
    std::FILE* replacement_ = nullptr;
    QByteArray collected_;
    QByteArray pending_;
};

} // namespace install_fixture
