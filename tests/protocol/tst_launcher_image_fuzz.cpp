// The launcher-image fuzz target's entry, replayed over its seed corpus (fuzz_replay.h).

#include "fuzz_replay.h"
#include "launcher_image_seeds.h"

#include <QTest>

#include <cstdint>

using tolvane::fixture::Bytes;

class LauncherImageFuzzTest : public QObject {
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
};

void LauncherImageFuzzTest::replay_data() {
    QTest::addColumn<QByteArray>("seed");
    // Each seed gets a row under its own name, so a failure tells which seed caused it.
    for (const auto& seed : tolvane::fuzz::launcher_image_seeds())
        QTest::newRow(seed.name.c_str())
            << QByteArray(reinterpret_cast<const char*>(seed.bytes.data()),
                          static_cast<qsizetype>(seed.bytes.size()));
}

void LauncherImageFuzzTest::replay() {
    QFETCH(QByteArray, seed);
    const Bytes bytes(seed.begin(), seed.end());
    // qHash runs with its default seed argument, not Qt's random per-process one, so repeated runs
    // of one build on one machine pass the same number; the cast keeps its low 32 bits.
    tolvane::fuzz::replay(bytes, static_cast<std::uint32_t>(qHash(seed)), 1500);
}

QTEST_GUILESS_MAIN(LauncherImageFuzzTest)
#include "tst_launcher_image_fuzz.moc"
