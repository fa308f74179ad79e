/*
 * Builds and judges the folders and processes the installation suites work on. snapshot turns a
 * folder into a Tree keyed by relative path, and difference, torn_or_foreign_file and
 * unfinished_file compare such trees with what was expected, answering with an empty text when
 * they find nothing amiss. Two classes change state of the whole process, its name and its
 * standard streams, and put it back in their destructors, so their lifetimes must enclose the code
 * under observation.
 */
#include "install_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <system_error>

namespace install_fixture {

void write_file(const fs::path& path, const QByteArray& bytes) {
    fs::create_directories(path.parent_path());
    QFile file(to_text(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("fixture: cannot write " + path.string());
}

QByteArray read_file(const fs::path& path) {
    QFile file(to_text(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void set_read_only(const fs::path& path, bool read_only) {
    fs::permissions(path, fs::perms::owner_write,
                    read_only ? fs::perm_options::remove : fs::perm_options::add);
}

// The greedy group strips only the last suffix: "denied (Windows 5)" gives "denied". Text without
// one comes back with a note in front, so that comparing it with the bare message fails.
QString without_windows_suffix(const QString& text) {
    static const QRegularExpression suffix(QStringLiteral("^(.*) \\(Windows [0-9]+\\)$"));
    const QRegularExpressionMatch match = suffix.match(text);
    return match.hasMatch() ? match.captured(1) : QStringLiteral("no suffix: ") + text;
}

Tree snapshot(const fs::path& root, const QStringList& skipped) {
    Tree tree;
    auto it = fs::recursive_directory_iterator(root);
    for (; it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const QString relative = to_text(path.lexically_relative(root));
        bool skip = false;
        // The slash keeps a prefix to whole path parts: skipping "mods" leaves out "mods/a" but
        // not "mods2".
        for (const QString& prefix : skipped)
            skip = skip || relative == prefix || relative.startsWith(prefix + QLatin1Char('/'));
        if (skip) {
            if (it->is_directory() && !it->is_symlink())
                it.disable_recursion_pending();
            continue;
        }
        Node node;
        // Describes a link itself, not its target, so a link to a folder is recorded as a link and
        // one whose target is missing does not fail.
        const fs::file_status status = it->symlink_status();
        node.read_only = (status.permissions() & fs::perms::owner_write) == fs::perms::none;
        if (fs::is_symlink(status)) {
            node.kind = Node::link;
            node.bytes = QByteArray::fromStdString(fs::read_symlink(path).string());
            node.read_only = false;
        } else if (fs::is_directory(status)) {
            node.kind = Node::folder;
        } else if (fs::is_regular_file(status)) {
            node.kind = Node::file;
            node.bytes = read_file(path);
        }
        tree.insert(relative, node);
    }
    return tree;
}

QString difference(const Tree& expected, const Tree& actual) {
    // Indexed by Node::Kind, so the order must follow the enum.
    static const char* const kinds[] = {"file", "folder", "link", "other"};
    const auto describe = [](const Node& node) {
        QString text = QString::fromLatin1(kinds[node.kind]);
        if (node.kind == Node::file)
            text += QStringLiteral(" of %1 bytes").arg(node.bytes.size()) +
                    (node.read_only ? QStringLiteral(", read-only") : QString());
        return text;
    };
    // The first pass finds missing and changed paths, the second those only in the actual tree. A
    // change of content at equal size still gives a line, although both descriptions then read the
    // same.
    QStringList lines;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!actual.contains(it.key()))
            lines << QStringLiteral("missing %1 (%2)").arg(it.key(), describe(it.value()));
        else if (actual.value(it.key()) != it.value())
            lines << QStringLiteral("changed %1 (%2, now %3)")
                         .arg(it.key(), describe(it.value()), describe(actual.value(it.key())));
    }
    for (auto it = actual.begin(); it != actual.end(); ++it)
        if (!expected.contains(it.key()))
            lines << QStringLiteral("extra %1 (%2)").arg(it.key(), describe(it.value()));
    return lines.join(QLatin1Char('\n'));
}

quint32 crash_seed() {
    const quint32 seed = qEnvironmentVariableIsSet("VELK_CRASH_SEED")
                             ? quint32(qEnvironmentVariableIntValue("VELK_CRASH_SEED"))
                             : QRandomGenerator::system()->generate();
    qInfo("kill moments from seed %u (set VELK_CRASH_SEED to repeat)", seed);
    return seed;
}

QString torn_or_foreign_file(const Tree& tree, const Files& old_files, const Files& new_files,
                             qint64 killed_process) {
    // For process 4242, mods/a.dll.velk-setup-4242.tmp captures mods/a.dll, which must be one of
    // the new files; another process's number does not match. The copy's content is not checked,
    // since the kill may have come while it was being written.
    const QRegularExpression staging(
        QStringLiteral("^(.*)\\.velk-setup-%1\\.tmp$").arg(killed_process));
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (it->kind != Node::file)
            continue;
        const QString& path = it.key();
        // The contains test is needed because value gives empty bytes for an unknown path, which
        // would let a new target cut to zero bytes pass as old.
        const bool is_old = old_files.contains(path) && it->bytes == old_files.value(path);
        if (new_files.contains(path)) {
            if (!is_old && it->bytes != new_files.value(path))
                return "torn target " + path;
        } else if (old_files.contains(path)) {
            if (!is_old)
                return "changed " + path;
        } else {
            const QRegularExpressionMatch match = staging.match(path);
            if (!match.hasMatch() || !new_files.contains(match.captured(1)))
                return "unexpected file " + path;
        }
    }
    return {};
}

QString unfinished_file(const Tree& tree, const Files& old_files, const Files& new_files,
                        const QStringList& moved_aside) {
    for (auto it = new_files.begin(); it != new_files.end(); ++it)
        if (tree.value(it.key()).bytes != it.value())
            return "not installed " + it.key();
    for (auto it = old_files.begin(); it != old_files.end(); ++it)
        if (!new_files.contains(it.key()) && !moved_aside.contains(it.key()) &&
            tree.value(it.key()).bytes != it.value())
            return "changed " + it.key();
    for (const QString& path : moved_aside)
        if (tree.contains(path))
            return "not moved aside " + path;
    // The lock is looked for in the snapshot, so the caller must not skip its path there.
    if (tree.contains(QStringLiteral("velktolvane/.setup-lock")))
        return QStringLiteral("lock file left");
    const QString staging = staging_file_in(tree);
    return staging.isEmpty() ? QString() : "staging file left: " + staging;
}

QString staging_file_in(const Tree& tree) {
    static const QRegularExpression staging(QStringLiteral("\\.velk-setup-\\d+\\.tmp$"));
    for (auto it = tree.begin(); it != tree.end(); ++it)
        if (staging.match(it.key()).hasMatch())
            return it.key();
    return {};
}

void copy_afresh(const fs::path& pristine, const fs::path& folder) {
    fs::remove_all(folder);
    fs::copy(pristine, folder, fs::copy_options::recursive);
}

bool start_and_wait_for(QProcess& process, const QString& program, const QStringList& arguments,
                        const QByteArray& marker) {
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return false;
    // Output is gathered across reads because the marker may arrive in pieces. It is consumed
    // here, so the caller cannot read it from the process again.
    QByteArray output;
    while (!output.contains(marker)) {
        if (!process.waitForReadyRead(30000))
            return false;
        output += process.readAllStandardOutput();
    }
    return true;
}

qint64 milliseconds_to_end(QProcess& process) {
    QElapsedTimer timer;
    timer.start();
    return process.waitForFinished(120000) ? timer.elapsed() : -1;
}

namespace {
const char* const own_name_file = "/proc/self/comm";
}

ProcessName::ProcessName() {
    QFile file(QString::fromLatin1(own_name_file));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("fixture: cannot read the process name");
    original_ = file.readAll().trimmed();
}

ProcessName::~ProcessName() {
    // An exception leaving a destructor would end the program, so a failed restore is dropped.
    try {
        set(original_);
    } catch (...) {
    }
}

void ProcessName::set(const QByteArray& name) {
    std::FILE* file = std::fopen(own_name_file, "w");
    if (file == nullptr)
        throw std::runtime_error("fixture: cannot rename the process");
    const bool written = std::fwrite(name.constData(), 1, static_cast<std::size_t>(name.size()),
                                     file) == static_cast<std::size_t>(name.size());
    // The bytes may leave the buffer only in fclose, so its result counts as much as that of
    // fwrite; it is called first so that the file is closed also after a short write.
    if (std::fclose(file) != 0 || !written)
        throw std::runtime_error("fixture: cannot rename the process");
}

StreamCapture::StreamCapture(Which which)
    : which_(which) {
    std::FILE*& stream = which_ == standard_output ? stdout : stderr;
    std::fflush(stream);
    cookie_io_functions_t functions{};
    functions.write = &StreamCapture::write_cookie;
    replacement_ = fopencookie(this, "w", functions);
    if (replacement_ == nullptr)
        throw std::runtime_error("fixture: cannot capture a standard stream");
    // Unbuffered, so that on_line runs during the write and not at some later flush.
    std::setvbuf(replacement_, nullptr, _IONBF, 0);
    // Swapped only once the replacement exists, so a throw above leaves the stream as it was.
    // Nested captures of one stream must end in reverse order, since each restores the pointer it
    // found.
    saved_ = stream;
    stream = replacement_;
}

StreamCapture::~StreamCapture() {
    std::FILE*& stream = which_ == standard_output ? stdout : stderr;
    stream = saved_;
    std::fclose(replacement_);
}

QStringList StreamCapture::lines() const {
    // "a\nb\n" splits into a, b and an empty part, which is dropped; a last line without its end
    // is kept.
    QStringList all = text().split(QLatin1Char('\n'));
    if (!all.isEmpty() && all.last().isEmpty())
        all.removeLast();
    return all;
}

ssize_t StreamCapture::write_cookie(void* cookie, const char* data, size_t size) {
    auto* self = static_cast<StreamCapture*>(cookie);
    self->collected_.append(data, static_cast<qsizetype>(size));
    self->pending_.append(data, static_cast<qsizetype>(size));
    // Writes need not match lines: after "pha" and "se x\nph", on_line gets "phase x" and "ph"
    // waits in pending_. Decoding whole lines keeps a UTF-8 character split over two writes
    // intact.
    for (qsizetype end = self->pending_.indexOf('\n'); end >= 0;
         end = self->pending_.indexOf('\n')) {
        const QString line = QString::fromUtf8(self->pending_.left(end));
        self->pending_.remove(0, end + 1);
        if (self->on_line)
            self->on_line(line);
    }
    return static_cast<ssize_t>(size);
}

} // namespace install_fixture
