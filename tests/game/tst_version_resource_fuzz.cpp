// The version-resource fuzz target's entry, replayed over its seed corpus (fuzz_replay.h), and
// the file reader held against the reader of bytes in memory over the same inputs.

#include "fuzz_replay.h"
#include "game/version_resource.h"
#include "version_resource_seeds.h"

#include <QTemporaryDir>
#include <QTest>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>

using tolvane::fixture::Bytes;

class VersionResourceFuzzTest : public QObject {
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
    void file_reader_agrees_data() { replay_data(); }
    void file_reader_agrees();
};

void VersionResourceFuzzTest::replay_data() {
    QTest::addColumn<QByteArray>("seed");
    for (const auto& seed : tolvane::fuzz::version_resource_seeds())
        QTest::newRow(seed.name.c_str())
            << QByteArray(reinterpret_cast<const char*>(seed.bytes.data()),
                          static_cast<qsizetype>(seed.bytes.size()));
}

void VersionResourceFuzzTest::replay() {
    QFETCH(QByteArray, seed);
    const Bytes bytes(seed.begin(), seed.end());
    tolvane::fuzz::replay(bytes, static_cast<std::uint32_t>(qHash(seed)), 1500);
}

// A module file is read piece by piece (headers, section table, resource area), never whole:
// for every seventh cut and many mutations of each seed, the file gives what its bytes in
// memory give.
void VersionResourceFuzzTest::file_reader_agrees() {
    QFETCH(QByteArray, seed);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::filesystem::path file = dir.filePath(QStringLiteral("module.dll")).toStdString();
    const auto agrees = [&](const Bytes& bytes) {
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return tolvane::read_version_resource(file) == tolvane::version_resource_from_image(bytes);
    };
    const Bytes bytes(seed.begin(), seed.end());
    QVERIFY(agrees(bytes));
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7)
        QVERIFY2(agrees(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut))),
                 qPrintable(QStringLiteral("cut at %1").arg(cut)));
    std::mt19937 random(static_cast<std::mt19937::result_type>(qHash(seed)) + 1);
    for (int round = 0; round < 300; ++round) {
        const Bytes mutated = tolvane::fuzz::mutate(bytes, random);
        QVERIFY2(agrees(mutated), qPrintable(QStringLiteral("mutation %1").arg(round)));
    }
}

QTEST_GUILESS_MAIN(VersionResourceFuzzTest)
#include "tst_version_resource_fuzz.moc"
