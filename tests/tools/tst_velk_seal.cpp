// velk-seal's sign command on PE images and on the real ELF launcher: what it seals, what it
// refuses, and that a mismatched key pair fails.

#include "launcher_fixture.h"
#include "platform/keys.h"
#include "protocol/launcher_image.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvane;
using fixture::Bytes;

namespace {

// The -1 stays when the program did not start, crashed or ran out of time, so it matches none of
// the exit codes the tests expect.
struct Outcome {
    int code = -1;
    QString err;
};

// Runs the velk-seal program and waits up to a minute. The error text is kept because the tests
// look for the reason of a refusal in it.
Outcome seal(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(VELK_SEAL_PATH), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
}

// A file that cannot be opened gives the same result as an empty one.
Bytes read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    return Bytes(data.begin(), data.end());
}

// The public half of the build's key, converted from its key file to the form check_seal takes.
// Empty when the file cannot be opened.
std::vector<std::uint8_t> build_key() {
    QFile file(QString::fromStdString(fixture::build_seal_public_key_file()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return platform::rsa_public_key_blob(file.readAll().toStdString());
}

} // namespace

class VelkSealTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void sign_data();
    void sign();
    void sign_keeps_a_program_runnable();
    void mismatched_key_pair_fails();

private:
    // Holds the private key and the images of all tests, and is deleted with the test object.
    QTemporaryDir work;
    QString private_key;
    QString public_key;
};

// The command reads keys from files. The public key already has one; the private key comes as text
// and is written out once for all tests.
void VelkSealTest::initTestCase() {
    private_key = work.filePath("seal-private.pem");
    public_key = QString::fromStdString(fixture::build_seal_public_key_file());
    QFile out(private_key);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::fromStdString(fixture::build_seal_private_key()));
}

// "<public>" stands for the public key's path, which sign() fills in. In rows that expect success
// the refusal is empty and matches any error text; in rows that expect failure the mode is 0 and
// not looked at.
void VelkSealTest::sign_data() {
    QTest::addColumn<QString>("image");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("refusal"); // part of the error text
    QTest::addColumn<int>("mode");        // the mode of the sealed record

    QTest::newRow("PE, mode 1 by default") << "pe" << QStringList{} << 0 << "" << 1;
    QTest::newRow("PE, mode 2") << "pe" << QStringList{"--mode", "2"} << 0 << "" << 2;
    QTest::newRow("PE, checked against the public key")
        << "pe" << QStringList{"--check", "<public>"} << 0 << "" << 1;
    QTest::newRow("ELF launcher, mode 1") << "elf" << QStringList{} << 0 << "" << 1;
    QTest::newRow("ELF launcher, mode 2 refused")
        << "elf" << QStringList{"--mode", "2"} << 1 << "an ELF seal has mode 1 only" << 0;
    QTest::newRow("no seal section")
        << "no section" << QStringList{} << 1 << "no .velksig section" << 0;
    QTest::newRow("two seal sections")
        << "two sections" << QStringList{} << 1 << "more than one .velksig section" << 0;
    QTest::newRow("executable seal section")
        << "executable section" << QStringList{} << 1 << "the .velksig section is executable" << 0;
    QTest::newRow("neither PE nor ELF")
        << "text" << QStringList{} << 1 << "is neither a PE nor an ELF file" << 0;
    // Exit code 2 is for wrong arguments, unlike the 1 of a refused image.
    QTest::newRow("mode 3") << "pe" << QStringList{"--mode", "3"} << 2 << "usage" << 0;
}

void VelkSealTest::sign() {
    QFETCH(QString, image);
    QFETCH(QStringList, options);
    QFETCH(int, code);
    QFETCH(QString, refusal);
    QFETCH(int, mode);

    // Rows with the same image share a file name; each row writes the file anew before signing, so
    // nothing carries over from an earlier row.
    const QString file = work.filePath("launcher-" + QString::number(qHash(image)));
    Bytes bytes;
    ExecutableForm form = ExecutableForm::pe;
    const auto info = fixture::launcher_version_info({1, 0, 14});
    if (image == "elf") {
        // Only this copy in memory is changed; the built launcher stays as it is.
        bytes = read(VELK_LAUNCHER_FILE);
        form = ExecutableForm::elf;
        // A record without its signature, as the linker leaves it.
        const auto found = find_seal(bytes, form);
        QVERIFY(std::holds_alternative<SealLayout>(found));
        const auto record = std::get<SealLayout>(found).record;
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(record + seal_signature_offset),
                    seal_signature_size, 0);
    } else if (image == "text") {
        bytes = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'e', 'x', 'e'};
    } else {
        // The builder makes a code section first, then the seal section. For "two sections" the
        // code section takes the seal's name too, and for "executable section" the seal section
        // gets the code flags. The record is all zeros, a seal not yet made.
        fixture::PeBuilder builder;
        builder.add_section({image == "two sections" ? ".velksig" : ".text", Bytes(64, 0xCC),
                             fixture::section_code, std::nullopt});
        if (image != "no section")
            builder.add_section({".velksig", Bytes(seal_record_size, 0),
                                 image == "executable section" ? fixture::section_code
                                                               : fixture::section_readable_data,
                                 std::nullopt});
        builder.add_version_resource(info);
        bytes = builder.build().bytes;
    }
    fixture::write_file(file.toStdString(), bytes);
    // Not valid beforehand, so a valid seal afterwards can only come from the command.
    QCOMPARE(check_seal(bytes, form, build_key()) == SealResult::valid, false);

    QStringList arguments{"sign", file, private_key};
    for (const QString& option : options)
        arguments << (option == "<public>" ? public_key : option);
    const Outcome outcome = seal(arguments);
    QCOMPARE(outcome.code, code);
    QVERIFY2(outcome.err.contains(refusal), qPrintable(outcome.err));
    const Bytes after = read(file);
    if (code != 0) {
        // A refused image must be left byte for byte as it was, not half written.
        QVERIFY(after == bytes);
        return;
    }
    QCOMPARE(check_seal(after, form, build_key()), SealResult::valid);
    const auto layout = std::get<SealLayout>(find_seal(after, form));
    // The mode is read back from the sealed file, so it shows what was recorded and not just what
    // was asked for.
    QCOMPARE(layout.mode, std::uint32_t(mode));
}

// Sealing must keep the owner's execute permission, which a file written anew would not have by
// itself, and must leave no ".velk-seal" file next to the image.
void VelkSealTest::sign_keeps_a_program_runnable() {
    const QString file = work.filePath("runnable");
    fixture::write_file(
        file.toStdString(),
        fixture::launcher_image(fixture::launcher_version_info({1, 0, 14}), {}, {0, 0}).bytes);
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QCOMPARE(seal({"sign", file, private_key}).code, 0);
    QVERIFY(QFile::permissions(file) & QFile::ExeOwner);
    QVERIFY(!QFile::exists(file + ".velk-seal"));
}

// Signs with the build's private key but checks against the public key of a fresh pair. The
// command has to notice this and fail with the file untouched.
void VelkSealTest::mismatched_key_pair_fails() {
    const QString file = work.filePath("mismatched");
    fixture::write_file(
        file.toStdString(),
        fixture::launcher_image(fixture::launcher_version_info({1, 0, 14}), {}, {0, 0}).bytes);
    const QString other_public = work.filePath("other-public.pem");
    const QString other_private = work.filePath("other-private.pem");
    // keygen takes the private key's path first, then the public one.
    QCOMPARE(seal({"keygen", other_private, other_public}).code, 0);
    const Bytes before = read(file);
    const Outcome outcome = seal({"sign", file, private_key, "--check", other_public});
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.err.contains("the key files are not one pair"), qPrintable(outcome.err));
    QVERIFY(read(file) == before);
}

// No window is opened, so the suite runs without a display.
QTEST_GUILESS_MAIN(VelkSealTest)
#include "tst_velk_seal.moc"
