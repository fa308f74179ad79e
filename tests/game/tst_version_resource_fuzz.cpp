// The version-resource fuzz target's entry, replayed over its seed corpus and a fixed set of
// mutations of every seed, so that each build's suite runs it, also where libFuzzer is not
// available. The entry aborts when an answer reaches outside its input.

#include "game/version_resource.h"
#include "version_resource_seeds.h"

#include <QTemporaryDir>
#include <QTest>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

using tolvane::fixture::Bytes;

namespace {

void run(const Bytes& input) {
    // A copy of exactly the input's size, so that the sanitizers see any read past its end.
    const auto copy = std::make_unique<std::uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), input.size());
}

// Values that sit on the reader's limits, written over 16- and 32-bit fields.
constexpr std::uint32_t edge_values[] = {
    0,     1,    5,    6,           15,          16,     52,     96,          97,        0x10b,
    0x20b, 4096, 4097, 0x7FFF'FFFF, 0x8000'0000, 0xFFFF, 0x8000, 0xFFFF'FFFF, 1'048'577, 4'194'305};

Bytes mutate(const Bytes& seed, std::mt19937& random) {
    Bytes bytes = seed;
    const int steps = 1 + static_cast<int>(random() % 4);
    for (int step = 0; step < steps && !bytes.empty(); ++step) {
        const std::size_t at = random() % bytes.size();
        switch (random() % 5) {
        case 0:
            bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
        case 1:
            bytes[at] = static_cast<std::uint8_t>(random());
            break;
        case 2:
        case 3: {
            const std::uint32_t value = edge_values[random() % std::size(edge_values)];
            const std::size_t width = random() % 2 ? 4 : 2;
            for (std::size_t index = 0; index < width && at + index < bytes.size(); ++index)
                bytes[at + index] = static_cast<std::uint8_t>(value >> (8 * index));
            break;
        }
        case 4:
            bytes.resize(at);
            break;
        }
    }
    return bytes;
}

} // namespace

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
    run(bytes);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        run(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    std::mt19937 random(static_cast<std::mt19937::result_type>(qHash(seed)));
    for (int round = 0; round < 1500; ++round)
        run(mutate(bytes, random));
}

// A module file is read piece by piece (headers, section table, resource area), never whole:
// for every cut and many mutations of each seed, the file gives what its bytes in memory give.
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
        const Bytes mutated = mutate(bytes, random);
        QVERIFY2(agrees(mutated), qPrintable(QStringLiteral("mutation %1").arg(round)));
    }
}

QTEST_GUILESS_MAIN(VersionResourceFuzzTest)
#include "tst_version_resource_fuzz.moc"
