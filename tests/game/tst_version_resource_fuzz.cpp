// The version-resource fuzz target's entry, replayed over its seed corpus (fuzz_replay.h).

#include "fuzz_replay.h"
#include "version_resource_seeds.h"

#include <QTest>

#include <cstdint>

using tolvane::fixture::Bytes;

class VersionResourceFuzzTest : public QObject {
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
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

QTEST_GUILESS_MAIN(VersionResourceFuzzTest)
#include "tst_version_resource_fuzz.moc"
