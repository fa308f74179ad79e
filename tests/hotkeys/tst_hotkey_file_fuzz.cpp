// The hotkey-file fuzz target's entry, replayed over its seeds and a fixed set of mutations of
// every seed, so that each build's suite runs it, also where libFuzzer is not available. The
// entry aborts when an edit moves a byte it should have left alone or the value written does
// not read back.

#include "hotkey_file_seeds.h"

#include <QTest>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
    // A copy of exactly the input's size, so that the sanitizers see any read past its end.
    const auto copy = std::make_unique<std::uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), input.size());
}

// The bytes the file's rules turn on.
constexpr char structural[] = {'\n', '\r', ';', '#', '=',    '[',    ']',    ' ',
                               '\t', '\v', 'E', 'h', '\xEF', '\xBB', '\xBF', '\0'};

std::string mutate(const std::string& seed, std::mt19937& random) {
    std::string bytes = seed;
    const int steps = 1 + static_cast<int>(random() % 4);
    for (int step = 0; step < steps && !bytes.empty(); ++step) {
        const std::size_t at = random() % bytes.size();
        switch (random() % 6) {
        case 0:
            bytes[at] = static_cast<char>(bytes[at] ^ (1u << (random() % 8)));
            break;
        case 1:
            bytes[at] = structural[random() % std::size(structural)];
            break;
        case 2:
            bytes.insert(at, 1, structural[random() % std::size(structural)]);
            break;
        case 3:
            bytes.erase(at, 1 + random() % 4);
            break;
        case 4: {
            // A line of the content repeated, as a second section or setting would be.
            const std::size_t length = 1 + random() % 24;
            bytes.insert(random() % bytes.size(), bytes.substr(at, length));
            break;
        }
        case 5:
            // The flags (hotkey, padding to the limit, slack) or the value's length.
            bytes[bytes.size() > 1 ? random() % 2 : 0] = static_cast<char>(random());
            break;
        }
    }
    return bytes;
}

} // namespace

class HotkeyFileFuzzTest : public QObject {
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
};

void HotkeyFileFuzzTest::replay_data() {
    QTest::addColumn<QByteArray>("seed");
    for (const auto& seed : tolvane::fuzz::hotkey_file_seeds())
        QTest::newRow(seed.name.c_str()) << QByteArray::fromStdString(seed.bytes);
}

void HotkeyFileFuzzTest::replay() {
    QFETCH(QByteArray, seed);
    const std::string bytes = seed.toStdString();
    run(bytes);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        run(bytes.substr(0, cut));
    std::mt19937 random(static_cast<std::mt19937::result_type>(qHash(seed)));
    for (int round = 0; round < 1500; ++round)
        run(mutate(bytes, random));
}

QTEST_GUILESS_MAIN(HotkeyFileFuzzTest)
#include "tst_hotkey_file_fuzz.moc"
