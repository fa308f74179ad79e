// Telling which release a game folder's plugin belongs to: a server that cannot be reached is
// reported as such, never as a plugin that matches no release.

#include "install/installed_release.h"

#include <QTest>

#include <stdexcept>
#include <string>

class InstalledReleaseTest : public QObject {
    Q_OBJECT

private slots:
    void an_unreachable_server_is_not_an_unknown_plugin();
};

void InstalledReleaseTest::an_unreachable_server_is_not_an_unknown_plugin() {
    // Port 1 of the loopback address: nothing of ours listens there.
    const std::u16string base_url = u"https://127.0.0.1:1/launcher";
    const tolvane::Release release{"tolvane-1.0.0", "free", "1.0.0", std::string(64, 'a'), 10};

    QString error;
    try {
        const auto found =
            tolvane::find_installed_release({release}, std::string(64, 'b'), "", base_url);
        error = found ? QStringLiteral("found a release") : QStringLiteral("found none");
    } catch (const std::runtime_error& failure) {
        error = QString::fromUtf8(failure.what());
    }
    QCOMPARE(error, QStringLiteral(
                        "The Velk server did not respond. Check your connection and try again."));
}

QTEST_GUILESS_MAIN(InstalledReleaseTest)
#include "tst_installed_release.moc"
