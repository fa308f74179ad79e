/*
 * Tests tolvane's helpers for error texts, existence checks, whole-file reads and writes, file
 * comparison and temporary folders. Qt Test calls init() before each test function and each data
 * row, so a row starts with an empty folder of its own and a cleared last error. The test then
 * builds its input with plain QFile and std::filesystem calls, so the code under test does not
 * prepare its own evidence. A slot ending in _data supplies the rows for the slot named without
 * it. Failures are compared as text through error_of, or by exception type where the standard
 * library's error comes through.
 */
#include "core/fs.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

using velk_test::error_of;

// Accepts any decimal code but compares the text before it exactly. For "Cannot read file (Windows
// 5)" the first group captures "Cannot read file". It serves rows where the code is left open.
bool has_windows_suffix(const QString& text, const QString& message) {
    static const QRegularExpression suffix(QStringLiteral("^(.*) \\(Windows [0-9]+\\)$"));
    const QRegularExpressionMatch match = suffix.match(text);
    return match.hasMatch() && match.captured(1) == message;
}

// QVERIFY and QCOMPARE return from this helper alone by default, so after a failed write the
// failure is recorded but the calling test still goes on. Parent folders are not created, so they
// must exist already.
void write_bytes(const fs::path& path, const QByteArray& bytes) {
    QFile file(QString::fromStdString(path.string()));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file that cannot be opened gives the same empty array as an empty file, so a test that expects
// empty content has to check separately that the file exists.
QByteArray read_bytes(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The value of a byte depends on its index alone, so a shorter pattern is a prefix of a longer
// one. The term i / 251 breaks the repeat that i * 7 has every 256 bytes: index 0 gives 0, while
// index 256 gives 1792 + 1, which is 1 after the mask. Blocks of 65536 bytes differ too, since
// index 65536 gives 261 & 0xFF = 5, so a block read twice or out of place shows up.
QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// Works on a copy because the array is taken by value, so the caller's original stays usable as
// the other side of a comparison. The index must lie inside the array.
QByteArray changed_at(QByteArray bytes, qsizetype index) {
    // Flipping the lowest bit changes the byte whatever its value was, for example 5 becomes 4,
    // and leaves the size alone.
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return bytes;
}

// Points the user's temporary folder somewhere else for one scope.
class TemporaryFolderVariable {
public:
    // The old value is saved in the initializer list, before the body overwrites it. The
    // environment belongs to the whole process, so the change is seen by all code that runs until
    // the scope ends.
    explicit TemporaryFolderVariable(const QString& folder)
        : old_(qgetenv("TMPDIR")) {
        qputenv("TMPDIR", QFile::encodeName(folder));
    }
    ~TemporaryFolderVariable() {
        // qgetenv gives a null array for an unset variable and an empty, non-null one for a
        // variable set to nothing. Testing for null restores the two cases differently; isEmpty()
        // would merge them.
        if (old_.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", old_);
    }
    // A copy would restore the variable a second time, possibly after a later scope had changed
    // it.
    TemporaryFolderVariable(const TemporaryFolderVariable&) = delete;
    TemporaryFolderVariable& operator=(const TemporaryFolderVariable&) = delete;

private:
    // Null when TMPDIR was not set at construction.
    QByteArray old_;
};

// Copies the bytes so that QCOMPARE can compare them with a QByteArray. An empty vector may give a
// null pointer with size 0, which makes a null array that still equals an empty one.
QByteArray to_qbytes(const std::vector<std::uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order of
// declaration. root() and dir_ are not slots, so they are not run as tests.
class FileSystemTest : public QObject {
    Q_OBJECT

private slots:
    void init();

    void check_win32_data();
    void check_win32();
    void existence_data();
    void existence();
    void read_whole_file_data();
    void read_whole_file();
    void read_whole_file_failures_data();
    void read_whole_file_failures();
    void write_whole_file_data();
    void write_whole_file();
    void write_whole_file_failures();
    void same_file_contents_data();
    void same_file_contents();
    void same_file_contents_of_a_dangling_link();
    void make_temp_folder();
    void make_temp_folder_failure();
    void temporary_folder_is_removed_with_its_content();
#if defined(VELK_FAULT_INJECTION)
    void injected_failures_data();
    void injected_failures();
#endif

private:
    // Valid only after init() has created the folder.
    fs::path root() const {
        return fs::path(dir_->path().toStdString());
    }
    // Held by pointer so that init() can replace it; destroying the old object deletes the
    // previous row's folder with its files.
    std::unique_ptr<QTemporaryDir> dir_;
};

void FileSystemTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // The last error outlives a test, so a code left by an earlier row could otherwise end up in
    // this row's message.
    tolvane::platform::set_last_error(0);
}

void FileSystemTest::check_win32_data() {
    QTest::addColumn<bool>("condition");
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("expected");

    // The code is 2 here as well, so this row proves that the condition decides about failure and
    // not a leftover error code.
    QTest::newRow("holds") << true << 2u << QString();
    QTest::newRow("fails with file not found")
        << false << 2u << QStringLiteral("Cannot read file (Windows 2)");
    QTest::newRow("fails with disk full")
        << false << 112u << QStringLiteral("Cannot read file (Windows 112)");
    QTest::newRow("fails with no error recorded")
        << false << 0u << QStringLiteral("Cannot read file (Windows 0)");
    // All 32 bits are set. A signed conversion on the way to the text would print -1 instead of
    // 4294967295.
    QTest::newRow("largest code in decimal")
        << false << std::numeric_limits<quint32>::max()
        << QStringLiteral("Cannot read file (Windows 4294967295)");
}

void FileSystemTest::check_win32() {
    QFETCH(bool, condition);
    QFETCH(quint32, code);
    QFETCH(QString, expected);
    // Set directly before the check, as any system call in between could change the stored code.
    tolvane::platform::set_last_error(code);
    QCOMPARE(error_of([&] { tolvane::check_win32(condition, "Cannot read file"); }), expected);
}

void FileSystemTest::existence_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("file");
    QTest::addColumn<bool>("anything");

    QTest::newRow("file") << "file" << true << true;
    QTest::newRow("folder") << "folder" << false << true;
    QTest::newRow("missing") << "missing" << false << false;
    // The path goes on through a regular file, so it can never name anything. Both answers must be
    // false and not an error.
    QTest::newRow("below a file") << "below a file" << false << false;
    QTest::newRow("link to a file") << "link to a file" << true << true;
    QTest::newRow("link to a folder") << "link to a folder" << false << true;
    // The link itself is there, as Windows sees a file link whose target is gone.
    QTest::newRow("dangling link") << "dangling link" << true << true;
}

void FileSystemTest::existence() {
    QFETCH(QString, kind);
    QFETCH(bool, file);
    QFETCH(bool, anything);
    const fs::path it = root() / "it";
    write_bytes(root() / "a file", "x");
    fs::create_directory(root() / "a folder");
    // The probe is the path "it" except for "below a file", where it runs through a regular file.
    // For "missing" no branch applies and nothing is created.
    fs::path probe = it;
    if (kind == "file")
        write_bytes(it, "x");
    else if (kind == "folder")
        fs::create_directory(it);
    else if (kind == "below a file")
        probe = root() / "a file" / "it";
    else if (kind == "link to a file")
        fs::create_symlink(root() / "a file", it);
    else if (kind == "link to a folder")
        fs::create_directory_symlink(root() / "a folder", it);
    else if (kind == "dangling link")
        fs::create_symlink(root() / "gone", it);
    // Both questions are asked about the same path, because a folder tells them apart: it is
    // something, but not a file.
    QCOMPARE(tolvane::file_exists(probe), file);
    QCOMPARE(tolvane::path_exists(probe), anything);
}

void FileSystemTest::read_whole_file_data() {
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<quint64>("maximum");

    QTest::newRow("empty") << qsizetype(0) << quint64(65536);
    QTest::newRow("empty with maximum 0") << qsizetype(0) << quint64(0);
    QTest::newRow("one byte") << qsizetype(1) << quint64(65536);
    // The limit is inclusive: 65536 bytes pass with a maximum of 65536, and the failure rows show
    // that 65537 do not.
    QTest::newRow("exactly the maximum") << qsizetype(65536) << quint64(65536);
    // 3145733 bytes, which is 48 times 65536 plus 5, so the read ends in the middle of a block of
    // that size.
    QTest::newRow("large") << qsizetype(3 * 1024 * 1024 + 5) << quint64(67108864);
}

void FileSystemTest::read_whole_file() {
    QFETCH(qsizetype, size);
    QFETCH(quint64, maximum);
    const QByteArray bytes = pattern(size);
    write_bytes(root() / "file.bin", bytes);
    // Comparing the whole array checks length, content and order in one step.
    QCOMPARE(to_qbytes(tolvane::read_whole_file(root() / "file.bin", maximum)), bytes);
}

void FileSystemTest::read_whole_file_failures_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<quint64>("maximum");
    QTest::addColumn<QString>("expected"); // empty: any code

    // The kind is a number here: the size in bytes of the file to create. The error code is left
    // open because the row fixes just the message.
    QTest::newRow("one byte above the maximum") << "65537" << quint64(65536) << QString();
    QTest::newRow("any byte above maximum 0") << "1" << quint64(0) << QString();
    QTest::newRow("missing") << "missing" << quint64(65536)
                             << QStringLiteral("Cannot read file (Windows 2)");
    QTest::newRow("folder") << "folder" << quint64(65536)
                            << QStringLiteral("Cannot read file (Windows 5)");
    // Neither may block nor read forever, as a loader DLL of that name would.
    QTest::newRow("FIFO") << "fifo" << quint64(65536)
                          << QStringLiteral("Cannot read file (Windows 5)");
    QTest::newRow("link to a FIFO")
        << "link to a fifo" << quint64(65536) << QStringLiteral("Cannot read file (Windows 5)");
    QTest::newRow("link to a device")
        << "link to a device" << quint64(65536) << QStringLiteral("Cannot read file (Windows 5)");
}

void FileSystemTest::read_whole_file_failures() {
    QFETCH(QString, kind);
    QFETCH(quint64, maximum);
    QFETCH(QString, expected);
    const fs::path path = root() / "file.bin";
    if (kind == "folder") {
        fs::create_directory(path);
    } else if (kind == "fifo" || kind == "link to a fifo") {
        const fs::path fifo = root() / "fifo";
        // Neither Qt nor std::filesystem can create a FIFO, so the mkfifo program does it. A
        // result other than 0 fails the row before the read is tried.
        QCOMPARE(
            QProcess::execute(QStringLiteral("mkfifo"), {QString::fromStdString(fifo.string())}),
            0);
        if (kind == "fifo")
            fs::rename(fifo, path);
        else
            fs::create_symlink(fifo, path);
    } else if (kind == "link to a device") {
        // /dev/zero delivers bytes without end, so a reader that waits for the end of the file
        // would not return.
        fs::create_symlink("/dev/zero", path);
    } else if (kind != "missing") {
        // The remaining kinds are byte counts. toLongLong() gives 0 for text that is not a number,
        // so a new named kind needs its own branch above or it silently becomes an empty file.
        write_bytes(path, pattern(kind.toLongLong()));
    }
    const QString error = error_of([&] { tolvane::read_whole_file(path, maximum); });
    if (expected.isEmpty())
        QVERIFY2(has_windows_suffix(error, "Cannot read file"), qPrintable(error));
    else
        QCOMPARE(error, expected);
}

void FileSystemTest::write_whole_file_data() {
    QTest::addColumn<QString>("relative");
    // Null and empty are different here: QByteArray() means no file, while QByteArray("") would
    // create an empty one.
    QTest::addColumn<QByteArray>("before"); // null: no file yet
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("new file") << "a.bin" << QByteArray() << QByteArray("abc");
    QTest::newRow("missing parents are created")
        << "velktolvane/deep/er/hotkeys.ini" << QByteArray() << QByteArray("[Keys]\n");
    // 25 old bytes are replaced by 3. Without truncation the tail of the old content would follow
    // "new".
    QTest::newRow("longer file is truncated")
        << "a.bin" << QByteArray("a much longer old content") << QByteArray("new");
    QTest::newRow("empty bytes give an empty file")
        << "a.bin" << QByteArray("old") << QByteArray("");
    QTest::newRow("large") << "payload/7z.exe" << QByteArray() << pattern(1024 * 1024 + 3);
}

void FileSystemTest::write_whole_file() {
    QFETCH(QString, relative);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, bytes);
    const fs::path path = root() / relative.toStdString();
    // Rows with old content use a path directly below root(), since write_bytes() does not create
    // parent folders.
    if (!before.isNull())
        write_bytes(path, before);
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    tolvane::write_whole_file(path, data);
    // Checked before the content because read_bytes() also returns an empty array for a missing
    // file, which would let the row with empty bytes pass.
    QVERIFY(fs::is_regular_file(path));
    QCOMPARE(read_bytes(path), bytes);

    // The text form writes the same bytes.
    tolvane::write_whole_file(path, std::string_view(bytes.constData(), bytes.size()));
    // By now the file exists in every row, so the text form is tested as an overwrite, also where
    // the row began without a file.
    QCOMPARE(read_bytes(path), bytes);
}

void FileSystemTest::write_whole_file_failures() {
    // A folder where the file should be.
    fs::create_directory(root() / "taken");
    // The code 5 matches what the read tests expect for a folder, but the message names creating,
    // so the two directions stay distinguishable.
    QCOMPARE(error_of([&] { tolvane::write_whole_file(root() / "taken", "x"); }),
             QStringLiteral("Cannot create file (Windows 5)"));

    // A file where a parent folder should be: the standard library's error.
    write_bytes(root() / "file", "x");
    // "file" is a regular file, so the folder "sub" cannot be made below it. The check is on the
    // type, because the standard library words the message itself.
    QVERIFY_THROWS_EXCEPTION(fs::filesystem_error,
                             tolvane::write_whole_file(root() / "file" / "sub" / "a.bin", "x"));

    // A full disk is reported even when the bytes fit in the stream's buffer and only closing
    // the file writes them.
    if (QFile::exists("/dev/full"))
        QCOMPARE(error_of([] { tolvane::write_whole_file("/dev/full", "abc"); }),
                 QStringLiteral("Cannot write file (Windows 112)"));
}

// The rows sit around multiples of 65536 bytes, where a comparison working in blocks of that size
// could skip or repeat a byte. The column b is ignored unless b_kind is "file".
void FileSystemTest::same_file_contents_data() {
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QString>("b_kind"); // "file", "folder", "missing"
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("same");

    const QByteArray block = pattern(65536);
    const QByteArray two_blocks = pattern(2 * 65536);
    const QByteArray one_more = pattern(65537);
    QTest::newRow("identical block") << block << "file" << block << true;
    QTest::newRow("identical two blocks") << two_blocks << "file" << two_blocks << true;
    QTest::newRow("identical block and a byte") << one_more << "file" << one_more << true;
    QTest::newRow("both empty") << QByteArray("") << "file" << QByteArray("") << true;
    QTest::newRow("small identical") << QByteArray("abc") << "file" << QByteArray("abc") << true;
    QTest::newRow("last byte of the first block")
        << two_blocks << "file" << changed_at(two_blocks, 65535) << false;
    // Index 65535 above is the last byte of the first block and 65536 the first of the second.
    // Together they catch an end condition that is off by one on either side.
    QTest::newRow("first byte of the second block")
        << two_blocks << "file" << changed_at(two_blocks, 65536) << false;
    // The file has 65537 bytes, so the changed byte is the whole rest after one full block. A loop
    // that drops a short last read would call the files the same.
    QTest::newRow("byte after a whole block")
        << one_more << "file" << changed_at(one_more, 65536) << false;
    QTest::newRow("first byte") << block << "file" << changed_at(block, 0) << false;
    // 65535 bytes against 65536, and the shorter is a prefix of the longer, so nothing but the
    // length differs.
    QTest::newRow("sizes differ") << block << "file" << one_more.left(65535) << false;
    QTest::newRow("prefix") << QByteArray("abc") << "file" << QByteArray("abcd") << false;
    QTest::newRow("against a folder") << block << "folder" << QByteArray() << false;
    QTest::newRow("against nothing") << block << "missing" << QByteArray() << false;
}

void FileSystemTest::same_file_contents() {
    QFETCH(QByteArray, a);
    QFETCH(QString, b_kind);
    QFETCH(QByteArray, b);
    QFETCH(bool, same);
    const fs::path first = root() / "a";
    const fs::path second = root() / "b";
    write_bytes(first, a);
    if (b_kind == "file")
        write_bytes(second, b);
    else if (b_kind == "folder")
        fs::create_directory(second);
    QCOMPARE(tolvane::same_file_contents(first, second), same);
    // Asked again with the paths swapped, so the folder, the missing file and the shorter file are
    // each tried as first and as second argument.
    QCOMPARE(tolvane::same_file_contents(second, first), same);
}

void FileSystemTest::same_file_contents_of_a_dangling_link() {
    // The link counts as a file, but its size cannot be taken: the one error that leaves.
    write_bytes(root() / "file", "x");
    fs::create_symlink(root() / "gone", root() / "link");
    QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, static_cast<void>(tolvane::same_file_contents(
                                                       root() / "link", root() / "file")));
}

void FileSystemTest::make_temp_folder() {
    // Sends the new folders into this row's own folder. That makes the parent known for the check
    // below, and both are deleted together with dir_.
    const TemporaryFolderVariable variable(dir_->path());
    const fs::path first = tolvane::make_temp_folder();
    const fs::path second = tolvane::make_temp_folder();

    // The first folder still exists during the second call, so a fixed name would collide.
    QVERIFY(first != second);
    for (const fs::path& folder : {first, second}) {
        QCOMPARE(folder.parent_path(), root());
        QVERIFY(folder.filename().string().starts_with("vlk"));
        QVERIFY(fs::is_directory(folder));
        QVERIFY(fs::is_empty(folder));
    }
}

void FileSystemTest::make_temp_folder_failure() {
    // The parent folder does not exist. The call has to fail, and not create it or fall back to
    // another place.
    const TemporaryFolderVariable variable(dir_->path() + "/missing");
    QCOMPARE(error_of([] { static_cast<void>(tolvane::make_temp_folder()); }),
             QStringLiteral("Could not create a temporary folder."));
}

void FileSystemTest::temporary_folder_is_removed_with_its_content() {
    const TemporaryFolderVariable variable(dir_->path());
    fs::path kept;
    {
        // Declared after the variable and in an inner scope, so the folder is removed while TMPDIR
        // still points into dir_.
        const tolvane::TemporaryFolder folder;
        kept = folder.path();
        // Nested folders with a file inside make a plain removal fail, so the destructor has to
        // delete recursively.
        fs::create_directories(kept / "payload" / "velktolvane");
        write_bytes(kept / "payload" / "velktolvane" / "a.txt", "a");
        write_bytes(kept / "release.zip", "zip");
    }
    // An empty path does not exist either, so without this line the next check could pass with no
    // folder ever made.
    QVERIFY(!kept.empty());
    QVERIFY(!fs::exists(kept));
}

#if defined(VELK_FAULT_INJECTION)

void FileSystemTest::injected_failures_data() {
    // Stored as int, a type Qt Test can hold without further registration; the test casts it back.
    QTest::addColumn<int>("point");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("expected");

    using tolvane::platform::FaultPoint;
    QTest::newRow("open for reading") << int(FaultPoint::open_file) << "read"
                                      << QStringLiteral("Cannot read file (Windows 1117)");
    QTest::newRow("short read") << int(FaultPoint::read_file) << "read"
                                << QStringLiteral("Cannot read file (Windows 1117)");
    // Uses the same fault point as reading, but the message has to name the operation that was
    // asked for.
    QTest::newRow("open for writing") << int(FaultPoint::open_file) << "write"
                                      << QStringLiteral("Cannot create file (Windows 1117)");
    QTest::newRow("short write") << int(FaultPoint::write_file) << "write"
                                 << QStringLiteral("Cannot write file (Windows 1117)");
    QTest::newRow("temporary folder") << int(FaultPoint::temp_folder) << "temp"
                                      << QStringLiteral("Could not create a temporary folder.");
    // For "compare" the expected text is the answer and not an error: a file that cannot be opened
    // counts as different and nothing is thrown.
    QTest::newRow("comparison cannot open")
        << int(FaultPoint::open_file) << "compare" << QStringLiteral("different");
}

void FileSystemTest::injected_failures() {
    QFETCH(int, point);
    QFETCH(QString, operation);
    QFETCH(QString, expected);
    namespace fault = tolvane::platform::fault_injection;
    const fs::path path = root() / "file.bin";
    write_bytes(path, "content");
    // Both files hold the same bytes, so "different" can come from the injected fault alone.
    write_bytes(root() / "copy.bin", "content");

    const fault::Scope scope;
    // Armed after the input files are written. The 1117 given here is the code that the expected
    // texts end with.
    fault::fail_call(static_cast<tolvane::platform::FaultPoint>(point), 1, 1117);
    // Stays empty for an unknown operation, which matches none of the expected texts and so fails
    // the row.
    QString outcome;
    if (operation == "read")
        outcome = error_of([&] { tolvane::read_whole_file(path, 65536); });
    else if (operation == "write")
        outcome = error_of([&] { tolvane::write_whole_file(path, "new content"); });
    else if (operation == "temp")
        outcome = error_of([] {
            // TMPDIR is not redirected here, so if the folder is made after all it must be deleted
            // again. The error_code form keeps a failed removal from throwing and being mistaken
            // for the expected error.
            std::error_code ignored;
            fs::remove_all(tolvane::make_temp_folder(), ignored);
        });
    else if (operation == "compare")
        outcome = tolvane::same_file_contents(path, root() / "copy.bin") ? "same" : "different";
    QCOMPARE(outcome, expected);
}

#endif

// Supplies main() with a QCoreApplication and no GUI. The .moc file has to be included below
// because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(FileSystemTest)
#include "tst_fs.moc"
