/*
 * Runs collect_payload over small payload folders and checks which files it lists, where each is
 * to go and which payloads it refuses. Each row starts with an empty payload folder from init,
 * make_payload fills it from a list of names with prefixes for special files, and cleanup empties
 * it again. Accepted rows compare the whole ordered list of destinations, refused rows the message
 * without its Windows number. Two further tests look at the source paths, which must be absolute
 * and stay usable after the current folder changes.
 */
#include "install/payload.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

fs::path to_path(const QString& text) {
    return fs::path(text.toStdU16String());
}

// The generic form has forward slashes on every platform, so the expected destinations can be
// written one way.
QString to_text(const fs::path& path) {
    return QString::fromStdU16String(path.generic_u16string());
}

// Creates the parent folders too, so rows need not list them. It has to return void, because
// QVERIFY leaves the function with a plain return when it fails.
void make_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    QFile file(to_text(path));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("payload");
}

// The message without its " (Windows N)" suffix, or a note that the suffix is missing.
QString without_windows_suffix(const QString& text) {
    // A text without the suffix, the empty one included, comes back with "no suffix: " in front
    // and therefore equals no expected message.
    static const QRegularExpression suffix(QStringLiteral("^(.*) \\(Windows [0-9]+\\)$"));
    const QRegularExpressionMatch match = suffix.match(text);
    return match.hasMatch() ? match.captured(1) : QStringLiteral("no suffix: ") + text;
}

} // namespace

class PayloadTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    // Runs after each row, while dir_ still exists. The temporary folder itself goes later, when
    // the next init replaces dir_ or the test object is destroyed.
    void cleanup();

    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void sources_are_absolute_and_point_into_the_payload();
    void relative_payload_folder_with_trailing_separator();

private:
    // One level below the temporary folder, so that the targets of links can lie beside the
    // payload and not in it.
    fs::path payload() const { return to_path(dir_->path()) / "payload"; }
    void make_payload(const QStringList& files, const QStringList& folders);

    std::unique_ptr<QTemporaryDir> dir_;
};

void PayloadTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // Made here so that the folder exists before make_payload runs, which a link placed directly
    // in it depends on.
    fs::create_directory(payload());
}

// QTemporaryDir cannot remove names that are not UTF-8; the standard library can.
void PayloadTest::cleanup() {
    std::error_code ignored;
    // Links are removed without being followed. The error code keeps a failed removal from
    // throwing out of the cleanup.
    fs::remove_all(to_path(dir_->path()) / "payload", ignored);
}

// Files are written below the payload folder; "link:<name>" makes a link to a file,
// "dirlink:<name>" one to a folder, and "bytes:<name>" a file whose name is given
// percent-encoded, so that it can hold bytes that are no UTF-8.
void PayloadTest::make_payload(const QStringList& files, const QStringList& folders) {
    for (const QString& folder : folders)
        fs::create_directories(payload() / to_path(folder));
    // The entries are handled in the order given, which matters for links: they need their parent
    // folder to exist already, and an earlier ordinary file creates it.
    for (const QString& file : files) {
        if (file.startsWith(QLatin1String("link:"))) {
            // The target really exists, so the link is not a dangling one and would read like an
            // ordinary file if it were followed.
            make_file(to_path(dir_->path()) / "outside.txt");
            fs::create_symlink(to_path(dir_->path()) / "outside.txt",
                               payload() / to_path(file.mid(5)));
        } else if (file.startsWith(QLatin1String("dirlink:"))) {
            fs::create_directories(to_path(dir_->path()) / "outside");
            // The 8 characters of "dirlink:" are cut off, so "dirlink:props" makes a link named
            // "props".
            fs::create_directory_symlink(to_path(dir_->path()) / "outside",
                                         payload() / to_path(file.mid(8)));
        } else if (file.startsWith(QLatin1String("bytes:"))) {
            // Qt cannot name such a file; the standard library takes the bytes as they are.
            const fs::path path =
                payload() /
                fs::path(QByteArray::fromPercentEncoding(file.mid(6).toLatin1()).toStdString());
            fs::create_directories(path.parent_path());
            // The stream is a temporary object that closes at the end of this statement, so the
            // file is complete before the next line looks at it.
            std::ofstream(path) << "payload";
            // The stream reports a failure by neither exception nor message, so this check makes
            // sure the oddly named file was really created.
            QVERIFY(fs::is_regular_file(path));
        } else {
            make_file(payload() / to_path(file));
        }
    }
}

void PayloadTest::accepted_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("loader");
    QTest::addColumn<QStringList>("destinations");

    // With "usm" the plugin moves into plugins/, while with "raindrop" it stays at the root, as
    // the next row shows. Other files keep their paths with either loader.
    QTest::newRow("only the ASI, usm") << QStringList{"velktolvane.asi"} << QStringList{} << "usm"
                                       << QStringList{"plugins/velktolvane.asi"};
    QTest::newRow("only the ASI, raindrop") << QStringList{"velktolvane.asi"} << QStringList{}
                                            << "raindrop" << QStringList{"velktolvane.asi"};
    // The folder is recognised in spite of its capitals and keeps them in the destination. It also
    // sorts first, since "V" comes before "v".
    QTest::newRow("folder test ignores case, destination keeps it")
        << QStringList{"velktolvane.asi", "VelkTolvane/player_clips.dat"} << QStringList{}
        << "raindrop" << QStringList{"VelkTolvane/player_clips.dat", "velktolvane.asi"};
    // The plugin comes before the velktolvane folder because the first difference is "." (0x2E)
    // against "/" (0x2F).
    QTest::newRow("brightgate at the root and inside velktolvane")
        << QStringList{"velktolvane.asi", "Velk Brightgate.exe", "velktolvane/Velk Brightgate.exe"}
        << QStringList{} << "raindrop"
        << QStringList{"Velk Brightgate.exe", "velktolvane.asi", "velktolvane/Velk Brightgate.exe"};
    QTest::newRow("cosmetics and props keep their paths")
        << QStringList{"velktolvane.asi", "cosmetics/hat.bin", "props/a/b.bin"} << QStringList{}
        << "usm" << QStringList{"cosmetics/hat.bin", "plugins/velktolvane.asi", "props/a/b.bin"};
    // Folders count only through the files in them, so even a folder name that would be refused
    // with a file inside, such as "extras", does no harm when empty.
    QTest::newRow("empty folders anywhere are ignored")
        << QStringList{"velktolvane.asi"} << QStringList{"extras", "velktolvane/empty"} << "usm"
        << QStringList{"plugins/velktolvane.asi"};
    // Upper-case letters come before lower-case ones; a prefix before the longer text.
    QTest::newRow("destination order")
        << QStringList{"velktolvane/a",       "velktolvane.asi", "baked_animsys/b",
                       "Velk Brightgate.exe", "velktolvane/ab",  "velktolvane/B"}
        << QStringList{} << "usm"
        << QStringList{"Velk Brightgate.exe", "baked_animsys/b", "plugins/velktolvane.asi",
                       "velktolvane/B",       "velktolvane/a",   "velktolvane/ab"};
    // UTF-16 order puts U+FF41 (one unit) after U+1F600 (a surrogate pair starting 0xD83D),
    // the reverse of the UTF-8 byte order.
    QTest::newRow("compared as UTF-16 code units")
        << QStringList{"velktolvane.asi", QStringLiteral("props/\uFF41"),
                       QStringLiteral("props/\U0001F600")}
        << QStringList{} << "raindrop"
        << QStringList{QStringLiteral("props/\U0001F600"), QStringLiteral("props/\uFF41"),
                       "velktolvane.asi"};
    // The reserved names apply to the complete last element only: "ui.ini" is a folder here, and
    // "version.dll.txt" merely begins like a loader binary.
    QTest::newRow("preference names are fine as folder names")
        << QStringList{"velktolvane.asi", "velktolvane/ui.ini/readme.txt", "props/version.dll.txt"}
        << QStringList{} << "raindrop"
        << QStringList{"props/version.dll.txt", "velktolvane.asi", "velktolvane/ui.ini/readme.txt"};
}

void PayloadTest::accepted() {
    QFETCH(QStringList, files);
    QFETCH(QStringList, folders);
    QFETCH(QString, loader);
    QFETCH(QStringList, destinations);
    make_payload(files, folders);

    const std::vector<tolvane::PayloadFile> result =
        tolvane::collect_payload(payload(), loader.toStdString());
    QStringList got;
    for (const tolvane::PayloadFile& file : result)
        got << to_text(file.destination);
    // Compared without sorting, so the order that collect_payload returns is part of what is
    // tested.
    QCOMPARE(got, destinations);
}

// Each row breaks a rule whose outcome does not depend on the loader, since refused runs it with
// both and expects the same message.
void PayloadTest::refused_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("message");

    QTest::newRow("no ASI at all")
        << QStringList{"velktolvane/a.txt"} << "Setup payload is missing the suite ASI";
    // The folder is an allowed one, but the plugin counts only at the root of the payload.
    QTest::newRow("ASI only in a folder")
        << QStringList{"velktolvane/velktolvane.asi"} << "Setup payload is missing the suite ASI";
    // Windows finds the plugin whatever its letter case; only its name as written is refused.
    QTest::newRow("capitalised ASI alone")
        << QStringList{"VELKTOLVANE.ASI"} << "Unexpected file in setup payload";
    // Needs a file system that tells letter case apart, as both files have to exist side by side.
    QTest::newRow("capitalised ASI beside the real one")
        << QStringList{"velktolvane.asi", "VELKTOLVANE.ASI"} << "Unexpected file in setup payload";
    // The plain file "velktolvane/x" is there to create the folder in which the link is then
    // placed.
    QTest::newRow("link to a file")
        << QStringList{"velktolvane.asi", "velktolvane/x", "link:velktolvane/y"}
        << "Setup payload contains a symbolic link";
    // The link bears the name of an allowed folder, so the refusal must rest on its being a link
    // and not on its name.
    QTest::newRow("link to a folder") << QStringList{"velktolvane.asi", "dirlink:props"}
                                      << "Setup payload contains a symbolic link";
    QTest::newRow("hotkey file in any case")
        << QStringList{"velktolvane.asi", "velktolvane/Controls.INI"}
        << "Setup must not overwrite user preferences";
    QTest::newRow("ui.ini deep inside") << QStringList{"velktolvane.asi", "props/a/ui.ini"}
                                        << "Setup must not overwrite user preferences";
    // This file would be unexpected at the root anyway, like the readme further down. The message
    // about preferences has to win, as does the one about loader binaries for DInput8.dll.
    QTest::newRow("settings.ini at the root") << QStringList{"velktolvane.asi", "settings.ini"}
                                              << "Setup must not overwrite user preferences";
    QTest::newRow("loader binary deep inside")
        << QStringList{"velktolvane.asi", "baked_animsys/x/version.dll"}
        << "Setup must not contain modloader binaries";
    QTest::newRow("dinput8 at the root") << QStringList{"velktolvane.asi", "DInput8.dll"}
                                         << "Setup must not contain modloader binaries";
    QTest::newRow("raindrop.dll") << QStringList{"velktolvane.asi", "cosmetics/raindrop.dll"}
                                  << "Setup must not contain modloader binaries";
    QTest::newRow("root readme") << QStringList{"velktolvane.asi", "readme.txt"}
                                 << "Unexpected file in setup payload";
    QTest::newRow("file in another folder")
        << QStringList{"velktolvane.asi", "extras/a.txt"} << "Unexpected file in setup payload";
    // plugins/ is a folder that "usm" adds to the destination. The payload itself may not contain
    // it, even with the right plugin name inside.
    QTest::newRow("plugins folder in the payload")
        << QStringList{"velktolvane.asi", "plugins/velktolvane.asi"}
        << "Unexpected file in setup payload";
    // Unlike the folder names, this file name must match in letter case as well.
    QTest::newRow("brightgate spelled otherwise")
        << QStringList{"velktolvane.asi", "velk brightgate.exe"}
        << "Unexpected file in setup payload";
    // The same message that check_install_path gives for a colon in a relative path.
    QTest::newRow("colon in a name")
        << QStringList{"velktolvane.asi", "velktolvane/a.txt:stream"} << "Unsafe installation path";
    // A backslash separates elements on Windows: the name rules read the same elements.
    QTest::newRow("hotkey file after a slash and a backslash")
        << QStringList{"velktolvane.asi", "velktolvane/\\controls.ini"}
        << "Setup must not overwrite user preferences";
    // Where a backslash is an ordinary character, this is a single file in props named
    // "x\version.dll". Only splitting at the backslash brings the forbidden name to light.
    QTest::newRow("loader binary after a backslash")
        << QStringList{"velktolvane.asi", "props/x\\version.dll"}
        << "Setup must not contain modloader binaries";
    // Windows keeps one file of such names, the game here may find either.
    QTest::newRow("two files differing only in letter case")
        << QStringList{"velktolvane.asi", "velktolvane/Clip.txt", "velktolvane/clip.txt"}
        << "Unexpected file in setup payload";
    // Where a backslash is an ordinary character these are two files, one in a folder and one at
    // the root, but both lead to the same destination.
    QTest::newRow("one file named with a slash and with a backslash")
        << QStringList{"velktolvane.asi", "velktolvane/x.txt", "velktolvane\\x.txt"}
        << "Unexpected file in setup payload";
    // The file names are equal and the difference lies in a folder, so comparing only the last
    // elements or only exact paths would not find the clash.
    QTest::newRow("folders differing only in letter case")
        << QStringList{"velktolvane.asi", "props/Lamp/a.bin", "props/lamp/a.bin"}
        << "Unexpected file in setup payload";
    // "%FF" becomes the single byte 0xFF, which occurs nowhere in valid UTF-8.
    QTest::newRow("name that is not UTF-8")
        << QStringList{"velktolvane.asi", "bytes:velktolvane/%FF.bin"}
        << "Unsafe installation path";
    // The three bytes ED A0 80 follow the bit pattern of UTF-8 but stand for U+D800, a lone
    // surrogate, which UTF-8 does not allow.
    QTest::newRow("name with an encoded surrogate")
        << QStringList{"velktolvane.asi", "bytes:props/%ED%A0%80"} << "Unsafe installation path";
}

void PayloadTest::refused() {
    QFETCH(QStringList, files);
    QFETCH(QString, message);
    make_payload(files, {});

    // The payload is built once and collected twice, so the first refusal must leave it as it was.
    for (const char* loader : {"usm", "raindrop"}) {
        // Fresh for each loader. If nothing is thrown it stays empty, turns into "no suffix: "
        // below and fails the comparison.
        QString error;
        try {
            tolvane::collect_payload(payload(), loader);
        } catch (const std::runtime_error& failure) {
            error = QString::fromUtf8(failure.what());
        }
        QCOMPARE(without_windows_suffix(error), message);
    }
}

void PayloadTest::sources_are_absolute_and_point_into_the_payload() {
    make_payload({"velktolvane.asi", "velktolvane/a/b.txt"}, {});
    const auto result = tolvane::collect_payload(payload(), "usm");
    // The fixed indexes below rely on the destination order: "plugins/velktolvane.asi" comes
    // before "velktolvane/a/b.txt".
    QCOMPARE(result.size(), std::size_t{2});
    // The source keeps its place in the payload although the destination of the plugin is in
    // plugins/.
    QCOMPARE(result[0].source, payload() / "velktolvane.asi");
    QCOMPARE(result[1].source, payload() / "velktolvane" / "a" / "b.txt");
    QCOMPARE(result[1].destination, fs::path("velktolvane/a/b.txt"));
}

void PayloadTest::relative_payload_folder_with_trailing_separator() {
    make_payload({"velktolvane.asi", "props/x.bin"}, {});
    // The current folder belongs to the whole process, so it is saved here and put back on both
    // ways out.
    const fs::path old_current = fs::current_path();
    fs::current_path(to_path(dir_->path()));
    std::vector<tolvane::PayloadFile> result;
    try {
        result = tolvane::collect_payload("payload/", "raindrop");
    } catch (...) {
        // Restored before the exception goes on, since later tests would otherwise start in a
        // temporary folder that is about to be removed.
        fs::current_path(old_current);
        throw;
    }
    // Restoring comes before the checks: a source that was still relative to the temporary folder
    // would no longer be found by the last one.
    fs::current_path(old_current);
    QCOMPARE(result.size(), std::size_t{2});
    // "props/x.bin" sorts before "velktolvane.asi", which "raindrop" leaves at the root.
    QCOMPARE(result[0].destination, fs::path("props/x.bin"));
    QVERIFY(result[0].source.is_absolute());
    QVERIFY(fs::exists(result[0].source));
}

QTEST_GUILESS_MAIN(PayloadTest)
#include "tst_payload.moc"
